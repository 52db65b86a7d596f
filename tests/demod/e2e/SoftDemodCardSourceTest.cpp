// The software demodulator reading device sources: a simulated classic card through its
// HAL (the port's receive DMA plays a DVB-C signal, the driver's flag answers are scripted,
// and the transport stream comes back byte-exact around the restarts they cause), and the
// receive data path of a simulated PCIe card.
#include "Demod/SoftDemodulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "../SoftDemodPlayback.h"
#include "Channel/Sdr/IqDemodRxChannel.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Xp/Wire/KvaRequests.h"
#include "sim/SimCdmac.h"
#include "sim/SimIqDemodRx.h"
#include "sim/SimPcieCard.h"
#include "support/KvaCardFixture.h"
#include "support/TestDevice.h"

using namespace Kvapi;
using namespace KvaTest;

namespace {

struct TsSink {
    std::mutex m;
    std::vector<uint8_t> bytes;
    static void Data(void* opaque, const KvStreamSelPars*, const uint8_t* data, int length, int64_t, int64_t)
    {
        auto* s = static_cast<TsSink*>(opaque);
        std::lock_guard<std::mutex> l(s->m);
        s->bytes.insert(s->bytes.end(), data, data + length);
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> l(m);
        return bytes.size();
    }
};

// Lengths of the runs of consecutive indexed packets, each byte-exact, in order.
std::vector<uint32_t> Runs(const std::vector<uint8_t>& bytes)
{
    std::vector<uint32_t> runs;
    uint32_t run = 0, last = 0;
    for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
        const uint8_t* p = &bytes[at];
        const uint32_t i = dvbt_test::IndexOf(p);
        const bool exact = std::memcmp(p, dvbt_test::IndexedPacket(i).data(), 188) == 0;
        if (exact && run > 0 && i == last + 1) {
            ++run;
        } else {
            if (run > 0)
                runs.push_back(run);
            run = exact ? 1 : 0;
        }
        last = i;
    }
    if (run > 0)
        runs.push_back(run);
    return runs;
}

template <class Pred>
bool WaitFor(Pred pred, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
}

class SoftDemodCardSourceTest : public KvaCardTest
{
protected:
    // The driver's flag answer: current and latched words, and the request's status.
    void Flags(uint32_t flags, uint32_t latched, int32_t status = 0)
    {
        m_card.SetReply(KvWire::KvaRxGroup, KvWire::KvaRxCmd::GetFlags, Words({flags, latched}), status);
    }
};

} // namespace

TEST_F(SoftDemodCardSourceTest, DvbcThroughTheCardHalAcrossOverflowAndFailedFlagReads)
{
    const Playback play = DvbcPlayback(40000);
    ASSERT_GT(play.samples.size(), size_t(40) * SoftDemodulation::kChunk);
    m_card.SetRxSource(0, [&play](uint64_t offset, uint8_t* bytes, size_t n) {
        for (size_t i = 0; i < n; ++i)
            bytes[i] = offset + i < play.samples.size() ? play.samples[offset + i] : 0;
    });
    // Every read is one DMA transfer; the FIFO always holds more than a chunk.
    m_card.SetProperty("DMA_READ_UP_TO_LAST_BYTE", -1, 1);
    m_card.Reg(kRx + 24) = 64u << 20;
    Flags(0, 0);
    KvaHal hal;
    ASSERT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);

    TsSink sink;
    SoftDemodulation sd(-1, nullptr, nullptr, &TsSink::Data, &sink, nullptr, nullptr, nullptr, nullptr);
    sd.SetHal(&hal);
    KvDemodPars pars;
    pars.SetModType(6);
    pars.GetQamPars()->m_Annex = 2;
    pars.GetQamPars()->m_SymRate = play.symbolRate;
    ASSERT_EQ(sd.SetDemodControl(pars, false, 0, play.sampleRate, 1), KVAPI_OK);
    KvStreamSelPars sel;
    sel.m_StreamId = 1;
    sel.m_StreamType = 23;
    ASSERT_EQ(sd.OpenStream(sel), KVAPI_OK);
    ASSERT_EQ(sd.SetRxControl(1), KVAPI_OK);

    int flags = 0, latched = 0;
    auto latchedNow = [&] {
        sd.GetFlags(flags, latched);
        return latched;
    };
    // An overflow, then a flag read that fails: each restarts the card's receive path.
    const struct {
        const char* what;
        uint32_t flags;
        int32_t status;
    } events[] = {{"overflow", 0x2, 0}, {"failed flag read", 0, 5}};
    size_t before = 0;
    for (const auto& e : events) {
        SCOPED_TRACE(e.what);
        ASSERT_TRUE(WaitFor([&] { return sink.Size() >= before + 2000 * 188; }, 120000));
        Flags(e.flags, e.flags, e.status);
        ASSERT_TRUE(WaitFor([&] { return latchedNow() != 0; }, 10000));
        Flags(0, 0);
        // The demodulator is slower than the card: the ring may well be full then.
        EXPECT_EQ(latched & ~KVAPI_RX_FLAG_RINGFULL, KVAPI_RX_FLAG_OVFL);
        ASSERT_TRUE(WaitFor([&] { return sd.GetFlags(flags, latched) == KVAPI_OK && flags == 0; }, 10000));
        EXPECT_EQ(sd.ClearFlags(-1), KVAPI_OK);
        before = sink.Size();
    }
    ASSERT_TRUE(WaitFor([&] { return sink.Size() >= before + 2000 * 188; }, 120000));
    ASSERT_EQ(sd.SetRxControl(0), KVAPI_OK);
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);
    hal.DetachDevice();

    // Stretches of the stream, each byte-exact. A restart drops what the ring held, which
    // breaks the run there; one that found the ring empty loses nothing. So at most three
    // stretches, holding nearly all of the 6,000 packets waited for.
    std::lock_guard<std::mutex> l(sink.m);
    std::vector<uint32_t> longRuns;
    uint64_t inRuns = 0;
    for (uint32_t r : Runs(sink.bytes))
        if (r >= 1000) {
            longRuns.push_back(r);
            inRuns += r;
        }
    EXPECT_GE(longRuns.size(), 1u);
    EXPECT_LE(longRuns.size(), 3u);
    EXPECT_GE(inRuns, 5000u);
}

