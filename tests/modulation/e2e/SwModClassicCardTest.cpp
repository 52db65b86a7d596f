// The software modulation engine on a simulated classic 5394 through its HAL: the public
// channel attaches, holds, takes an indexed TS and sends once the card's transmit FIFO holds
// the start level; the card drains it on its own clock, and what it sent is the library's
// own output, which the library's J.83 annex B receiver turns back into the TS.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Kva/KvaDevice.h"
#include "KvDevice.h"
#include "KvOutpChannel.h"
#include "Modulation/ModOutpChannel.h"
#include "Modulation/ModPars.h"
#include "Modulation/SwModEngine.h"
#include "core/owned.h"
#include "demod/sigmd_dec.h"
#include "j83b/qamb_dec.h"
#include "mod/sigmd_mod.h"
#include "modulation/ModClassicCard.h"
#include "modulation/e2e/SwModLoopParts.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"
#include "support/TsPackets.h"

using namespace Kvapi;

namespace {

constexpr int64_t kSwModClassicSerial = 5394000007;
constexpr int64_t kSwModClassicRefClock = kvtest::kModClassicRefClock;

class SwModClassic5394 : public ::testing::Test, protected kvtest::ModClassicRig
{
protected:
    SwModClassic5394() : kvtest::ModClassicRig(kvtest::Mod5394Port(), kSwModClassicSerial) {}
    void SetUp() override { ASSERT_TRUE(MakeDevice()); }
    size_t Sent() { return SentCount(); }
};

} // namespace

