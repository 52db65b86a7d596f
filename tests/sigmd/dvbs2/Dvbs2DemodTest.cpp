#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "support/SlowBuild.h"
#include "dvbs2/dvbs2_dec.h"
#include "dvbs2/dvbs2_mod.h"
#include "psk/psk_soft.h"
#include "dvbs2/dvbs2_tables.h"
#include "dvbs2/dvbs2_track.h"
#include "psk/psk_rx.h"
#include "support/CpuFlagsGuard.h"
#include "support/ChannelTestUtil.h"

using namespace dvbt_test;
using namespace channel_test;

namespace {

struct S2Case {
    const char* name;
    int modcod;
    int pilots;
    float es_n0_db;
    float freq_offset;  // of the symbol rate
    float clock_ppm;
    int threads;
    int inverted = 0;  // the channel conjugates the signal, the receiver is told so
    float echo_db = 0;  // below 0: an echo of that level one symbol late
};

struct Link {
    Received received;
    Demod demod;
    dvbs2_demod_info info{};
};

constexpr int kSymbolRate = 1000000;

void ToDemodConjugated(void* opaque, const void* data, int length, const void*)
{
    std::vector<float> x(static_cast<const float*>(data), static_cast<const float*>(data) + length / 4);
    for (size_t i = 1; i < x.size(); i += 2)
        x[i] = -x[i];
    sigmd_demod_write(static_cast<sigmd_demod_instance*>(opaque), x.data(), length);
}

void RunLink(const S2Case& c, int frames, Link& link, int iterations = 0)
{
    dvbs2_mod_params mp{};
    sigmd_mod_default_params(&dvbs2_modulator, &mp);
    // the symbol output and input this code reads (the defaults give complex samples)
    mp.h.output_format = SIGMD_FMT_SYM4;
    mp.h.shaping = 0;
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.multi_output = 1;
    mp.h.shaping = 1;
    mp.symbol_rate = kSymbolRate;
    mp.modcod = c.modcod;
    mp.pilots = c.pilots;
    mp.pl_scrambling_code = 3;
    std::vector<sigmd_path> paths;
    if (c.echo_db < 0) {
        // Two samples a symbol, so the echo sits exactly one symbol late.
        mp.h.sample_rate = {2 * int64_t(kSymbolRate), 1};
        paths = {{OUTPUT_PATH_STATIC, 0, 1.0f, 0, 0, 0},
                 {OUTPUT_PATH_STATIC, 2, std::pow(10.0f, c.echo_db / 20.0f), 0, 0, 0}};
    }
    frac64 rate{};
    ASSERT_EQ(sigmd_mod_get_sample_rate(&dvbs2_modulator, &rate, &mp), 0);
    const double fs = double(rate.num) / double(rate.den);

    dvbs2_demod_params dp{};
    sigmd_demod_default_params(dvbs2_demodulator, &dp);
    dp.h.sample_rate = static_cast<float>(fs);
    dp.h.threads = c.threads;
    dp.h.opaque = &link.received;
    dp.h.write_cb = CollectPacket;
    dp.h.rate_cb = CollectRate;
    dp.symbol_rate = kSymbolRate;
    dp.pl_scrambling_code = 3;
    dp.spectral_inversion = c.inverted;
    if (iterations > 0)
        dp.ldpc_max_iterations = iterations;
    link.demod.reset(sigmd_demod_open(dvbs2_demodulator, &dp));
    ASSERT_TRUE(link.demod);

    mp.h.opaque = link.demod.get();
    mp.h.write_cb = c.inverted ? ToDemodConjugated : ToDemod;
    ModHandle mod(sigmd_mod_open(&dvbs2_modulator, &mp));
    ASSERT_TRUE(mod);
    ASSERT_TRUE(ApplyChannel(mod.get(), c.es_n0_db, paths, c.freq_offset * kSymbolRate, c.clock_ppm, fs));
    const int data = dvbs2_modcod_bbframe_bytes(nullptr, c.modcod, c.pilots, 0) - 10;
    ASSERT_TRUE(WritePackets(mod.get(), static_cast<uint32_t>(int64_t(frames) * data / 188)));
    dvbs2_demod_get_info(link.demod.get(), &link.info);
}

class Dvbs2LoopbackTest : public ::testing::TestWithParam<S2Case> {};
// The same links on the plain kernels, as a processor without AVX2 runs them.
class Dvbs2PlainLoopbackTest : public ::testing::TestWithParam<S2Case> {};

void ExpectLink(const S2Case& c);

} // namespace

TEST_P(Dvbs2LoopbackTest, TransportStreamComesBackWhole)
{
    ExpectLink(GetParam());
}

TEST_P(Dvbs2PlainLoopbackTest, TransportStreamComesBackWhole)
{
    const kvtest::CpuFlagsGuard guard;
    if (!guard.Pin(SIGMD_CPU_SET_SSE2))
        GTEST_SKIP() << "no SSE2";
    ExpectLink(GetParam());
}

namespace {

void ExpectLink(const S2Case& c)
{
    Link link;
    // Acquisition and settling take about 730000 symbols; then at least 30 frames are decoded.
    int length = 0;
    dvbs2_modcod_info(&length, c.modcod, c.pilots, 0);
    RunLink(c, 1150000 / length + 30, link);
    if (::testing::Test::HasFatalFailure())
        return;
    ExpectRun(link.received, 100);
    EXPECT_EQ(link.info.locked, 1);
    EXPECT_EQ(link.info.fec.frames_failed, 0);
    EXPECT_GT(link.info.fec.frames, 5);
    EXPECT_EQ(link.info.modcod, c.modcod);
    EXPECT_EQ(link.info.pilots, c.pilots);
    EXPECT_EQ(link.info.pl_mer_valid, 1);
    EXPECT_GT(link.info.pl_mer_db, c.es_n0_db - 1.0f);
    EXPECT_NEAR(link.info.freq_offset_hz, c.freq_offset * kSymbolRate, 20.0f);
    EXPECT_NEAR(link.info.rate_offset, -c.clock_ppm * 1e-6f, 3e-6f);
    EXPECT_GE(link.info.fec.iter_min, 0);
    EXPECT_EQ(link.info.roll_off, 2);
    // The rate event: symbols per second over the frame length, data bytes per frame.
    ASSERT_EQ(link.received.rates.size(), 1u);
    const int bytes = dvbs2_modcod_bbframe_bytes(nullptr, c.modcod, c.pilots, 0);
    EXPECT_DOUBLE_EQ(link.received.rates[0], double(kSymbolRate) / length * (bytes - 10));
}

} // namespace

