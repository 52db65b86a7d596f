// SFN through the public channel on the simulated 5807: a DVB-T stream with megaframe
// initialisation packets, stamped by the library, packed into timed 16-bit blocks whose
// emission times follow the stamps, and started on the stamps' phase of the device's time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "KvOutpChannel.h"
#include "Modulation/ModOutpChannel.h"
#include "Modulation/ModPars.h"
#include "Modulation/SwModEngine.h"
#include "Xp/Wire/FbTypes.h"
#include "Xp/Wire/FbCommands.h"
#include "core/owned.h"
#include "demod/sigmd_dec.h"
#include "device/iqmod/IqModFixture.h"
#include "dvbt/dvbt_dec.h"
#include "mod/sigmd_mod.h"
#include "modulation/SwModUnpacker.h"
#include "modulation/e2e/SwModLoopParts.h"
#include "sim/SimScriptedBlock.h"
#include "support/DvbtMip.h"
#include "support/TsPackets.h"

using namespace Kvapi;

namespace {

constexpr uint32_t kSwModSfnGpsFb = 0x900;
constexpr int kSwModSfnMegaframe = 2016;       // packets: 2K, QPSK, rate 1/2
constexpr uint32_t kSwModSfnMegaframeSts = 5026560;  // 2176 symbols of 231 us, in 100 ns


class SwModSfnPublic : public KvOutpChannel
{
public:
    ModOutpChannel* Mod() { return dynamic_cast<ModOutpChannel*>(m_Impl.get()); }
};

/// 8 MHz, QPSK, rate 1/2, guard 1/32, 2K with SFN from the stream's stamps.
void SwModSfnPars(ModPars& mp)
{
    mp.m_HwTypeNumber = 5807;
    mp.m_HwIqFormats = 449;
    ASSERT_EQ(mp.SetModControl(9, 0, 4 + 0x10 + 0x100 + 0x2000 + 0x10000, -1, nullptr), KVAPI_OK);
    ASSERT_EQ(mp.SetSfnControl(3, 0), KVAPI_OK);
}

class SwModSfn5807 : public IqModTest::IqModFixture
{
protected:
    size_t Sent()
    {
        std::lock_guard<std::mutex> g(m_sinkLock);
        return m_sent.size();
    }
    std::mutex m_sinkLock;
    std::vector<uint8_t> m_sent;
};

} // namespace