TEST_F(SwModClassic5394, QamAnnexBThroughThePublicChannel)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the annex B demodulator needs AVX2 with FMA";
    m_card.Reg(0x500) = 0xDEADBEEF;
    kvtest::ModClassicChannel ch;
    ASSERT_EQ(ch.Attach(&m_kv, 1, false), KVAPI_OK);
    ModOutpChannel* mod = ch.Mod();
    ASSERT_NE(mod, nullptr);
    EXPECT_EQ(mod->Control(), nullptr);
    EXPECT_EQ(mod->RfPllKind(), 5);
    EXPECT_EQ(mod->Pars().m_HwIqFormats, 57);
    // Attach: the counter register cleared, the modulator's select and control fields
    // (MOD word 84).
    EXPECT_EQ(m_card.Reg(0x500), 0u);
    const uint32_t mod84 = m_card.Reg(KvSim::SimKvaCard::ModBlockOffset(0) + 84);
    EXPECT_EQ(mod84 & 0x1F, 16u);
    EXPECT_EQ(mod84 >> 26 & 0x1F, 0u);

    ModPars ref;
    kvtest::Mod5394Pars(ref);
    ASSERT_EQ(ref.SetModControl(6, 3, 0, -1, nullptr), KVAPI_OK);
    ASSERT_TRUE(ref.UsesLibShaping());
    ASSERT_EQ(ref.SelectHwIqFormat(), 0);
    const KvFraction fs = ref.GetLibSampleRate().Normalized();
    const uint32_t packets = 4500;  // 0.25 s
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(packets);

    // 64-QAM annex B.
    ASSERT_EQ(ch.SetModControl(6, 3, 0, -1), KVAPI_OK);
    ASSERT_EQ(ch.SetRfControl(474000000.0), KVAPI_OK);
    EXPECT_EQ(ch.Write(ts.data(), 188), KVAPI_E_IDLE);
    ASSERT_EQ(ch.SetTxControl(2), KVAPI_OK);
    ASSERT_EQ(mod->ModPath(), 1);
    SwModEngine& engine = mod->Engine();
    ASSERT_TRUE(engine.IsOpen());
    ASSERT_EQ(engine.IqFormat(), 0);
    EXPECT_EQ(mod->Pars().GetLibSampleRate(), ref.GetLibSampleRate());
    int bps = 0;
    ASSERT_EQ(ch.GetTsRateBps(bps), KVAPI_OK);
    EXPECT_EQ(bps, int(ref.GetTsRate(0).Round()));
    // The start programmed the data path, the rate NCO (MOD words 108-116) and the level.
    {
        std::lock_guard<std::mutex> g(m_stage->lock);
        EXPECT_NE(std::find(m_stage->calls.begin(), m_stage->calls.end(), "Format 13"), m_stage->calls.end());
        EXPECT_NE(std::find(m_stage->calls.begin(), m_stage->calls.end(), "Level 56"), m_stage->calls.end());
    }
    EXPECT_NE(m_card.Reg(KvSim::SimKvaCard::ModBlockOffset(0) + 108), 0u);

    // Nothing written: below the start level.
    EXPECT_EQ(ch.SetTxControl(3), KVAPI_E_INSUF_LOAD);
    int state = 0;
    ASSERT_EQ(ch.GetTxControl(state), KVAPI_OK);
    EXPECT_EQ(state, 2);

    // The card drains 4 bytes a sample on its own clock, only once it sends.
    const int64_t g = std::gcd(fs.m_num * 4, kSwModClassicRefClock * fs.m_den);
    m_card.SetTxDrainRate(0, uint64_t(fs.m_num * 4 / g), uint64_t(kSwModClassicRefClock * fs.m_den / g));
    ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
    int load = 0;
    ASSERT_EQ(ch.GetFifoLoad(load), KVAPI_OK);
    EXPECT_GT(load, 0);
    for (int k = 0; k < 500 && m_card.TxFifoLoad(0) < size_t(engine.TransferUnit()); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(m_card.TxFifoLoad(0), size_t(engine.TransferUnit()));
    m_card.AdvanceClock(uint64_t(kSwModClassicRefClock));  // a second in hold: nothing leaves
    EXPECT_EQ(Sent(), 0u);
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    ASSERT_EQ(ch.GetTxControl(state), KVAPI_OK);
    EXPECT_EQ(state, 3);

    // 2 ms of the card clock per step until everything has gone out.
    const int kTail = 16384;
    for (int k = 0, still = 0; k < 5000 && still < 5; ++k) {
        const size_t before = Sent();
        m_card.AdvanceClock(uint64_t(kSwModClassicRefClock / 500));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int a, b, d, e;
        bool onEngine = false;
        ASSERT_EQ(mod->GetSwModBufferStatusNow(&onEngine, &a, &b, &d, &e), KVAPI_OK);
        ASSERT_TRUE(onEngine);
        still = a == 0 && d == 0 && b < kTail && Sent() == before && before > 0 ? still + 1 : 0;
    }
    ASSERT_EQ(ch.GetFifoLoad(load), KVAPI_OK);
    EXPECT_EQ(load, 0);
    // Hold, then idle closes the engine; the card's own flags show that it ran dry at the end.
    ASSERT_EQ(ch.SetTxControl(2), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(1), KVAPI_OK);
    EXPECT_FALSE(engine.IsOpen());
    EXPECT_EQ(mod->ModPath(), 0);
    int flags = 0, latched = 0;
    ASSERT_EQ(ch.GetFlags(flags, latched), KVAPI_OK);
    EXPECT_EQ(latched & 2, 2);
    ASSERT_EQ(ch.Detach(0), KVAPI_OK);

    // The card sent the library's own samples for the same parameters, sample for sample.
    SwModLoopBytes out;
    {
        ModLibPars* lib = ref.GetLibPars();
        ASSERT_NE(lib, nullptr);
        auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
        h->opaque = &out;
        h->write_cb = SwModLoopBytes::OnSamples;
        SwModLoopMod m(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
        ASSERT_TRUE(m);
        for (size_t at = 0; at < ts.size(); at += 188 * 40)
            sigmd_mod_write(m.get(), 0, ts.data() + at, int(std::min<size_t>(188 * 40, ts.size() - at)));
    }
    const std::vector<uint8_t> sent = SentBytes();
    ASSERT_EQ(sent.size() % 4, 0u);
    ASSERT_GT(sent.size(), out.bytes.size() / 2);
    ASSERT_LE(sent.size(), out.bytes.size());
    EXPECT_EQ(std::memcmp(sent.data(), out.bytes.data(), sent.size()), 0);

    // And the library's receiver gives the TS back gap-free, byte for byte.
    SwModLoopPackets got;
    qamb_demod_params dp{};
    sigmd_demod_default_params(qamb_demodulator, &dp);
    dp.h.sample_rate = float(fs.ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &got;
    dp.h.write_cb = SwModLoopPackets::OnPacket;
    dp.qam_type = 0;
    dp.symbol_rate = 5056941;
    SwModLoopDemod demod(sigmd_demod_open(qamb_demodulator, &dp));
    ASSERT_TRUE(demod);
    sigmd_demod_write(demod.get(), sent.data(), int(sent.size()));
    // The receiver needs about 0.19 s to lock.
    SwModExpectRunOf(got, ts, 800u);
}