using kvtest::kSlowBuild;

// Near the threshold the band-edge timing loop slips now and then; once the receiver
// counts frames the sampling phase must stay put, or the grid moves off the headers,
// every header reads as some other MODCOD and a hundred frames are lost before the
// restart; one misread header (its pilot bit first) moves the grid just as well. The carrier acquisition may also end a few hundred hertz off: pilot blocks
// or, without pilots, the headers' phases must catch it (and below -2 dB without pilots
// it must start from the right frequency, or it never ends right); the first frames decoded
// must not take their soft values from the error measured while the loops settled, and
// the rings of APSK must be decided on their own radii, not on the equaliser's smaller ones.
// Each row runs a few dozen
// frames past the lock at 30 iterations, where the code itself decodes every frame.
TEST(Dvbs2Demod, FrameGridHoldsNearTheThreshold)
{
    struct Row {
        S2Case c;
        int frames;
        bool heavy;  // left to the unsanitized builds
    };
    const Row rows[] = {
        {{"qpsk14", 2, 0, -1.3f, 0.0f, 0.0f, 1}, 100, true},
        {{"qpsk14_off_low", 2, 0, -2.0f, 1e-4f, 20.0f, 1}, 100, true},
        {{"qpsk14_off_lower", 2, 0, -2.2f, -3e-4f, -20.0f, 1}, 100, true},
        {{"qpsk14_pilots_off", 2, 1, -1.3f, 1e-4f, 20.0f, 1}, 100, true},
        {{"qpsk14_pilots_off_neg", 2, 1, -1.3f, -1e-4f, -20.0f, 1}, 100, true},
        {{"qpsk14_pilots_off_low", 2, 1, -1.5f, 1e-4f, 20.0f, 1}, 100, true},
        {{"qpsk14_pilots_off_lower", 2, 1, -2.2f, 1e-4f, 20.0f, 1}, 100, true},
        {{"qpsk14_short_off_low", 3, 0, -1.2f, 1e-4f, 20.0f, 1}, 300, true},
        {{"qpsk14_short_pilots_off", 3, 1, -1.0f, 1e-4f, 20.0f, 1}, 300, false},
        {{"8psk35_pilots", 24, 1, 6.5f, 0.0f, 0.0f, 1}, 100, true},
        {{"8psk35_off", 24, 0, 6.0f, 1e-4f, 20.0f, 1}, 200, true},
        {{"16apsk23_pilots_off", 36, 1, 9.6f, 1e-4f, 20.0f, 1}, 100, true},
        {{"16apsk23_off", 36, 0, 9.6f, 1e-4f, 20.0f, 1}, 200, true},
        {{"32apsk34_off", 48, 0, 13.4f, 1e-4f, 20.0f, 1}, 100, true},
        {{"16apsk23_off_low", 36, 0, 9.2f, 1e-4f, 20.0f, 1}, 200, true},
    };
    for (const Row& row : rows) {
        if (kSlowBuild && row.heavy)
            continue;
        const S2Case& c = row.c;
        SCOPED_TRACE(c.name);
        Link link;
        RunLink(c, row.frames, link, 30);
        if (HasFatalFailure())
            return;
        // No failed frame also means no restart (that needs a hundred in a row).
        EXPECT_GT(link.info.fec.frames, 20);
        EXPECT_EQ(link.info.fec.frames_failed, 0);
        EXPECT_EQ(link.info.locked, 1);
        EXPECT_EQ(link.info.modcod, c.modcod);
        EXPECT_NEAR(link.info.rate_offset, -c.clock_ppm * 1e-6f, 3e-6f);
        ExpectRun(link.received, 100);
    }
}

// Closing ends the input: what was decoded comes out, so every worker count gives the
// same stream to the last packet, also when the recording is cut inside a block.
TEST(Dvbs2Demod, CloseFlushesTheSameStreamForEveryWorkerCount)
{
    const S2Case base{"8psk910", 34, 0, 16.0f, 0.0f, 0.0f, 1};
    int length = 0;
    dvbs2_modcod_info(&length, base.modcod, base.pilots, 0);
    std::vector<std::vector<uint8_t>> reference;
    for (int threads : {1, 4, 12}) {
        SCOPED_TRACE(threads);
        S2Case c = base;
        c.threads = threads;
        Link link;
        RunLink(c, 1150000 / length + 12, link);
        if (HasFatalFailure())
            return;
        link.demod.reset();
        ExpectRun(link.received, 100);
        if (threads == 1)
            reference = link.received.packets;
        else {
            EXPECT_EQ(link.received.packets.size(), reference.size());
            EXPECT_TRUE(link.received.packets == reference);
        }
    }
}

