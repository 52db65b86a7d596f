// The demodulation-service client's requests against a service whose replies are the
// input: records of one selector byte, a 16-bit length and that many reply bytes. Each
// selector picks the request the client makes next; every reply must be checked before
// use, so no length or count may read past what the service sent. Records whose selector
// has bit 6 set are event bodies, handed to the client's event dispatch.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Device/Hal/DemodSvcClient.h"
#include "KvConstelPoint.h"
#include "KvDemodPars.h"
#include "KvLnbStatus.h"
#include "KvStatistic.h"
#include "KvStreamSel.h"
#include "Xp/Ipc/IXpPipeConnection.h"
#include "Xp/Ipc/PipeMessenger.h"

namespace {

// The service's side: what the client writes is dropped, what it reads is the framed
// replies in turn; past their end a read times out.
class ReplyStream : public Kvapi::IXpPipeConnection
{
public:
    explicit ReplyStream(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}

    KVAPI_RESULT Create() override { return KVAPI_OK; }
    KVAPI_RESULT Connect(const char*) override { return KVAPI_OK; }
    KVAPI_RESULT Flush() override { return KVAPI_OK; }
    KVAPI_RESULT Write(const void*, size_t, int) override { return KVAPI_OK; }
    KVAPI_RESULT Read(void* buffer, size_t size, int) override
    {
        if (size > m_bytes.size() - m_pos) {
            m_pos = m_bytes.size();
            return KVAPI_E_TIMEOUT;
        }
        if (size != 0)
            std::memcpy(buffer, m_bytes.data() + m_pos, size);
        m_pos += size;
        return KVAPI_OK;
    }
    KVAPI_RESULT CancelIo() override { return KVAPI_OK; }
    KVAPI_RESULT ResumeIo() override { return KVAPI_OK; }
    void Disconnect() override {}
    bool RemoveIfOwnerGone(const char*, int) override { return true; }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_pos = 0;
};

// Receivers for every event type, so that each body goes as far as it can.
class EventSink : public Kvapi::IDemodEventHandler
{
public:
    void OnType0Event(uint64_t a, uint64_t b) override { m_sum += a + b; }
    void OnType1Event(uint64_t a, int32_t b, const uint8_t (&r1)[12], uint64_t c, int32_t d,
                      const uint8_t (&r2)[12]) override
    {
        m_sum += a + static_cast<uint64_t>(b) + r1[11] + c + static_cast<uint64_t>(d) + r2[11];
    }
    void OnLnbStatus(const Kvapi::LnbStatus& s) override { m_sum += static_cast<uint64_t>(s.m_ErrorFlags); }
    uint64_t m_sum = 0;
};

void OnFuzzScanProgress(const void*, void* user)
{
    ++*static_cast<int*>(user);
}

class FuzzClient : public Kvapi::DemodSvcClient
{
public:
    using Kvapi::DemodSvcClient::DemodSvcClient;
    using Kvapi::DemodSvcClient::InstallEventReceivers;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> selectors;
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> events; // records whose selector has bit 6 set
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t selector = data[at];
        size_t length = data[at + 1] | (data[at + 2] << 8);
        at += 3;
        if (length > size - at)
            length = size - at;
        if (selector & 0x40) {
            events.emplace_back(data + at, data + at + length);
            at += length;
            continue;
        }
        uint8_t header[8];
        const size_t headerSize = Kvapi::PipeMessenger::EncodeHeader(static_cast<uint32_t>(length), header);
        stream.insert(stream.end(), header, header + headerSize);
        stream.insert(stream.end(), data + at, data + at + length);
        at += length;
        selectors.push_back(selector);
    }

    FuzzClient client(new ReplyStream(std::move(stream)));
    client.SetReplyTimeout(0);
    EventSink sink;
    int progress = 0;
    client.InstallEventReceivers(&sink, &OnFuzzScanProgress, &progress, &OnFuzzScanProgress, &progress);
    for (const auto& body : events)
        client.DispatchEvent(body.data(), static_cast<int>(body.size()));
    for (size_t n = 0; n < selectors.size(); n++) {
        const uint8_t selector = selectors[n];
        int v[4] = {};
        const uint8_t message[4] = {0xE0, 0x10, 0x38, 0xF0};
        uint8_t answer[8];
        int32_t answerLength = static_cast<int32_t>(selector % 9);
        Kvapi::KvStatistic stats[3];
        Kvapi::KvConstelPoint points[4];
        Kvapi::LnbStatus lnb;
        int64_t hz = 0;
        int32_t value = 0;
        std::vector<Kvapi::KvStreamSelPars> selections;
        Kvapi::KvDemodPars pars;
        Kvapi::KvDvbC2StreamSel c2;
        Kvapi::KvDemodSvcConfig block;
        switch (selector % 16) {
        case 0: client.GetServiceVersion(&v[0], &v[1], &v[2], &v[3]); break;
        case 1: client.GetParameterBlock(&block); break;
        case 2: client.GetDemodControl(&v[0], &v[1], &v[2], &v[3]); break;
        case 3: client.LnbSendDiseqcMsg(message, 4, answer, &answerLength); break;
        case 4: client.CancelBlindScan(); break;
        case 5: client.Tune(uint64_t{5'000'000'000}, 1, 2, 3, 4); break;
        case 6: client.GetStatistics(1 + selector / 16 % 3, stats); break;
        case 7: client.GetConstellationPoints(selector / 16 % 5, points, 0); break;
        case 8: client.LnbGetStatus(&lnb); break;
        case 9: client.GetTunerFrequency(&hz, -1); break;
        case 10: client.GetStreamSelections(&selections); break;
        case 11: {
            int32_t count = selector / 16 % 4;
            client.GetSupportedStatistics(&count, selector & 0x80 ? nullptr : stats);
            break;
        }
        case 12: client.GetAttribute(4, &value); break;
        case 13: client.GetDemodPars(&pars); break;
        case 14: client.GetC2Selection(&c2); break;
        default: client.ConfigureTuner(474'000'000, 8, 1, 6, 9, &value, false); break;
        }
    }
    return 0;
}
