// The software multi-PLP modulator end to end behind the virtual multi-PLP channel: the
// inputs go into the channel's FIFOs, the I/Q output into the library's receiver, and each
// PLP must come back byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "KvDevice.h"
#include "KvMplpOutpChannel.h"
#include "Modulation/ModPars.h"
#include "core/owned.h"
#include "core/utils.h"
#include "demod/sigmd_dec.h"
#include "dvbt2/dvbt2_dec.h"
#include "support/TsPackets.h"

using namespace Kvapi;

namespace {

using MplpDemodHandle = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

class MplpNoDevice : public KvDevice
{
public:
    KVAPI_RESULT GetDescriptor(DeviceDescriptor* d) override
    {
        *d = DeviceDescriptor{};
        d->m_Serial = KvMplpOutpChannel::kNoDeviceSerial;
        return KVAPI_OK;
    }
};

// The receiver's packets per PLP, filled on the modulator's thread.
struct MplpT2Receiver
{
    std::mutex m_Mutex;
    std::map<int, std::vector<std::vector<uint8_t>>> m_Packets;
    std::atomic<int> m_Flagged{0};
    std::atomic<int> m_Least{0};
    sigmd_demod_instance* m_Demod = nullptr;

    static void OnPacket(void* opaque, int id, const uint8_t* data, int length, int flag, const time_stamp*)
    {
        auto* r = static_cast<MplpT2Receiver*>(opaque);
        std::lock_guard<std::mutex> hold(r->m_Mutex);
        r->m_Packets[id].emplace_back(data, data + length);
        r->m_Flagged += flag != 0;
        size_t least = r->m_Packets.size() < 2 ? 0 : SIZE_MAX;
        for (const auto& [k, v] : r->m_Packets)
            least = std::min(least, v.size());
        r->m_Least = int(least);
    }
    static bool Sink(void* context, const MplpOutputMsg* msg)
    {
        auto* r = static_cast<MplpT2Receiver*>(context);
        if (msg->m_Type != MplpOutputMsg::IqInt16 || msg->m_NumOutputs != 1)
            return false;
        sigmd_demod_write(r->m_Demod, msg->m_Buffers[0], msg->m_NumSamples * 4);
        return true;
    }
};

uint32_t MplpIndexOf(const std::vector<uint8_t>& p)
{
    return (uint32_t(p[1]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 8) | p[4];
}

// One gap-free run of the indexed stream, byte-exact.
void ExpectMplpIndexedRun(const std::vector<std::vector<uint8_t>>& packets, size_t minCount)
{
    ASSERT_GE(packets.size(), minCount);
    const uint32_t first = MplpIndexOf(packets[0]);
    const std::vector<uint8_t> all = kvtest::IndexedPackets(first + uint32_t(packets.size()));
    for (size_t k = 0; k < packets.size(); k++)
        ASSERT_TRUE(std::equal(packets[k].begin(), packets[k].end(), &all[188 * (first + k)])) << "packet " << k;
}

KvDvbT2Pars MplpSmallT2()
{
    KvDvbT2Pars rec;
    rec.Init(2);
    rec.m_NumPlps = 2;
    rec.m_FftSize = 0;  // 1K, guard 1/8, PP3: a short frame
    rec.m_GuardInterval = 4;
    rec.m_PilotPattern = 3;
    rec.m_BwtExt = false;
    rec.m_NumDataSymbols = 60;
    rec.m_L1Modulation = 1;
    for (int i = 0; i < 2; i++) {
        KvDvbT2PlpPars& p = rec.m_Plps[size_t(i)];
        p.m_Id = 1 + i;
        p.m_Modulation = 2;
        p.m_CodeRate = 0;
        p.m_FecType = 0;
        p.m_NumBlocks = 5;
        p.m_TimeIlLength = 1;
        rec.m_PlpInputs[size_t(i)].Init(i, 0);
    }
    return rec;
}

} // namespace

TEST(MplpSwModLoopbackTest, DvbT2TwoPlpsThroughTheVirtualChannel)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the DVB-T2 demodulator needs AVX2 with FMA";
    const KvDvbT2Pars rec = MplpSmallT2();
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(11, -1, -1, -1, &rec), KVAPI_OK);
    const KvFraction fs = mp.GetLibSampleRate();
    const double rate = mp.GetTsRate(0).ToDouble();
    ASSERT_GT(rate, 0.0);

    MplpT2Receiver rx;
    dvbt2_demod_params dp{};
    sigmd_demod_default_params(dvbt2_demodulator, &dp);
    dp.bandwidth = 4;
    dp.h.sample_rate = static_cast<float>(fs.ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &rx;
    dp.h.write_cb = MplpT2Receiver::OnPacket;
    MplpDemodHandle demod(sigmd_demod_open(dvbt2_demodulator, &dp));
    ASSERT_TRUE(demod);
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 101, 1, 0));
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 102, 2, 0));
    rx.m_Demod = demod.get();

    MplpNoDevice none;
    KvMplpOutpChannel ch;
    ASSERT_EQ(ch.AttachVirtual(&none, &MplpT2Receiver::Sink, &rx), KVAPI_OK);
    ASSERT_EQ(ch.SetModControl(11, &rec), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    int size = 0;
    ASSERT_EQ(ch.GetFifoSize(1, size), KVAPI_OK);
    EXPECT_EQ(size, 2097148);

    // About 0.2 s of both PLPs, the second a different part of the indexed stream.
    const auto packets = uint32_t(0.2 * rate / 8 / 188);
    const std::vector<uint8_t> ts[2] = {kvtest::IndexedPackets(packets),
                                        kvtest::IndexedPackets(100000, packets)};
    for (int s = 0; s < 2; s++)
        ASSERT_EQ(ch.WriteData(s, ts[s].data(), int(ts[s].size())), KVAPI_OK);
    for (int i = 0; i < 2000 && rx.m_Least.load() < 40; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    MplpDvbT2Status st[2];
    ASSERT_EQ(ch.GetDvbT2Status(&st[0], &st[1]), KVAPI_OK);
    EXPECT_EQ(ch.SetTxControl(1), KVAPI_OK);
    EXPECT_EQ(ch.GetFifoSize(1, size), KVAPI_E_INVALID_FIFO_IDX);
    EXPECT_EQ(ch.Detach(0), KVAPI_OK);

    EXPECT_EQ(rx.m_Flagged.load(), 0);
    ASSERT_EQ(rx.m_Packets.size(), 2u);
    for (int id : {101, 102}) {
        SCOPED_TRACE(id);
        ExpectMplpIndexedRun(rx.m_Packets[id], 40);
        EXPECT_EQ(MplpIndexOf(rx.m_Packets[id][0]) >= 100000, id == 102);
    }
}