// An application may poll the status from its own thread while another writes, with
// workers running the front end.
TEST(Dvbs2Demod, StatusPolledFromAnotherThreadLeavesTheStreamWhole)
{
    std::vector<uint8_t> x;
    dvbs2_mod_params mp{};
    sigmd_mod_default_params(&dvbs2_modulator, &mp);
    // the symbol output and input this code reads (the defaults give complex samples)
    mp.h.output_format = SIGMD_FMT_SYM4;
    mp.h.shaping = 0;
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.shaping = 1;
    mp.h.opaque = &x;
    mp.h.write_cb = [](void* o, const void* d, int n, const void*) {
        auto* v = static_cast<std::vector<uint8_t>*>(o);
        v->insert(v->end(), static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
    };
    mp.symbol_rate = kSymbolRate;
    mp.modcod = 8;
    {
        ModHandle mod(sigmd_mod_open(&dvbs2_modulator, &mp));
        ASSERT_TRUE(mod);
        ASSERT_TRUE(WritePackets(mod.get(), 40 * 4016 / 188));
    }
    Received received;
    dvbs2_demod_params dp{};
    sigmd_demod_default_params(dvbs2_demodulator, &dp);
    dp.h.sample_rate = 4000000.0f / 3.0f;
    dp.h.threads = 8;
    dp.h.opaque = &received;
    dp.h.write_cb = CollectPacket;
    dp.symbol_rate = kSymbolRate;
    Demod demod(sigmd_demod_open(dvbs2_demodulator, &dp));
    ASSERT_TRUE(demod);
    std::atomic<bool> done{false};
    std::atomic<int> polls{0};
    std::thread poller([&] {
        dvbs2_demod_info info{};
        while (!done) {
            dvbs2_demod_get_info(demod.get(), &info);
            ++polls;
        }
    });
    for (size_t at = 0; at < x.size(); at += 40000)
        sigmd_demod_write(demod.get(), x.data() + at, static_cast<int>(std::min<size_t>(40000, x.size() - at)));
    done = true;
    poller.join();
    EXPECT_GT(polls.load(), 0);
    ExpectRun(received, 50);
    dvbs2_demod_info info{};
    dvbs2_demod_get_info(demod.get(), &info);
    EXPECT_EQ(info.fec.frames_failed, 0);
}

// A hundred uncorrectable frames in a row restart the receiver, also while workers still
// decode later frames: here the payload is scrambled with another code than the receiver
// is told (the headers are not scrambled, so it locks and tracks QPSK as ever). It drops
// its lock at the hundredth, drops the frames still in flight uncounted, keeps its
// statistics over the restart and locks again.
TEST(Dvbs2Demod, UncorrectableFramesRestartWithFramesInFlight)
{
    if (kSlowBuild)
        GTEST_SKIP() << "a few million symbols: too slow under the sanitizers";
    std::vector<uint8_t> x;
    dvbs2_mod_params mp{};
    sigmd_mod_default_params(&dvbs2_modulator, &mp);
    // the symbol output and input this code reads (the defaults give complex samples)
    mp.h.output_format = SIGMD_FMT_SYM4;
    mp.h.shaping = 0;
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.shaping = 1;
    mp.h.opaque = &x;
    mp.h.write_cb = [](void* o, const void* d, int n, const void*) {
        auto* v = static_cast<std::vector<uint8_t>*>(o);
        v->insert(v->end(), static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
    };
    mp.symbol_rate = kSymbolRate;
    mp.modcod = 3;  // QPSK 1/4, short frames of 8190 symbols
    mp.pl_scrambling_code = 5;
    {
        ModHandle mod(sigmd_mod_open(&dvbs2_modulator, &mp));
        ASSERT_TRUE(mod);
        const int data = dvbs2_modcod_bbframe_bytes(nullptr, mp.modcod, 0, 0) - 10;
        ASSERT_TRUE(WritePackets(mod.get(), static_cast<uint32_t>(300 * data / 188)));
    }
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        Received received;
        dvbs2_demod_params dp{};
        sigmd_demod_default_params(dvbs2_demodulator, &dp);
        dp.h.sample_rate = 4000000.0f / 3.0f;
        dp.h.threads = threads;
        dp.h.opaque = &received;
        dp.h.write_cb = CollectPacket;
        dp.symbol_rate = kSymbolRate;
        dp.pl_scrambling_code = 3;
        Demod demod(sigmd_demod_open(dvbs2_demodulator, &dp));
        ASSERT_TRUE(demod);
        int64_t failed_at_drop = -1, last_failed = 0;
        bool locked = false, relocked = false;
        for (size_t at = 0; at < x.size(); at += 80000) {
            sigmd_demod_write(demod.get(), x.data() + at, static_cast<int>(std::min<size_t>(80000, x.size() - at)));
            dvbs2_demod_info info{};
            dvbs2_demod_get_info(demod.get(), &info);
            EXPECT_GE(info.fec.frames_failed, last_failed) << "the statistics survive the restart";
            EXPECT_EQ(info.fec.frames, info.fec.frames_failed);
            last_failed = info.fec.frames_failed;
            if (locked && !info.locked && failed_at_drop < 0)
                failed_at_drop = info.fec.frames_failed;
            relocked = relocked || (failed_at_drop >= 0 && info.locked);
            locked = locked || info.locked;
        }
        // The frames still in flight at the restart go uncounted.
        EXPECT_EQ(failed_at_drop, 100);
        EXPECT_TRUE(relocked);
        EXPECT_GT(last_failed, failed_at_drop);
        EXPECT_EQ(received.packets.size(), 0u);
    }
}

TEST(Dvbs2Demod, HeaderCodesComeBackFromTheirSymbols)
{
    // Every code's reference symbols, turned by an arbitrary phase, decode to the code;
    // without the S2X set no code of 128 or above is reported.
    for (int pls = 0; pls < 256; ++pls) {
        sigmd_cf32 h[90];
        for (int k = 0; k < 26; ++k) {
            const float s = ((0x18D2E82 >> (25 - k)) & 1) ? -0.70710677f : 0.70710677f;
            h[k] = k & 1 ? sigmd_cf32{-s, s} : sigmd_cf32{s, s};
        }
        pls_reference(h + 26, pls);
        const float c = std::cos(0.7f), s = std::sin(0.7f);
        for (sigmd_cf32& v : h)
            v = {3 * (v.re * c - v.im * s), 3 * (v.re * s + v.im * c)};
        ASSERT_EQ(pls_decode(h, 1), pls);
        ASSERT_LT(pls_decode(h, 0), 128) << pls;
    }
    int metric = -1;
    const int16_t zeros[32] = {};
    EXPECT_EQ(fwht32_decode(&metric, zeros), 0);
    EXPECT_EQ(metric, 0);
}

TEST(Dvbs2Demod, FrameGeometryOfHeaderCodes)
{
    struct Case {
        int pls, length, row, pilots, payload;
    };
    const Case cases[] = {
        {0, 3330, 0, 0, 0},        {3, 3330, 0, 0, 0},        {8, 32490, 4, 0, 32400},
        {9, 33282, 4, 1, 32400},   {10, 8190, 5, 0, 8100},    {46, -1, -1, 0, 0},  // short 9/10: no such row
        {132, 32490, 58, 0, 32400}, {129, 0, -1, 1, 0},
    };
    for (const Case& c : cases) {
        int row = 7, pilots = 7, payload = 7;
        const int length = plframe_geometry(c.pls, &row, &pilots, &payload);
        // Code 129 has 180 bits per slot: 360 slots, with pilots.
        EXPECT_EQ(length, c.pls == 129 ? 90 + 32400 + 36 * 22 : c.length) << c.pls;
        EXPECT_EQ(row, c.row) << c.pls;
        if (c.pls != 129 && c.length > 0) {
            EXPECT_EQ(pilots, c.pilots) << c.pls;
            EXPECT_EQ(payload, c.payload) << c.pls;
        }
    }
}

TEST(Dvbs2Demod, OpenRefusesOutputModeOne)
{
    dvbs2_demod_params p{};
    sigmd_demod_default_params(dvbs2_demodulator, &p);
    EXPECT_EQ(p.h.sample_rate, 36666668.0f);
    EXPECT_EQ(p.ldpc_max_iterations, 10);
    p.output_mode = 1;
    EXPECT_EQ(sigmd_demod_open(dvbs2_demodulator, &p), nullptr);
    p.output_mode = 0;
    p.h.sample_format = 3;
    EXPECT_EQ(sigmd_demod_open(dvbs2_demodulator, &p), nullptr);
}

// The receivers take 1 to 250 samples a symbol; anything else (NaN too) is refused at open.
TEST(Dvbs2Demod, OpenRefusesSampleRatesOutsideOneTo250PerSymbol)
{
    const struct {
        float sample_rate;
        bool opens;
    } cases[] = {{1e6f, true}, {250e6f, true}, {999000.0f, false}, {251e6f, false}, {NAN, false}, {-2e6f, false}};
    for (const auto& c : cases) {
        dvbs2_demod_params p{};
        sigmd_demod_default_params(dvbs2_demodulator, &p);
        p.symbol_rate = 1000000;
        p.h.sample_rate = c.sample_rate;
        sigmd_demod_instance* d = sigmd_demod_open(dvbs2_demodulator, &p);
        EXPECT_EQ(d != nullptr, c.opens) << c.sample_rate;
        if (d)
            sigmd_demod_close(d);
    }
}

namespace {

// Es/N0: the quasi-error-free figure of EN 302 307-1 plus the margin of each case.
const S2Case kDvbs2LinkCases[] = {S2Case{"qpsk12_off_clk", 8, 0, 2.0f, 1e-3f, 20.0f, 1},
    S2Case{"qpsk12_inverted", 8, 1, 4.0f, 0.0f, 0.0f, 1, 1},
    S2Case{"qpsk14_short_pilots_off_clk", 3, 1, -1.35f, 1e-3f, 20.0f, 1},
    S2Case{"8psk35_pilots", 24, 1, 6.5f, 0.0f, 0.0f, 1},
    S2Case{"8psk910_threads4", 34, 0, 11.98f, 0.0f, 0.0f, 4},
    S2Case{"8psk35_pilots_echo", 24, 1, 6.5f, 0.0f, 0.0f, 2, 0, -15.0f},
    S2Case{"8psk910_echo", 34, 0, 11.98f, 0.0f, 0.0f, 2, 0, -15.0f},
    S2Case{"16apsk34_off", 38, 0, 11.7f, 1e-3f, 0.0f, 1},
    S2Case{"16apsk89_short_pilots_off", 45, 1, 14.4f, 1e-3f, 0.0f, 1},
    S2Case{"32apsk45_pilots_clk", 50, 1, 15.6f, 0.0f, 20.0f, 2},
    S2Case{"32apsk910", 56, 0, 25.0f, 0.0f, 0.0f, 1},
    S2Case{"s2x_8apsk_pilots", 61, 1, 30.0f, 0.0f, 0.0f, 1},
    S2Case{"s2x_64apsk_pilots", 87, 1, 30.0f, 0.0f, 0.0f, 1},
    S2Case{"s2x_128apsk_pilots", 92, 1, 30.0f, 0.0f, 0.0f, 1},
    S2Case{"s2x_256apsk_pilots", 94, 1, 30.0f, 0.0f, 0.0f, 1}};

std::string Dvbs2LinkName(const ::testing::TestParamInfo<S2Case>& info) { return std::string(info.param.name); }

} // namespace

INSTANTIATE_TEST_SUITE_P(Channels, Dvbs2LoopbackTest, ::testing::ValuesIn(kDvbs2LinkCases), Dvbs2LinkName);
INSTANTIATE_TEST_SUITE_P(Channels, Dvbs2PlainLoopbackTest, ::testing::ValuesIn(kDvbs2LinkCases), Dvbs2LinkName);

namespace {

struct RawRecords {
    std::vector<std::vector<uint8_t>> records;
    std::vector<int> errors;
};

void CollectRaw(void* opaque, int, const uint8_t* data, int length, int error, const time_stamp* meta)
{
    auto* r = static_cast<RawRecords*>(opaque);
    r->records.emplace_back(data, data + length);
    r->errors.push_back(error);
    EXPECT_TRUE(meta && meta->units > 0);
}

} // namespace

TEST(Dvbs2Demod, RawRecordsCarryTheBaseBandFrames)
{
    dvbs2_mod_params mp{};
    sigmd_mod_default_params(&dvbs2_modulator, &mp);
    // the symbol output and input this code reads (the defaults give complex samples)
    mp.h.output_format = SIGMD_FMT_SYM4;
    mp.h.shaping = 0;
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.shaping = 1;
    mp.symbol_rate = kSymbolRate;
    mp.modcod = 8;
    frac64 rate{};
    ASSERT_EQ(sigmd_mod_get_sample_rate(&dvbs2_modulator, &rate, &mp), 0);
    RawRecords raw;
    dvbs2_demod_params dp{};
    sigmd_demod_default_params(dvbs2_demodulator, &dp);
    dp.h.sample_rate = float(double(rate.num) / double(rate.den));
    dp.h.opaque = &raw;
    dp.h.write_cb = CollectRaw;
    dp.symbol_rate = kSymbolRate;
    dp.output_mode = 2;
    Demod demod(sigmd_demod_open(dvbs2_demodulator, &dp));
    ASSERT_TRUE(demod);
    mp.h.opaque = demod.get();
    mp.h.write_cb = ToDemod;
    ModHandle mod(sigmd_mod_open(&dvbs2_modulator, &mp));
    ASSERT_TRUE(mod);
    ASSERT_TRUE(WritePackets(mod.get(), 60 * 4016 / 188));
    ASSERT_GT(raw.records.size(), 10u);
    dvbs2_demod_info info{};
    dvbs2_demod_get_info(demod.get(), &info);
    EXPECT_EQ(info.ts_stats.header_crc_errors[0], 0u);
    EXPECT_EQ(info.ts_stats.mode, 0);  // no TS decoder: zeros
    for (size_t i = 0; i < raw.records.size(); ++i) {
        const auto& r = raw.records[i];
        ASSERT_EQ(r.size(), 4u + 4026u);
        EXPECT_EQ(r[0], 0xB8);
        EXPECT_EQ(r[1], 8 * 4);  // row 8 without pilots: the PLS code twice
        EXPECT_GT(r[2], 200);    // PL quality of a clean channel
        EXPECT_EQ(r[3], uint8_t(i));
        EXPECT_EQ(r[4], 0xF2);   // MATYPE-1: TS, single stream, CCM, roll-off 0.20
        EXPECT_EQ(raw.errors[i], 0);
    }
}

// The vector soft-value conversion gives the portable loop's values: rounding ties,
// saturation at both ends, NaN and infinities, over lengths that end inside and at
// the end of a 16-value step.
TEST(Dvbs2Demod, SoftValuesMatchThePortableLoop)
{
    std::vector<float> v;
    for (int i = 0; i < 200; ++i)
        v.push_back(0.5f * float(i - 100) + (i % 3 == 0 ? 0.0f : 0.013f * float(i % 7)));
    v.insert(v.end(), {127.5f, 128.0f, -128.5f, -129.0f, 1e30f, -1e30f, std::nanf(""), INFINITY, -INFINITY,
                       2.5f, -2.5f, 3.5f, -0.5f, 0.5f, 1e-30f, -0.0f});
    for (float scale : {1.0f, 0.37f, 40.0f}) {
        for (int n : {0, 1, 15, 16, 17, 31, 33, static_cast<int>(v.size())}) {
            SCOPED_TRACE(::testing::Message() << "scale " << scale << " length " << n);
            std::vector<int8_t> fast(size_t(n) + 1, 99), portable(size_t(n) + 1, 99);
            dvbs2_soft_values(fast.data(), v.data() + v.size() - size_t(n), scale, n);
            dvbs2_soft_values_portable(portable.data(), v.data() + v.size() - size_t(n), scale, n);
            EXPECT_EQ(fast, portable);
            EXPECT_EQ(fast[size_t(n)], 99) << "wrote past the end";
        }
    }
    // The portable loop itself: ties to even, saturation, NaN to 0.
    const float special[6] = {2.5f, -2.5f, 300.0f, -300.0f, std::nanf(""), 126.6f};
    int8_t out[6];
    dvbs2_soft_values_portable(out, special, 1.0f, 6);
    EXPECT_EQ(std::vector<int>(out, out + 6), (std::vector<int>{2, -2, 127, -128, 0, 127}));
}

// Label metrics: the SSE2 and AVX2 steps against the portable loop, bit for bit, for
// every label count, with blocks that end in a partial step and symbols past the count.
TEST(Dvbs2Demod, LabelMetricsMatchThePortableLoop)
{
    std::vector<sigmd_cf32> points(256), symbols(300);
    for (int l = 0; l < 256; ++l)
        points[size_t(l)] = {0.9f * std::cos(2.39996f * float(l)) * std::sqrt(float(l + 1) / 256),
                             0.9f * std::sin(2.39996f * float(l)) * std::sqrt(float(l + 1) / 256)};
    for (size_t i = 0; i < symbols.size(); ++i)
        symbols[i] = {std::sin(0.731f * float(i)) * 1.3f, std::cos(1.37f * float(i)) * 1.1f};
    symbols[5] = points[3];  // a distance of zero
    symbols[9] = {40.0f, -25.0f};
    struct Case {
        int count, k0, m;
    };
    const Case cases[] = {{300, 0, 256}, {300, 40, 255}, {300, 0, 7}, {300, 296, 4},
                          {45, 40, 9},   {10, 20, 6},    {3, 0, 1}};
    const kvtest::CpuFlagsGuard guard;
    for (const uint32_t flags : {uint32_t(SIGMD_CPU_SET_SSE2), uint32_t(SIGMD_CPU_SET_AVX2)}) {
        if (!guard.Pin(flags))
            continue;
        for (int bits = 2; bits <= 8; ++bits) {
            for (const Case& c : cases) {
                SCOPED_TRACE(::testing::Message() << "flags " << flags << ", " << bits << " bits, count " << c.count
                                                  << " from " << c.k0 << " m " << c.m);
                float fast[8][DVBS2_METRIC_BLOCK], portable[8][DVBS2_METRIC_BLOCK];
                std::memset(fast, 0x55, sizeof fast);
                std::memset(portable, 0x55, sizeof portable);
                dvbs2_label_metrics(fast, points.data(), bits, symbols.data(), c.count, c.k0, c.m);
                dvbs2_label_metrics_portable(portable, points.data(), bits, symbols.data(), c.count, c.k0, c.m);
                EXPECT_EQ(std::memcmp(fast, portable, sizeof fast), 0);
                // A symbol on a point: the metric of each bit is the distance to the nearest
                // point with the other bit value, so it has the label's sign.
                if (c.k0 == 0 && c.count > 5 && c.m > 5) {
                    for (int b = 0; b < bits; ++b)
                        EXPECT_EQ(portable[b][5] > 0, ((3 >> (bits - 1 - b)) & 1) == 0) << b;
                }
            }
        }
    }
}

// The AVX2 demapper on every constellation the receiver carries, against the portable
// loop, bit for bit: random symbols out to twice the outer ring, on the points, and
// huge, infinite and NaN parts (those give the portable loop's metrics of 0 or the
// 1e30 bounds).
TEST(Dvbs2Demod, AvxLabelMetricsOnEveryConstellation)
{
    if (!kvtest::HasCpu(SIGMD_CPU_AVX2))
        GTEST_SKIP() << "needs AVX2";
    std::vector<sigmd_cf32> table(DVBS2X_CONSTELLATION_POINTS);
    int offsets[7];
    dvbs2x_build_constellations(table.data(), offsets, 0);
    std::mt19937 rng(105);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    for (int type = 0; type < 7; ++type) {
        const int bits = type + 2, n = 1 << bits;
        for (int v = 0; v < dvbs2x_type_variants[type]; ++v) {
            SCOPED_TRACE(::testing::Message() << "type " << type << " variant " << v);
            const sigmd_cf32* points = &table[size_t(offsets[type] + v * n)];
            std::vector<sigmd_cf32> symbols(DVBS2_METRIC_BLOCK + 40);
            for (sigmd_cf32& z : symbols)
                z = {u(rng), u(rng)};
            for (int i = 0; i < 32; ++i)
                symbols[size_t(7 * i)] = points[(i * 37) % n];
            const sigmd_cf32 odd[] = {{inf, 0.5f}, {-inf, -inf}, {0.25f, nan}, {nan, nan}, {3e19f, -3e19f},
                                      {-1e30f, 2.0f}, {0.0f, 0.0f}, {-0.0f, 1e-30f}};
            for (size_t i = 0; i < std::size(odd); ++i)
                symbols[100 + 3 * i] = odd[i];
            for (const int count : {int(symbols.size()), 203}) {
                float fast[8][DVBS2_METRIC_BLOCK], portable[8][DVBS2_METRIC_BLOCK];
                std::memset(fast, 0x55, sizeof fast);
                std::memset(portable, 0x55, sizeof portable);
                dvbs2_label_metrics_avx2(fast, points, bits, symbols.data(), count, 11, DVBS2_METRIC_BLOCK);
                dvbs2_label_metrics_portable(portable, points, bits, symbols.data(), count, 11, DVBS2_METRIC_BLOCK);
                EXPECT_EQ(std::memcmp(fast, portable, sizeof fast), 0) << "count " << count;
            }
        }
    }
}

namespace {

// Bit for bit, except that any NaN equals any other: which operand's NaN an addition
// keeps depends on the order the compiler gives the operands.
bool SameFloats(const float* a, const float* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (std::memcmp(a + i, b + i, sizeof(float)) != 0 && !(std::isnan(a[i]) && std::isnan(b[i])))
            return false;
    return true;
}

} // namespace

// The tracking pass's eight-lane group against the portable per-symbol code, bit for
// bit: every decision kind and given decisions, descrambling in none, some and all
// lanes, every group size, and symbols on the decision boundaries, on table-cell ties,
// beyond the table, zero, infinite and NaN.
TEST(Dvbs2Demod, TrackingGroupsMatchThePortableCode)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the eight-lane group needs AVX2";
    std::vector<float> yr, yi;
    for (int i = 0; i < 160; ++i) {
        const float m = 0.2f + 0.9f * float(i % 11) / 10;
        yr.push_back(m * std::cos(0.913f * float(i)));
        yi.push_back(m * std::sin(0.913f * float(i)));
    }
    const float edge = 0.6f;
    const float special[][2] = {
        {edge, 0.41421357f * edge}, {-edge, 2.4142137f * edge}, {0.41421357f * edge, -edge}, {0.0f, -0.0f},
        {-0.0f, 0.5f},              {2.5f / 31, 0.5f / 31},     {-7.5f / 31, 30.5f / 31},    {1e30f, -3.0f},
        {INFINITY, 0.1f},           {0.2f, -INFINITY},          {std::nanf(""), 0.3f},       {-0.4f, std::nanf("")},
        {1e-30f, -1e-30f},          {40.0f, 0.5f},              {0.7f, -0.7f},               {-0.5f, -0.5f}};
    for (const auto& v : special) {
        yr.push_back(v[0]);
        yi.push_back(v[1]);
    }
    std::vector<float> desc_re, desc_im;
    for (int i = 0; i < 40; ++i) {
        static const float kUnit[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        desc_re.push_back(kUnit[(i * 7) % 4][0]);
        desc_im.push_back(kUnit[(i * 7) % 4][1]);
    }
    std::vector<sigmd_cf32> reference(48), table(32 * 32);
    for (size_t i = 0; i < reference.size(); ++i)
        reference[i] = {std::cos(2.1f * float(i)), std::sin(2.1f * float(i))};
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = {std::fabs(std::sin(0.37f * float(i))), std::fabs(std::cos(0.61f * float(i)))};
    const sigmd_cf32 ncos[] = {{1, 0}, {0.8f, -0.6f}, {-0.2794155f, 0.9601703f}};
    for (int decision : {int(DVBS2_DECIDE_GRID), int(DVBS2_DECIDE_8PSK), int(DVBS2_DECIDE_TABLE), -1}) {
        for (int desc : {0, 3, 8}) {
            for (int g = 1; g <= 8; ++g) {
                SCOPED_TRACE(::testing::Message() << "decision " << decision << " descrambled " << desc << " size "
                                                  << g);
                float fast_sum = 0.3f, portable_sum = 0.3f;
                for (size_t k = 0; k + 8 <= yr.size(); k += 5) {
                    dvbs2_dd_group a{};
                    a.yr = yr.data() + k;
                    a.yi = yi.data() + k;
                    a.nco = ncos[k % 3];
                    a.desc_lanes = desc < g ? desc : g;
                    a.desc_re = desc_re.data() + k % 32;
                    a.desc_im = desc_im.data() + k % 32;
                    a.reference = decision < 0 ? reference.data() + k % 40 : nullptr;
                    a.decision = decision;
                    a.table = table.data();
                    a.table_scale = 31.0f;
                    a.mu = 1.25e-5f;
                    sigmd_cf32 fast_out[9], portable_out[9];
                    float fast_e[16], portable_e[16];
                    std::memset(fast_out, 0x55, sizeof fast_out);
                    std::memset(portable_out, 0x55, sizeof portable_out);
                    std::memset(fast_e, 0x55, sizeof fast_e);
                    std::memset(portable_e, 0x55, sizeof portable_e);
                    const float fast = dvbs2_dd_group_avx2(&a, g, fast_out, fast_e, fast_e + 8, &fast_sum);
                    const float portable =
                        dvbs2_dd_group_portable(&a, g, portable_out, portable_e, portable_e + 8, &portable_sum);
                    ASSERT_TRUE(SameFloats(&fast, &portable, 1)) << "phase at " << k;
                    ASSERT_TRUE(SameFloats(&fast_sum, &portable_sum, 1)) << "energy at " << k;
                    ASSERT_TRUE(SameFloats(&fast_out[0].re, &portable_out[0].re, 18)) << "symbols at " << k;
                    ASSERT_TRUE(SameFloats(fast_e, portable_e, size_t(g))) << "errors at " << k;
                    ASSERT_TRUE(SameFloats(fast_e + 8, portable_e + 8, size_t(g))) << "errors at " << k;
                }
            }
        }
    }
    // The portable decisions themselves, on turned symbols: the grid and the 8PSK
    // sectors on each side of 22.5 degrees.
    const float r = std::sqrt(0.5f);
    struct Decided {
        int decision;
        sigmd_cf32 y, want;
    };
    const Decided decided[] = {{DVBS2_DECIDE_GRID, {0.1f, -2.0f}, {r, -r}},
                               {DVBS2_DECIDE_8PSK, {-0.9f, 0.3f}, {-1, 0}},
                               {DVBS2_DECIDE_8PSK, {-0.9f, 0.4f}, {-r, r}},
                               {DVBS2_DECIDE_8PSK, {0.3f, -0.9f}, {0, -1}}};
    for (const Decided& c : decided) {
        dvbs2_dd_group a{};
        a.yr = &c.y.re;
        a.yi = &c.y.im;
        a.nco = {1, 0};
        a.decision = c.decision;
        a.mu = 1;
        sigmd_cf32 z;
        float e[2], sum = 0;
        dvbs2_dd_group_portable(&a, 1, &z, e, e + 1, &sum);
        EXPECT_FLOAT_EQ(e[0], c.want.re - c.y.re) << c.y.re << " " << c.y.im;
        EXPECT_FLOAT_EQ(e[1], c.want.im - c.y.im) << c.y.re << " " << c.y.im;
    }
}

// The decision-directed pass with a group's values in registers against the same AVX2
// kernels run one after the other, bit for bit over three passes in a row: every
// equaliser length, segment lengths of whole and partial groups, given decisions, each
// decision kind, descrambling that starts at the pass and that ends inside a group.
TEST(Dvbs2Demod, DecisionPassMatchesItsKernelsInTurn)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the pass needs AVX2";
    float plane[4][PSK_PLANE];
    for (int i = 0; i < PSK_PLANE; ++i) {
        // 8PSK-like points with a little noise and a slow turn, pairs of samples a symbol.
        const float a = 0.785398f * float((i * 5) % 8) + 0.01f * float(i), m = 0.9f + 0.05f * std::sin(1.7f * float(i));
        plane[0][i] = m * std::cos(a);
        plane[1][i] = m * std::sin(a);
        plane[2][i] = 0.6f * m * std::cos(a + 0.3f);
        plane[3][i] = 0.6f * m * std::sin(a + 0.3f);
    }
    std::vector<sigmd_cf32> nco(PSK_NCO_SIZE), reference(128), table(32 * 32);
    psk_nco_table(nco.data());
    for (size_t i = 0; i < reference.size(); ++i)
        reference[i] = {std::cos(0.785398f * float(i % 8)), std::sin(0.785398f * float(i % 8))};
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = {std::fabs(std::sin(0.37f * float(i))), std::fabs(std::cos(0.61f * float(i)))};
    std::vector<float> desc_re(400), desc_im(400);
    for (size_t i = 0; i < desc_re.size(); ++i) {
        desc_re[i] = i % 4 == 0 ? 1.0f : i % 4 == 2 ? -1.0f : 0.0f;
        desc_im[i] = i % 4 == 1 ? 1.0f : i % 4 == 3 ? -1.0f : 0.0f;
    }
    const struct {
        int n;
        bool given;  // reference decisions
        int decision;
        int payload, desc_count;
    } cases[] = {
        {26, true, DVBS2_DECIDE_GRID, -1, 400},   {64, false, DVBS2_DECIDE_GRID, -1, 400},
        {36, true, DVBS2_DECIDE_GRID, 100, 400},  {128, false, DVBS2_DECIDE_8PSK, 0, 400},
        {128, false, DVBS2_DECIDE_TABLE, 37, 400}, {128, false, DVBS2_DECIDE_8PSK, 40, 100},
        {16, false, DVBS2_DECIDE_GRID, 3, 400},   {5, false, DVBS2_DECIDE_8PSK, 0, 400},
        {100, false, DVBS2_DECIDE_TABLE, 390, 400},
    };
    for (int taps : {16, 32, 48, 64}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "taps " << taps << " symbols " << c.n << " decision " << c.decision
                                            << " payload " << c.payload << " of " << c.desc_count);
            float w[2][2][64];
            for (int t = 0; t < 64; ++t)
                for (auto& v : w) {
                    v[0][t] = (t == 3 * taps / 4 ? 1.0f : 0.0f) + 0.02f * std::cos(0.11f * float(t));
                    v[1][t] = 0.02f * std::sin(0.07f * float(t));
                }
            dvbs2_dd_loop loops[2];
            for (int v = 0; v < 2; ++v) {
                dvbs2_dd_loop& l = loops[v];
                l = {};
                l.w_re = w[v][0];
                l.w_im = w[v][1];
                l.taps = taps;
                for (int p = 0; p < 4; ++p)
                    l.plane[p] = plane[p];
                l.nco = nco.data();
                l.theta = 0x12345678u;
                l.freq = -4000000;
                l.kp = 854456.5625f;
                l.ki = 85.44566f;
                l.leak = 0.99999922f;
                l.desc_re = desc_re.data();
                l.desc_im = desc_im.data();
                l.payload = c.payload;
                l.desc_count = c.desc_count;
                l.reference = c.given ? reference.data() : nullptr;
                l.decision = c.decision;
                l.table = table.data();
                l.table_scale = 31.0f / 1.1f;
                l.mu = 1.25e-5f;
            }
            for (int pass = 0; pass < 3; ++pass) {
                sigmd_cf32 out[2][128];
                std::memset(out, 0x55, sizeof out);
                const float fast = dvbs2_dd_pass_avx2(&loops[0], out[0], c.n);
                const float steps = dvbs2_dd_pass_steps(&loops[1], out[1], c.n, sigmd_detail::psk_ffe_avx2,
                                                        dvbs2_dd_group_avx2, sigmd_detail::psk_adapt_avx2);
                ASSERT_TRUE(SameFloats(&fast, &steps, 1)) << "pass " << pass;
                ASSERT_EQ(std::memcmp(out[0], out[1], sizeof out[0]), 0) << "pass " << pass;
                ASSERT_EQ(std::memcmp(w[0], w[1], sizeof w[0]), 0) << "pass " << pass;
                ASSERT_EQ(loops[0].theta, loops[1].theta) << "pass " << pass;
                ASSERT_EQ(loops[0].freq, loops[1].freq) << "pass " << pass;
            }
            // The loop moved: the comparison above was over changing state.
            EXPECT_NE(loops[0].theta, 0x12345678u);
        }
    }
}

