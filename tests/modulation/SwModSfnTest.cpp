// SFN timing of the software modulation engine: the library's time stamps, the start on
// the right phase of the device's second, and the SFN flags. Batches go straight into the
// engine's output callback while no input flows, on a device time of day the test sets.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "Modulation/ModPars.h"
#include "Modulation/SwModEngine.h"
#include "mod/sigmd_mod.h"
#include "modulation/SwModTestDevice.h"
#include "modulation/SwModUnpacker.h"

using namespace Kvapi;

namespace {

constexpr int64_t kSfnTestModulus = 1000000;  // stamps in microseconds
constexpr int64_t kSfnTestEpoch2000 = 946684800;

template <class Cond>
bool SfnEventually(Cond cond)
{
    for (int k = 0; k < 300; ++k) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

struct SwModSfnFixture : testing::Test
{
    void Open(int mode, int offsetNs = 0)
    {
        // 8 MHz, QPSK, rate 1/2, guard 1/32, 2K; SFN asks for a 16-bit format
        ASSERT_EQ(pars.SetModControl(9, 0, 4 + 0x10 + 0x100 + 0x2000 + 0x10000, -1, nullptr), KVAPI_OK);
        pars.m_HwIqFormats = 1 << 5;
        pars.m_Data.m_SfnMode = mode;
        pars.m_Data.m_SfnTimeOffset = offsetNs;
        pars.m_Data.m_SfnAllowedTimeDiff = 500000;
        // the device's nanoseconds follow the host's, on a whole microsecond
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        clock.todNs = uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 1000000 * 1000);
        ASSERT_EQ(engine.Open(&clock, nullptr, &control, &pars, false, 4 << 20, 4 << 20), KVAPI_OK);
        ASSERT_EQ(engine.IqFormat(), 1);
        ASSERT_EQ(engine.EnterHold(), KVAPI_OK);
        fs = engine.SampleRate();
    }
    void TearDown() override
    {
        if (engine.IsOpen())
            engine.Close();
    }
    /// The device's time of day as the engine forms it, in microseconds since 1970.
    int64_t DeviceNowUs()
    {
        KvFraction t;
        EXPECT_EQ(t.FromTimeOfDayRounded(clock.todNs.load()), KVAPI_OK);
        return (t * KvFraction(1000000)).Round();
    }
    /// A batch of n samples stamped at us microseconds since 1970 (type 2 counts from 2000).
    void Batch(int n, const sigmd_output_timestamp* stamp)
    {
        if (samples.size() < 2 * size_t(n)) {
            samples.resize(2 * size_t(n));
            for (size_t k = 0; k < samples.size(); ++k)
                samples[k] = int16_t(k * 37);
        }
        SwModEngine::OnModulatedSamples(&engine, samples.data(), n * 4, stamp);
    }
    static sigmd_output_timestamp Stamp(int64_t us1970, int type = 2, uint32_t modulus = kSfnTestModulus)
    {
        sigmd_output_timestamp r{};
        r.type = type;
        r.ticks = us1970 - (type == 2 ? kSfnTestEpoch2000 * 1000000 : 0);
        r.modulus = modulus;
        r.utc_offset = int16_t(-1);  // 0xFFFF: none
        return r;
    }
    int Latched()
    {
        int status = -1, latched = -1;
        EXPECT_EQ(engine.GetSfnFlags(status, latched), KVAPI_OK);
        EXPECT_EQ(status, 0);
        return latched;
    }
    /// The first block the device received.
    kvtest::SwModTestBlock FirstBlock()
    {
        EXPECT_TRUE(SfnEventually([&] { return control.ReceivedBytes() >= 8176; }));
        std::vector<uint8_t> first(control.received.begin(), control.received.begin() + 8176);
        return kvtest::SwModTestUnpack(first.data(), 1);
    }

    kvtest::SwModTestClock clock;
    kvtest::SwModTestControl control{clock};
    ModPars pars;
    SwModEngine engine;
    KvFraction fs;
    std::vector<int16_t> samples;
};

} // namespace

TEST_F(SwModSfnFixture, NoStampDropsSamplesAndFlagsAfterThreeSeconds)
{
    Open(2);
    const int batch = 1 << 18;
    const double rate = fs.ToDouble();
    int64_t sent = 0;
    while (double(sent + batch) / rate < 3.0) {
        Batch(batch, nullptr);
        sent += batch;
    }
    EXPECT_EQ(Latched() & 0x10, 0);
    Batch(batch, nullptr);
    EXPECT_EQ(Latched() & 0x10, 0x10);
    // A stamp over a zero modulus carries no time either: nothing synchronises.
    const sigmd_output_timestamp broken = Stamp(DeviceNowUs() + 2000000, 2, 0);
    Batch(4080, &broken);
    int a, b, c, d;
    ASSERT_EQ(engine.GetBufferStatusNow(a, b, c, d), KVAPI_OK);
    EXPECT_EQ(b, 0) << "unstamped samples never reach the output";
    EXPECT_EQ(control.ReceivedBytes(), 0u);
    ASSERT_EQ(engine.ClearSfnFlags(), KVAPI_OK);
    EXPECT_EQ(Latched(), 0);
}