TEST_F(SwModSfn5807, DvbTStampedByItsMipsStartsOnThePhaseOfTheDeviceTime)
{
    // A locked GPS reference (10 MHz) beside the external RF clock, and the device's time.
    auto gps = std::make_unique<KvSim::SimScriptedBlock>(KvProxyTypeCode(KvProxyType::GPSTIME), kSwModSfnGpsFb, -1);
    gps->SetReply(KvWire::FbCmd::GPSTIME::GetStatus, std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 0x10, 0x27, 0, 0, 0, 0, 0, 0});
    m_card.AddBlock(std::move(gps));
    m_card.AddAfInstance("AF_GPSTIME", -1, "", {{"BC_GPSTIME", "", 54, kSwModSfnGpsFb}});
    for (const char* cap : {"CAP_TX_DVBT", "CAP_OUTPUT", "CAP_TX_SFN", "CAP_RFCLKEXT"})
        m_card.SetProperty(cap, 0, 1);
    m_card.SetIoConfig(0, "IOSTD", {"MOD", "", -1, -1});
    m_card.SetIoConfig(0, "TSRATESEL", {"INTTSRATE", "", -1, -1});
    m_card.SetIoConfig(0, "RFCLKSEL", {"RFCLKEXT", "", -1, -1});
    ASSERT_EQ(m_kv.Detach(), KVAPI_OK);
    ASSERT_EQ(m_kv.AttachToSerial(int64_t(IqModTest::Card5807().m_serial)), KVAPI_OK);
    SwModSfnPublic ch;
    ASSERT_EQ(ch.Attach(&m_kv, 1, false), KVAPI_OK);
    ModOutpChannel* mod = ch.Mod();
    ASSERT_NE(mod, nullptr);
    Kvapi::XpSetSleepHook(m_previousSleep);
    m_port.m_cdmac->SetTxSink([this](uint64_t, uint8_t* bytes, size_t count) {
        std::lock_guard<std::mutex> g(m_sinkLock);
        m_sent.insert(m_sent.end(), bytes, bytes + count);
    });

    // The device's time of day runs with the host's.
    std::atomic<bool> ticking{true};
    std::thread ticker([&] {
        while (ticking.load()) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
            m_card.SetTimeOfDay(uint32_t(ns / 1000000000), uint32_t(ns % 1000000000), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    struct Joined
    {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Joined()
        {
            flag = false;
            thread.join();
        }
    } joined{ticking, ticker};

    ASSERT_EQ(ch.SetModControl(9, 0, 4 + 0x10 + 0x100 + 0x2000 + 0x10000, -1), KVAPI_OK);
    ASSERT_EQ(ch.SetSfnControl(3, 0), KVAPI_OK);
    ASSERT_EQ(ch.SetRfControl(474000000.0), KVAPI_OK);
    m_port.m_cdmac->Pause(true);
    ASSERT_EQ(ch.SetTxControl(2), KVAPI_OK);
    ASSERT_EQ(mod->ModPath(), 1);
    SwModEngine& engine = mod->Engine();
    // SFN takes the timed 16-bit blocks of the 5807's packing set.
    ASSERT_EQ(engine.IqFormat(), 8);
    // Packets before the first MIP are dropped; it points 5 packets ahead to a megaframe
    // whose own MIP announces the next one a megaframe later. Its stamp gives only the phase
    // within the second, placed at or after the device's time: 0.95 s past the phase of the
    // time now leaves a loaded machine that long to reach the start before it is late. A
    // multiple of 500 ns lies on the modulator's 64 MHz tick, so the emission times are exact.
    const uint64_t nowNs = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    const uint32_t firstSts = uint32_t((nowNs % 1000000000 / 100 + 9500000) % 10000000 / 5 * 5);
    std::vector<std::vector<uint8_t>> stream;
    for (uint32_t i = 0; i < 10; ++i)
        stream.push_back(kvtest::IndexedPackets(900000 + i, 1));
    stream.push_back(kvtest::DvbtMip(5, firstSts));
    for (uint32_t i = 0; i < 5; ++i)
        stream.push_back(kvtest::IndexedPackets(800000 + i, 1));
    for (int i = 0; i < kSwModSfnMegaframe + 300; ++i)
        stream.push_back(i == 1000 ? kvtest::DvbtMip(kSwModSfnMegaframe - 1 - 1000,
                                                      (firstSts + kSwModSfnMegaframeSts) % 10000000)
                                   : kvtest::IndexedPackets(uint32_t(i), 1));
    std::vector<uint8_t> ts;
    for (const auto& p : stream)
        ts.insert(ts.end(), p.begin(), p.end());

    ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
    for (int k = 0; k < 500; ++k) {
        int dev = 0;
        mod->Control()->GetFifoLoad(dev);
        if (dev >= engine.TransferUnit())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    m_port.m_cdmac->Pause(false);
    size_t seen = 0;
    for (int k = 0, still = 0; k < 1500 && still < 5; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int a, b, d, e;
        bool onEngine = false;
        ASSERT_EQ(mod->GetSwModBufferStatusNow(&onEngine, &a, &b, &d, &e), KVAPI_OK);
        const size_t now = Sent();
        still = a == 0 && d == 0 && now == seen && now > 0 && b < 16384 + 4 * 5460 ? still + 1 : 0;
        seen = now;
    }
    // Started on the phase, not late, with every stamp where it was expected.
    int status = 0, errors = 0;
    ASSERT_EQ(ch.GetSfnStatus(status, errors), KVAPI_OK);
    EXPECT_EQ(errors & (4 | 8 | 0x10 | 0x20), 0);
    ASSERT_EQ(ch.SetTxControl(1), KVAPI_OK);
    ASSERT_EQ(ch.Detach(0), KVAPI_OK);

    // Every block timed, the first at the megaframe's stamp, each 2040 samples (223125 ns
    // at 64/7 MHz) after the one before; the samples are the library's own.
    ModPars ref;
    SwModSfnPars(ref);
    SwModLoopSamples out;
    {
        ModLibPars* lib = ref.GetLibPars();
        ASSERT_NE(lib, nullptr);
        auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
        h->opaque = &out;
        h->write_cb = SwModLoopSamples::OnSamples;
        SwModLoopMod m(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
        ASSERT_TRUE(m);
        for (size_t at = 0; at < ts.size(); at += 188 * 40)
            sigmd_mod_write(m.get(), 0, ts.data() + at, int(std::min<size_t>(188 * 40, ts.size() - at)));
    }
    std::lock_guard<std::mutex> lk(m_sinkLock);
    const kvtest::SwModTestFormat f = kvtest::SwModTestFormatOf(8);
    ASSERT_EQ(m_sent.size() % size_t(f.blockBytes), 0u);
    ASSERT_GT(m_sent.size(), size_t(f.blockBytes) * 1000);
    std::vector<int16_t> got;
    for (size_t at = 0, j = 0; at < m_sent.size(); at += size_t(f.blockBytes), ++j) {
        const kvtest::SwModTestBlock blk = kvtest::SwModTestUnpack(&m_sent[at], 8);
        ASSERT_TRUE(blk.syncOk);
        ASSERT_TRUE(blk.timed) << j;
        ASSERT_EQ(blk.count, uint32_t(f.blockSamples));
        ASSERT_EQ(blk.emission, uint32_t((uint64_t(firstSts) * 100 + uint64_t(j) * 223125) % 1000000000)) << j;
        for (size_t k = 0; k < blk.i.size(); ++k) {
            got.push_back(int16_t(blk.i[k]));
            got.push_back(int16_t(blk.q[k]));
        }
    }
    ASSERT_LE(got.size(), out.iq.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), out.iq.begin()));

    // The library's receiver: the stream from the megaframe on, gap-free, byte for byte.
    SwModLoopPackets back;
    dvbt_demod_params dp{};
    sigmd_demod_default_params(dvbt_demodulator, &dp);
    dp.h.sample_rate = float(ref.GetLibSampleRate().ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &back;
    dp.h.write_cb = SwModLoopPackets::OnPacket;
    SwModLoopDemod demod(sigmd_demod_open(dvbt_demodulator, &dp));
    ASSERT_TRUE(demod);
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 0, 0, 0));
    sigmd_demod_write(demod.get(), got.data(), int(got.size() * 2));
    ASSERT_GE(back.packets.size(), 1500u);
    EXPECT_EQ(back.flagged, 0);
    size_t first = 0;
    while (first < stream.size() && stream[first] != back.packets[0])
        ++first;
    ASSERT_LT(first, stream.size());
    ASSERT_LE(first + back.packets.size(), stream.size());
    for (size_t k = 0; k < back.packets.size(); ++k)
        ASSERT_EQ(back.packets[k], stream[first + k]) << "packet " << k;
}