// The blind pass in eight lanes against its steps with the same AVX2 kernels, bit for
// bit over three passes in a row: every equaliser length, whole and partial groups,
// without and with carrier acquisition at thresholds that take all, some and none of
// the symbols, and a stretch of silence (outputs of exactly zero, whose angle is 0).
TEST(Dvbs2Demod, BlindPassMatchesItsKernelsInTurn)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the pass needs AVX2";
    float plane[4][PSK_PLANE];
    for (int i = 0; i < PSK_PLANE; ++i) {
        // 16APSK-like rings turning slowly; silence from 60 to 109.
        const float a = 0.5235988f * float((i * 7) % 12) + 0.02f * float(i), m = i % 3 ? 1.1f : 0.45f;
        const float on = i >= 60 && i < 110 ? 0.0f : 1.0f;
        plane[0][i] = on * 0.5f * m * std::cos(a - 0.2f);
        plane[1][i] = on * 0.5f * m * std::sin(a - 0.2f);
        plane[2][i] = on * m * std::cos(a);
        plane[3][i] = on * m * std::sin(a);
    }
    // Samples on the diagonals, which a plain unit tap and an unturned NCO leave there:
    // the angle's two branches meet at |re| = |im|.
    float diagonal[4][PSK_PLANE] = {};
    for (int i = 0; i < PSK_PLANE; ++i)
        diagonal[2][i] = diagonal[3][i] = (i % 2 ? -0.8f : 0.8f) * (i % 3 ? 1.0f : -1.0f);
    std::vector<sigmd_cf32> nco(PSK_NCO_SIZE);
    psk_nco_table(nco.data());
    const float pi = static_cast<float>(M_PI);
    const struct {
        int n;
        int acquire;
        float threshold, offset, sector;
        bool on_diagonals;
    } cases[] = {
        {26, 0, 0.9f, pi / 4, pi / 2, false},   {64, 0, 0.9f, pi / 4, pi / 2, false},
        {36, 1, 0.9f, pi / 4, pi / 2, false},   {128, 1, 0.0f, pi / 12, pi / 6, false},
        {128, 1, 0.8f, 0.0f, pi / 8, false},    {128, 1, 1e9f, pi / 12, pi / 6, false},
        {64, 1, 0.3f, 0.0f, 2 * pi / 16, false}, {5, 1, 0.0f, pi / 4, pi / 2, false},
        {16, 1, 0.0f, 0.0f, pi / 8, true},
    };
    for (int taps : {16, 32, 48, 64}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "taps " << taps << " symbols " << c.n << " acquire " << c.acquire
                                            << " threshold " << c.threshold);
            const float spread = c.on_diagonals ? 0.0f : 0.03f;
            float w[2][2][64];
            for (int t = 0; t < 64; ++t)
                for (auto& v : w) {
                    v[0][t] = (t == 3 * taps / 4 ? 1.0f : 0.0f) + spread * std::cos(0.13f * float(t));
                    v[1][t] = spread * std::sin(0.05f * float(t));
                }
            dvbs2_blind_loop loops[2];
            for (int v = 0; v < 2; ++v) {
                dvbs2_blind_loop& l = loops[v];
                l = {};
                l.w_re = w[v][0];
                l.w_im = w[v][1];
                l.taps = taps;
                for (int p = 0; p < 4; ++p)
                    l.plane[p] = c.on_diagonals ? diagonal[p] : plane[p];
                l.nco = nco.data();
                l.theta = c.on_diagonals ? 0 : 0x9abcdef0u;
                l.freq = c.on_diagonals ? 0 : 3000000;
                l.acquire = c.acquire;
                l.radius = 1.252295f;
                l.threshold = c.threshold;
                l.offset = c.offset;
                l.sector = c.sector;
                l.kp = 25633698.0f;
                l.ki = 25633.697f;
                l.mu = 1.25e-5f;
            }
            for (int pass = 0; pass < 3; ++pass) {
                sigmd_cf32 out[2][128];
                std::memset(out, 0x55, sizeof out);
                dvbs2_blind_pass_avx2(&loops[0], out[0], c.n);
                dvbs2_blind_pass_steps(&loops[1], out[1], c.n, sigmd_detail::psk_ffe_avx2,
                                       sigmd_detail::psk_adapt_avx2);
                ASSERT_EQ(std::memcmp(out[0], out[1], sizeof out[0]), 0) << "pass " << pass;
                ASSERT_EQ(std::memcmp(w[0], w[1], sizeof w[0]), 0) << "pass " << pass;
                ASSERT_EQ(loops[0].theta, loops[1].theta) << "pass " << pass;
                ASSERT_EQ(loops[0].freq, loops[1].freq) << "pass " << pass;
            }
            // Acquisition over full groups with strong symbols moved the frequency.
            if (c.acquire && c.n >= 8 && c.threshold < 1) {
                EXPECT_NE(loops[0].freq, c.on_diagonals ? 0 : 3000000);
            }
        }
    }
}