TEST(SoftDemodDataPathSourceTest, DvbcThroughTheReceiveDataPathOfAPcieCard)
{
    const Playback play = DvbcPlayback(12000);
    ASSERT_GT(play.samples.size(), size_t(8) * SoftDemodulation::kChunk);
    KvSim::SimHost host;
    KvSim::SimPcieCard& card = KvSim::SimPcieCard::AddTo(host, 0);
    KvSim::SimDmaChannel dma = card.AddDmaChannel(0);
    KvSim::SimAddIqDemodRx(card, 0, KvSim::SimIqDemodRx::All);
    dma.m_cdmac->SetRxSource([&play](uint64_t offset, uint8_t* bytes, size_t n) {
        for (size_t i = 0; i < n; ++i)
            bytes[i] = offset + i < play.samples.size() ? play.samples[offset + i] : 0;
    });
    dma.m_cdmac->SetStreamLimit(play.samples.size() / SoftDemodulation::kChunk * SoftDemodulation::kChunk);
    auto* core = new KvPcieProxyCORE;
    ASSERT_EQ(core->Open(0, true), KVAPI_OK);
    TestDevice* device = new TestDevice(nullptr, core);
    TsSink sink;
    {
        IqDemodRxChannel path;
        ASSERT_EQ(path.Open(device, 1, true, 4 * SoftDemodulation::kChunk), KVAPI_OK);
        SoftDemodulation sd(-1, nullptr, nullptr, &TsSink::Data, &sink, nullptr, nullptr, nullptr, nullptr);
        sd.SetRxDataPath(&path);
        KvDemodPars pars;
        pars.SetModType(6);
        pars.GetQamPars()->m_Annex = 2;
        pars.GetQamPars()->m_SymRate = play.symbolRate;
        ASSERT_EQ(sd.SetDemodControl(pars, false, 0, play.sampleRate, 1), KVAPI_OK);
        KvStreamSelPars sel;
        sel.m_StreamId = 1;
        sel.m_StreamType = 23;
        ASSERT_EQ(sd.OpenStream(sel), KVAPI_OK);
        ASSERT_EQ(sd.SetRxControl(1), KVAPI_OK);
        // The stream's last chunks may stay in the path: wait for packets instead.
        ASSERT_TRUE(WaitFor([&] { return sink.Size() >= 5000 * 188; }, 120000));
        ASSERT_EQ(sd.SetRxControl(0), KVAPI_OK);
        ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);
    }
    device->Release();
    std::lock_guard<std::mutex> l(sink.m);
    const std::vector<uint32_t> runs = Runs(sink.bytes);
    ASSERT_FALSE(runs.empty());
    EXPECT_GE(*std::max_element(runs.begin(), runs.end()), 4000u);
}
