// The software modulation engine against a test port: buffer sizing, the transmit-control
// handshake, the stream accounting on the test clock, the status flags and SFN timing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Modulation/ModPars.h"
#include "Modulation/SwModEngine.h"
#include "Xp/Base/XpFunctions.h"
#include "mod/sigmd_mod.h"
#include "modulation/SwModTestDevice.h"
#include "support/TsPackets.h"

using namespace Kvapi;

namespace {

// Port format bits of ModPars: format 1 is bit 5, format 3 bit 4.
constexpr int kSwModFormat1Bit = 1 << 5;
constexpr int kSwModFormat3Bit = 1 << 4;

void SwModDvbT(ModPars& mp, int hwFormats)
{
    // 8 MHz, QPSK, rate 1/2, guard 1/32, 2K: the smallest DVB-T mode
    ASSERT_EQ(mp.SetModControl(9, 0, 4 + 0x10 + 0x100 + 0x2000 + 0x10000, -1, nullptr), KVAPI_OK);
    mp.m_HwIqFormats = hwFormats;
}

/// Waits up to 5 s for cond.
template <class Cond>
bool SwModEventually(Cond cond)
{
    for (int k = 0; k < 500; ++k) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

struct SwModEngineFixture : testing::Test
{
    void OpenDvbT(int hwFormats, int inputFifo = 4 << 20, int deviceFifo = 4 << 20)
    {
        SwModDvbT(pars, hwFormats);
        ASSERT_EQ(engine.Open(&clock, nullptr, &control, &pars, false, inputFifo, deviceFifo), KVAPI_OK);
    }
    void TearDown() override
    {
        if (engine.IsOpen())
            engine.Close();
    }

    kvtest::SwModTestClock clock;
    kvtest::SwModTestControl control{clock};
    ModPars pars;
    SwModEngine engine;
};

} // namespace

TEST_F(SwModEngineFixture, OpenSizesItsBuffersAndRefusesASecondOpen)
{
    OpenDvbT(kSwModFormat1Bit);
    EXPECT_EQ(engine.IqFormat(), 1);
    EXPECT_EQ(engine.TransferUnit(), 16352);
    EXPECT_EQ(engine.MaxWriteBytes(), 523264);
    EXPECT_EQ(engine.OutFifoSize(), 523264 * 8);
    EXPECT_EQ(engine.StreamFifoSize(0), (5 << 20) + 8192);
    EXPECT_EQ(engine.DeviceFifoSize(), 4 << 20) << "a target below the room left is kept";
    EXPECT_EQ(engine.TxAppliedState(), 1);
    // The device drains 4 bytes a sample, scaled by the packing.
    EXPECT_EQ(engine.DeviceByteRate(), engine.SampleRate() * KvFraction(4) / KvFraction(2040 * 32, 8176 * 8));

    ModPars other;
    SwModDvbT(other, kSwModFormat1Bit);
    EXPECT_EQ(engine.Open(&clock, nullptr, &control, &other, false, 4 << 20, 4 << 20), KVAPI_E_INTERNAL);
    EXPECT_TRUE(engine.IsOpen());
    EXPECT_TRUE(engine.ThreadsRunning());
    EXPECT_EQ(engine.Close(), KVAPI_OK);
    EXPECT_FALSE(engine.ThreadsRunning());
    EXPECT_EQ(engine.OutFifoSize(), 0);
    EXPECT_EQ(engine.StreamFifoSize(0), 0);
    EXPECT_EQ(control.states.back(), 1);
}

TEST_F(SwModEngineFixture, SmallInputFifoLowersTheDeviceTarget)
{
    // No room left above the 1 MiB reserve: 4 writes of 523264 bytes, to a 256 KiB step.
    OpenDvbT(kSwModFormat1Bit, 1 << 20, 4 << 20);
    EXPECT_EQ(engine.DeviceFifoSize(), 1835008);
}

TEST_F(SwModEngineFixture, OpenFailuresLeaveNothingBehind)
{
    SwModDvbT(pars, 0);  // the port offers no format
    EXPECT_EQ(engine.Open(&clock, nullptr, &control, &pars, false, 4 << 20, 4 << 20), KVAPI_E_UNSUP_FORMAT);
    EXPECT_FALSE(engine.IsOpen());
    EXPECT_FALSE(engine.ThreadsRunning());
    EXPECT_EQ(engine.OutFifoSize(), 0);
    EXPECT_EQ(engine.Open(&clock, nullptr, nullptr, &pars, false, 4 << 20, 4 << 20), KVAPI_E_INVALID_ARG);

    // SFN mode 1 needs the device's time of day.
    ModPars sfn;
    SwModDvbT(sfn, kSwModFormat1Bit);
    sfn.m_Data.m_SfnMode = 1;
    clock.todResult = KVAPI_E_NO_GPSSYNC;
    EXPECT_EQ(engine.Open(&clock, nullptr, &control, &sfn, false, 4 << 20, 4 << 20), KVAPI_E_NO_GPSSYNC);
    EXPECT_FALSE(engine.IsOpen());
    EXPECT_EQ(engine.StreamFifoSize(0), 0);
}

TEST_F(SwModEngineFixture, WritesAreCheckedBeforeTheyAreCounted)
{
    OpenDvbT(kSwModFormat1Bit);
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(4);
    EXPECT_EQ(engine.Write(ts.data(), 188, 1), KVAPI_E_NUM_CHAN);
    EXPECT_EQ(engine.Write(ts.data(), 188, -1), KVAPI_E_NUM_CHAN);
    EXPECT_EQ(engine.Write(ts.data(), -1, 0), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(engine.Write(nullptr, 188, 0), KVAPI_E_INVALID_ARG);
    std::vector<uint8_t> huge(size_t(engine.StreamFifoSize(0)));
    EXPECT_EQ(engine.Write(huge.data(), int(huge.size()), 0), KVAPI_E_BUF_TOO_LARGE);
    EXPECT_EQ(engine.WriteTimed(ts.data(), 188, KvFraction(1, 0)), KVAPI_E_NOT_SUPPORTED);
    int load = -1;
    EXPECT_EQ(engine.GetFifoLoad(load, 4), KVAPI_E_NUM_CHAN);
    ASSERT_EQ(engine.GetFifoLoad(load, 0), KVAPI_OK);
    EXPECT_EQ(load, 0);
    ASSERT_EQ(engine.EnterHold(), KVAPI_OK);
    ASSERT_EQ(engine.GetFifoLoad(load, 0), KVAPI_OK);
    EXPECT_EQ(load, 0) << "refused writes are not counted";
}

TEST_F(SwModEngineFixture, LoadIsKeptInHoldAndFallsAtTheTsRateInSend)
{
    // A 1 MiB device FIFO that does not drain: once full, nothing is written, so nothing
    // resynchronises and the load follows the clock alone.
    OpenDvbT(kSwModFormat1Bit, 4 << 20, 1 << 20);
    control.drainRate = 0.0;
    // Before hold a stream reports nothing, whatever it holds.
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(2000);
    ASSERT_EQ(engine.Write(ts.data(), int(ts.size()), 0), KVAPI_OK);
    int load = -1;
    ASSERT_EQ(engine.GetFifoLoad(load, 0), KVAPI_OK);
    EXPECT_EQ(load, 0);
    ASSERT_EQ(engine.EnterHold(), KVAPI_OK);
    ASSERT_TRUE(SwModEventually([&] { return control.queued >= (1 << 20) - 523264; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(engine.GetFifoLoad(load, 0), KVAPI_OK);
    EXPECT_NEAR(load, int(ts.size()), 1) << "bytes not yet sent stay in the load while holding";
    clock.AdvanceSeconds(2.0);
    int held = -1;
    ASSERT_EQ(engine.GetFifoLoad(held, 0), KVAPI_OK);
    EXPECT_EQ(held, load);

    ASSERT_EQ(engine.Send(), KVAPI_OK);
    EXPECT_EQ(engine.TxAppliedState(), 3);
    int base = -1;
    ASSERT_EQ(engine.GetFifoLoad(base, 0), KVAPI_OK);
    const double tsByteRate = pars.GetTsByteRate(0).ToDouble();
    clock.AdvanceSeconds(0.25);
    int later = -1;
    ASSERT_EQ(engine.GetFifoLoad(later, 0), KVAPI_OK);
    EXPECT_EQ(base - later, int(0.25 * tsByteRate)) << "exactly the TS byte rate on the test clock";
    // Hold takes the account at the device's load: it stops falling.
    ASSERT_EQ(engine.Hold(), KVAPI_OK);
    int h1 = -1, h2 = -1;
    ASSERT_EQ(engine.GetFifoLoad(h1, 0), KVAPI_OK);
    clock.AdvanceSeconds(1.0);
    ASSERT_EQ(engine.GetFifoLoad(h2, 0), KVAPI_OK);
    EXPECT_EQ(h1, h2);
}

TEST_F(SwModEngineFixture, SendNeedsItsStartLevel)
{
    OpenDvbT(kSwModFormat1Bit);
    ASSERT_EQ(engine.EnterHold(), KVAPI_OK);
    EXPECT_EQ(engine.Send(), KVAPI_E_INSUF_LOAD) << "no input at all";
    EXPECT_EQ(engine.TxAppliedState(), 2);

    // Input enough, but a device FIFO that never reports a load: refused within its limit
    // although the device clock stands still.
    struct EmptyDevice : kvtest::SwModTestControl
    {
        using SwModTestControl::SwModTestControl;
        KVAPI_RESULT GetFifoLoad(int& bytes) override
        {
            bytes = 0;
            return KVAPI_OK;
        }
    };
    engine.Close();
    EmptyDevice empty(clock);
    ASSERT_EQ(engine.Open(&clock, nullptr, &empty, &pars, false, 4 << 20, 4 << 20), KVAPI_OK);
    ASSERT_EQ(engine.EnterHold(), KVAPI_OK);
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(200);
    ASSERT_EQ(engine.Write(ts.data(), int(ts.size()), 0), KVAPI_OK);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(engine.Send(), KVAPI_E_INSUF_LOAD);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(engine.Close(), KVAPI_OK);
}

TEST_F(SwModEngineFixture, UnderflowFlagsAreCurrentInSendAndLatchedAfter)
{
    OpenDvbT(kSwModFormat1Bit);
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(400);
    ASSERT_EQ(engine.EnterHold(), KVAPI_OK);
    ASSERT_EQ(engine.Write(ts.data(), int(ts.size()), 0), KVAPI_OK);
    ASSERT_TRUE(SwModEventually([&] { return control.queued >= 16352; }));
    ASSERT_EQ(engine.Send(), KVAPI_OK);
    // The device drains at once and nothing more comes in: the output runs dry.
    int status = 0, latched = 0;
    ASSERT_TRUE(SwModEventually([&] {
        engine.GetFlags(status, latched);
        return (status & 0x100) != 0;
    }));
    EXPECT_EQ(status & 0x102, 0x102) << "the input is low too";
    EXPECT_EQ(latched & 0x102, 0x102);
    // A device that keeps what it gets: the engine sees no underflow of its own, and the
    // current 0x200 follows the device's bit at each device write.
    control.drainRate = 0.0;
    const std::vector<uint8_t> more = kvtest::IndexedPackets(40);
    for (const int bit : {0, 2}) {
        control.deviceStatus = bit;
        control.deviceLatched = bit;
        const size_t before = control.ReceivedBytes();
        ASSERT_EQ(engine.Write(more.data(), int(more.size()), 0), KVAPI_OK);
        ASSERT_TRUE(SwModEventually([&] { return control.ReceivedBytes() > before; }));
        ASSERT_TRUE(SwModEventually([&] {
            engine.GetFlags(status, latched);
            return (status & 0x200) == (bit != 0 ? 0x200 : 0);
        })) << bit;
    }
    control.deviceStatus = 0;
    control.deviceLatched = 0;

    ASSERT_EQ(engine.Hold(), KVAPI_OK);
    ASSERT_EQ(engine.GetFlags(status, latched), KVAPI_OK);
    EXPECT_EQ(status, 0) << "no current flags outside send";
    EXPECT_EQ(latched & 0x302, 0x302);
    ASSERT_EQ(engine.ClearFlags(0x100), KVAPI_OK);
    EXPECT_EQ(control.cleared.back(), 0x100);
    ASSERT_EQ(engine.GetFlags(status, latched), KVAPI_OK);
    EXPECT_EQ(latched & 0x302, 0x202);
    ASSERT_EQ(engine.Close(), KVAPI_OK);
    ASSERT_EQ(engine.GetFlags(status, latched), KVAPI_OK);
    EXPECT_EQ(latched & 0x302, 0x202) << "Close keeps the latched flags";
}

TEST_F(SwModEngineFixture, AbortLeavesNoThreadBufferOrModulator)
{
    OpenDvbT(kSwModFormat3Bit);
    EXPECT_EQ(engine.IqFormat(), 3);
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(100);
    ASSERT_EQ(engine.Write(ts.data(), int(ts.size()), 0), KVAPI_OK);
    // A writer blocked on a full ring is released by the abort. Four writes of half the
    // ring of real packets (the library skips unsynchronised bytes at once) can never all
    // land while nothing drains the device, so the writer ends blocked. The size is taken
    // before the thread starts: once aborted the ring has none.
    const std::vector<uint8_t> big = kvtest::IndexedPackets((engine.StreamFifoSize(0) - 8) / 2 / 188);
    std::atomic<int> landed{0};
    std::atomic<KVAPI_RESULT> last{KVAPI_OK};
    std::thread writer([&] {
        for (int k = 0; k < 4; ++k) {
            last = engine.Write(big.data(), int(big.size()), 0);
            if (last.load() != KVAPI_OK)
                break;
            ++landed;
        }
    });
    EXPECT_TRUE(SwModEventually([&] { return landed.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(engine.Abort(), KVAPI_OK);
    writer.join();
    EXPECT_LT(landed.load(), 4);
    EXPECT_TRUE(last.load() == KVAPI_E_CANCELLED || last.load() == KVAPI_E_NOT_INITIALIZED) << last.load();
    EXPECT_FALSE(engine.IsOpen());
    EXPECT_FALSE(engine.ThreadsRunning());
    EXPECT_EQ(engine.OutFifoSize(), 0);
    EXPECT_EQ(engine.StreamFifoSize(0), 0);
    // and it opens again
    ASSERT_EQ(engine.Open(&clock, nullptr, &control, &pars, false, 4 << 20, 4 << 20), KVAPI_OK);
}

TEST_F(SwModEngineFixture, ChannelModellingReachesTheLibraryAndFollowsChanges)
{
    SwModDvbT(pars, kSwModFormat1Bit);
    KvCmPars cm;
    cm.m_EnableAwgn = true;
    cm.m_Snr = 20.0;
    cm.m_EnablePaths = true;
    cm.m_Paths = {KvCmPath{0, 3.0, 10.0, 90.0, 0.0}, KvCmPath{1, 6.0, 0.0, 0.0, 50.0}};
    ASSERT_EQ(pars.SetChannelModelling(true, cm, 0), KVAPI_OK);
    ASSERT_EQ(engine.Open(&clock, nullptr, &control, &pars, false, 4 << 20, 4 << 20), KVAPI_OK);
    const double rate = pars.GetLibSampleRate().ToDouble();
    const double level = 10.0 * std::log10(std::pow(10.0, 2.0) + 1.0);
    EXPECT_DOUBLE_EQ(engine.NoiseLevel(), level);
    ASSERT_EQ(engine.PathCount(), 2);
    const double b = level - 20.0;
    const sigmd_path* p = engine.Paths();
    EXPECT_EQ(p[0].delay, int(10e-6 * rate + 0.5));
    EXPECT_FLOAT_EQ(p[0].amplitude, float(std::pow(10.0, (b + 3.0) / -20.0)));
    EXPECT_FLOAT_EQ(p[0].phase, float(3.14159265358979323846 / 2));
    EXPECT_FLOAT_EQ(p[1].shift, float(50.0 / float(rate)));
    EXPECT_EQ(p[1].doppler, 0.0f);
    // What the library holds is what the engine handed it.
    sigmd_path back[4];
    ASSERT_EQ(sigmd_mod_get_paths(engine.Modulator(), 0, back, 4), 2);
    EXPECT_EQ(back[0].delay, p[0].delay);
    EXPECT_FLOAT_EQ(back[0].amplitude, p[0].amplitude);

    // A change while running is taken before the next write.
    cm.m_EnableAwgn = false;
    cm.m_EnablePaths = false;
    pars.m_Data.m_CmPars[0] = cm;
    engine.ChannelModellingChanged();
    // The pull thread applies a change under the channel-modelling lock: read both sides under it,
    // never half-way through.
    int held = -1;
    ASSERT_TRUE(SwModEventually([&] {
        bool applied = false;
        engine.WithCmLock([&] {
            held = sigmd_mod_get_paths(engine.Modulator(), 0, back, 4);
            applied = engine.PathCount() == 1 && engine.NoiseLevel() == 100.0 && held == 1;
            return KVAPI_OK;
        });
        return applied;
    }));
    EXPECT_EQ(held, 1);
    EXPECT_FLOAT_EQ(back[0].amplitude, 1.0f);
}

TEST_F(SwModEngineFixture, PacketInputGoesThroughRecordsTheLibraryPulls)
{
    // DVB-S2 8PSK with GSE framing: the library pulls packet records through its input
    // callback at its own pace. It pulls only while its output has somewhere to go, and in
    // hold a port that does not drain fills within a second or so; this port drains, so
    // the records are pulled however late they come.
    control.drainInAnyState = true;
    KvDvbS2ModPars s2;
    s2.Init();
    s2.m_Constellation = 33;
    s2.m_CodeRate = 1;
    s2.m_FecFrame = 0;
    s2.m_Framing = 1;
    s2.m_FramingPar = 0;
    s2.m_SymRate = 1000000;
    ASSERT_EQ(pars.SetModControl(33, 0, 0, -1, &s2), KVAPI_OK);
    ASSERT_TRUE(pars.m_Data.IsDvbS2XFramed());
    pars.m_HwIqFormats = kSwModFormat1Bit;
    ASSERT_EQ(engine.Open(&clock, nullptr, &control, &pars, false, 4 << 20, 4 << 20), KVAPI_OK);
    ASSERT_EQ(engine.EnterHold(), KVAPI_OK);

    std::vector<uint8_t> packet(1000, 0x5A);
    EXPECT_EQ(engine.Write(packet.data(), 65536, 0), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(engine.WriteTimed(packet.data(), 65536, KvFraction(1, 1)), KVAPI_E_INVALID_SIZE);
    int load = -1;
    ASSERT_EQ(engine.GetFifoLoad(load, 0), KVAPI_OK);
    EXPECT_EQ(load, 0);
    // Packets whose stamps carry a zero denominator count as untimed.
    for (int k = 0; k < 40; ++k)
        ASSERT_EQ(k % 2 ? engine.Write(packet.data(), 1000, 0)
                        : engine.WriteTimed(packet.data(), 1000, KvFraction(k, 0)),
                  KVAPI_OK);
    // Not rate-tracked: the load is what the ring holds, and it falls as the library pulls.
    ASSERT_TRUE(SwModEventually([&] { return control.ReceivedBytes() > 0; }));
    ASSERT_TRUE(SwModEventually([&] {
        engine.GetFifoLoad(load, 0);
        return load == 0;
    }));
    int a = -1, b, c, d;
    ASSERT_EQ(engine.GetBufferStatusNow(a, b, c, d), KVAPI_OK);
    EXPECT_EQ(a, 0);
}

TEST_F(SwModEngineFixture, AskedTsRateMovesTheOutputRate)
{
    SwModDvbT(pars, kSwModFormat1Bit);
    const KvFraction native = pars.GetTsRate(0);
    const int64_t fs = pars.GetLibSampleRate().Round();
    for (const int64_t delta : {int64_t(0), int64_t(5000)}) {
        SCOPED_TRACE(delta);
        ASSERT_EQ(pars.SetTsRate(KvFraction(native.Round() + delta)), KVAPI_OK);
        ASSERT_EQ(engine.Open(&clock, nullptr, &control, &pars, false, 4 << 20, 4 << 20), KVAPI_OK);
        if (delta == 0)
            EXPECT_EQ(engine.SampleRate(), pars.GetLibSampleRate());
        else
            EXPECT_EQ(engine.SampleRate(), KvFraction(fs * (native.Round() + delta) / native.Round()));
        EXPECT_EQ(engine.DeviceByteRate(), engine.SampleRate() * KvFraction(4) / KvFraction(2040 * 32, 8176 * 8));
        ASSERT_EQ(engine.Close(), KVAPI_OK);
    }
}