// The vector intake gives the loop's samples: a sample with a non-finite part is zero,
// conjugation after, over lengths ending inside and at the end of a four-sample step.
TEST(Dvbs2Demod, IntakeMatchesThePortableLoop)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the vector intake needs AVX2";
    std::vector<sigmd_cf32> x;
    for (int i = 0; i < 23; ++i)
        x.push_back({0.25f * float(i) - 2, -0.5f * float(i % 5)});
    x[2].re = INFINITY;
    x[5].im = -INFINITY;
    x[6].re = std::nanf("");
    x[11].im = std::nanf("");
    x[12] = {1e38f, -1e-40f};
    x[17] = {-0.0f, 0.0f};
    for (int invert : {0, 1}) {
        for (int n : {0, 1, 3, 4, 5, 8, 13, 23}) {
            SCOPED_TRACE(::testing::Message() << "invert " << invert << " length " << n);
            std::vector<sigmd_cf32> fast(x), portable(x);
            dvbs2_intake_avx2(fast.data(), n, invert);
            dvbs2_intake_portable(portable.data(), n, invert);
            EXPECT_EQ(std::memcmp(fast.data(), portable.data(), sizeof(sigmd_cf32) * x.size()), 0);
            if (n > 6) {
                EXPECT_EQ(portable[6].re, 0.0f);
                EXPECT_EQ(portable[5].re, 0.0f);
                EXPECT_EQ(std::signbit(portable[5].im), invert == 1);
                EXPECT_EQ(portable[1].im, invert ? 0.5f : -0.5f);
            }
        }
    }
}