TEST_F(SwModSfnFixture, LateStartKeepsThePhaseAndStartsOnIt)
{
    Open(2);
    const int64_t s = DeviceNowUs() - 500000;  // half a second late
    const sigmd_output_timestamp st = Stamp(s);
    Batch(40800, &st);
    EXPECT_EQ(Latched(), 0x20);
    const kvtest::SwModTestBlock b = FirstBlock();
    EXPECT_TRUE(b.timed);
    EXPECT_EQ(b.emission, uint32_t(s % 1000000 * 1000));
    // The second block's first sample: 2040 samples later.
    std::vector<uint8_t> second(control.received.begin() + 8176, control.received.begin() + 2 * 8176);
    const double next = std::fmod(double(s % 1000000) * 1e-6 + 2040.0 / fs.ToDouble(), 1.0);
    EXPECT_NEAR(double(kvtest::SwModTestUnpack(second.data(), 1).emission), next * 1e9, 1.0);

    // The send request waits for the phase: half a second ahead is too early...
    ASSERT_EQ(engine.Send(), KVAPI_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(engine.TxAppliedState(), 2);
    // ...0.1 s ahead starts.
    const uint32_t phase = b.emission;
    clock.todNs = (phase + 1000000000u - 100000000u) % 1000000000u;
    EXPECT_TRUE(SfnEventually([&] { return engine.TxAppliedState() == 3; }));
    EXPECT_EQ(control.State(), 3);
}

TEST_F(SwModSfnFixture, FarStampIsOutOfRangeAndJumpsAreFlagged)
{
    Open(2);
    const sigmd_output_timestamp far = Stamp(DeviceNowUs() + 150000000);
    Batch(4080, &far);
    EXPECT_EQ(Latched(), 0x04);
    engine.Close();

    Open(2);
    const int n = 4080;
    const int64_t s0 = DeviceNowUs() + 10000000;
    const sigmd_output_timestamp a = Stamp(s0);
    Batch(n, &a);
    EXPECT_EQ(Latched(), 0);
    // the next batch 0.1 ms off: within the allowed 0.5 ms
    const int64_t expectedUs = s0 + int64_t(std::llround(n * 1e6 / fs.ToDouble()));
    const sigmd_output_timestamp near = Stamp(expectedUs + 100);
    Batch(n, &near);
    EXPECT_EQ(Latched(), 0);
    const sigmd_output_timestamp jump = Stamp(expectedUs + int64_t(std::llround(n * 1e6 / fs.ToDouble())) + 1100);
    Batch(n, &jump);
    EXPECT_EQ(Latched(), 0x08);
    ASSERT_EQ(engine.ClearSfnFlags(), KVAPI_OK);
    // the expected time followed the jump
    const sigmd_output_timestamp follow =
        Stamp(expectedUs + int64_t(std::llround(2 * n * 1e6 / fs.ToDouble())) + 1100);
    Batch(n, &follow);
    EXPECT_EQ(Latched(), 0);
    Batch(n, nullptr);
    EXPECT_EQ(Latched(), 0x08) << "a batch without a stamp once synchronised";
}

TEST_F(SwModSfnFixture, ModeOneRunsFromTheDeviceTimeAndTrimsTheDelay)
{
    // The test's device time of day stands still while the host's runs on, and the engine
    // places it on the host's nearest second: half a second after Open the device seems a
    // second on, past the run time. A pass that slow proves nothing, so it is run again.
    for (int attempt = 0;; ++attempt) {
        const auto t0 = std::chrono::steady_clock::now();
        Open(1, 1001);
        int ms = 0;
        ASSERT_EQ(engine.GetSfnDelay(ms), KVAPI_OK);
        const double first = 1000.0 * (523264 / 4) * (2040.0 * 32 / (8176.0 * 8)) / fs.ToDouble();
        EXPECT_EQ(ms, int(std::ceil(first)) + 30);
        Batch(4080, nullptr);
        const int latched = Latched();
        if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(400) && attempt < 4) {
            ASSERT_EQ(engine.Close(), KVAPI_OK);
            control.received.clear();
            control.trims.clear();
            continue;
        }
        EXPECT_EQ(latched, 0) << "the run time is its own stamp";
        break;
    }
    ASSERT_FALSE(control.trims.empty());
    EXPECT_EQ(control.trims.back(), 3) << "1001 ns up to the next multiple of 4";
    EXPECT_EQ(FirstBlock().emission, 1001u);
}

TEST_F(SwModSfnFixture, ModeFiveNeedsNoSetUp)
{
    Open(5);
    int ms = -1;
    ASSERT_EQ(engine.GetSfnDelay(ms), KVAPI_OK);
    EXPECT_EQ(ms, 0);
    Batch(2 * 2040, nullptr);
    EXPECT_EQ(Latched(), 0);
    const kvtest::SwModTestBlock b = FirstBlock();
    EXPECT_TRUE(b.timed);
    EXPECT_EQ(b.emission, 0u);
    ASSERT_EQ(engine.Send(), KVAPI_OK);
    EXPECT_EQ(engine.TxAppliedState(), 3) << "no start time to wait for";
}
