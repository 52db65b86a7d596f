// The network-device service client against a service whose replies are the input:
// records of one selector byte, a 16-bit length and that many bytes. The first reply
// answers the version query of Open; each later selector picks the next command, or
// (selector 12) reads service events from the record's bytes. No reply size, data length,
// text or event length may make the client read past what the service sent.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Device/Hal/KveSvcClient.h"
#include "Xp/Ipc/IXpPipeConnection.h"
#include "Xp/Ipc/PipeMessenger.h"

namespace {

// What the client writes is dropped; reads take the bytes in turn. Past their end the
// request pipe times out and the event pipe reports its peer gone.
class KveFuzzStream : public Kvapi::IXpPipeConnection
{
public:
    KveFuzzStream(std::vector<uint8_t> bytes, KVAPI_RESULT atEnd)
        : m_bytes(std::move(bytes)), m_atEnd(atEnd) {}

    KVAPI_RESULT Create() override { return KVAPI_OK; }
    KVAPI_RESULT Connect(const char*) override { return KVAPI_OK; }
    KVAPI_RESULT Flush() override { return KVAPI_OK; }
    KVAPI_RESULT Write(const void*, size_t, int) override { return KVAPI_OK; }
    KVAPI_RESULT Read(void* buffer, size_t size, int) override
    {
        if (size > m_bytes.size() - m_pos) {
            m_pos = m_bytes.size();
            return m_atEnd;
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
    KVAPI_RESULT m_atEnd;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> selectors;
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> events;
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t selector = data[at];
        size_t length = data[at + 1] | (data[at + 2] << 8);
        at += 3;
        if (length > size - at)
            length = size - at;
        if (selector % 13 == 12) {
            events.emplace_back(data + at, data + at + length);
        } else {
            uint8_t header[8];
            const size_t headerSize = Kvapi::PipeMessenger::EncodeHeader(static_cast<uint32_t>(length), header);
            stream.insert(stream.end(), header, header + headerSize);
            stream.insert(stream.end(), data + at, data + at + length);
        }
        at += length;
        selectors.push_back(selector);
    }

    Kvapi::KveSvcClient client(new KveFuzzStream(std::move(stream), KVAPI_E_TIMEOUT));
    if (client.Open() != KVAPI_OK)
        return 0;
    size_t nextEvents = 0;
    for (const uint8_t selector : selectors) {
        int v[4] = {};
        int64_t value = 0;
        char text[100];
        char names[2][100];
        uint8_t vpd[256];
        int length = selector & 1 ? 0 : 8;
        const uint8_t ip[4] = {10, 0, 0, 1};
        switch (selector % 13) {
        case 0: client.GetServiceVersion(&v[0], &v[1], &v[2], &v[3]); break;
        case 1: client.GetPropertyValue("PORT_COUNT", 1, 0, 0, -1, &value, &v[0], &v[1]); break;
        case 2: client.GetDeviceListNames(names[0], names[1]); break;
        case 3: client.RefreshDeviceList(); break;
        case 4: client.AttachDemodPort(ip, 1, 0, &v[0], &v[1]); break;
        case 5: client.DetachDemodPort(1, 0, 1); break;
        case 6: client.ExclusiveAccess(1, 0, 1, 1); break;
        case 7:
            length = selector & 1 ? static_cast<int>(sizeof text) : 4;
            client.GetPropertyStr(1, 0, 0, "NAME", -1, text, &length, &v[0]);
            break;
        case 8: client.InvalidateVpdCache(1); break;
        case 9: client.ReadVpdCache(1, 0, "SN", vpd, &length); break;
        case 10: client.WriteVpdCache(1, 0, 1, "SN", vpd, 16); break;
        case 11: client.SetEventMask(0); break;
        default: {
            client.AdoptEventConnectionForTest(new KveFuzzStream(events[nextEvents++], KVAPI_E_COMMUNICATION));
            uint32_t code = 0;
            Kvapi::KvEventArgs args;
            for (int i = 0; i < 64 && client.WaitEvent(&code, &args) == KVAPI_OK; i++) {
            }
            break;
        }
        }
    }
    return 0;
}
