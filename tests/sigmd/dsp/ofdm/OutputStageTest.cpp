/*
 * Drives the output stage through its C interface and compares what its callback delivers with
 * values worked out independently here. Each signal test builds a Sink, turns it into a
 * configuration with Config, opens a stage owned by StagePtr, sets paths or impairments, feeds
 * samples with WriteOne or WriteMany, and then reads the vectors the callback filled. The stage
 * holds the Sink's address, so the Sink is declared first and outlives it. Deterministic effects
 * are checked sample by sample, noise and fading by long averages from fixed seeds, and the vector
 * kernels bit for bit against the plain ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "support/OfdmTestUtil.h"
#include "core/owned.h"
#include "core/sigmd_format.h"
#include "dsp/iftobb.h"

using namespace ofdm_test;

namespace {

using StagePtr = sigmd::COwned<output_stage, &output_stage_end>;

// Collects every delivered signal: receivers first, then (raw) links and class outputs.
struct Sink {
    // Must equal the number of pointers the stage passes when array is set, because On indexes the
    // pointer list up to this count.
    int signals = 1;
    // Config copies this into the stage configuration, so a test has to set it before calling
    // Config; On uses it again to turn byte lengths into samples.
    int format = SIGMD_FMT_CF32;
    // True when the stage delivers a list of pointers, one per signal, instead of a single sample
    // pointer. The tests set it for two receivers or raw outputs.
    bool array = false;
    std::vector<std::vector<sigmd_cf32>> got;
    std::vector<std::vector<int16_t>> got16;
    std::vector<int> lengths;

    // The length is in bytes of the receiver format, so a length of 16 means 4 samples in CS16 and
    // 2 in CF32, and the same count is applied to the other signals. Data is appended, so a test
    // sees one continuous stream however the stage cuts its deliveries.
    static void On(void* opaque, const void* data, int length, const void* timing)
    {
        auto* s = static_cast<Sink*>(opaque);
        EXPECT_EQ(timing, nullptr);
        s->lengths.push_back(length);
        const int per = s->format == SIGMD_FMT_CS16 ? 4 : 8;
        const int count = length / per;
        // Sizing on each call lets a test clear got between two runs on the same stage: the next
        // delivery rebuilds the outer vector and leaves existing contents alone otherwise.
        s->got.resize(s->signals);
        s->got16.resize(s->signals);
        for (int i = 0; i < s->signals; ++i) {
            const void* p = s->array ? static_cast<const void* const*>(data)[i] : data;
            // raw links and class outputs stay complex float
            if (s->format == SIGMD_FMT_CS16 && i == 0) {
                auto* q = static_cast<const int16_t*>(p);
                s->got16[i].insert(s->got16[i].end(), q, q + 2 * count);
            } else {
                auto* q = static_cast<const sigmd_cf32*>(p);
                s->got[i].insert(s->got[i].end(), q, q + count);
            }
        }
    }
};

// The stage gets the Sink as its opaque pointer, so the Sink must stay at the same address while
// the stage lives. Two class outputs with tx 1 give two receivers with a link each; the same two
// with tx 2 share one receiver, which then has two links.
output_stage_config Config(Sink* sink, int n_out = 1, int tx = 1, int rx = 1, int raw = 0, float level = 1.0f,
                           uint32_t seed = 1234)
{
    return {SIGMD_FMT_CF32, sink->format, level, sink, Sink::On, n_out, tx, rx, raw, seed};
}

// Writes one class output (N = 1) in chunks of the given sizes, cycled.
void WriteOne(output_stage* s, const std::vector<sigmd_cf32>& x, std::vector<int> chunks)
{
    size_t pos = 0;
    for (size_t c = 0; pos < x.size(); ++c) {
        const int k = static_cast<int>(std::min<size_t>(chunks[c % chunks.size()], x.size() - pos));
        // The stage takes its length in bytes, and a complex float sample has 8.
        output_stage_write(s, x.data() + pos, k * 8, nullptr);
        pos += k;
    }
}

// Writes several class outputs together.
void WriteMany(output_stage* s, const std::vector<std::vector<sigmd_cf32>>& x, int chunk)
{
    for (size_t pos = 0; pos < x[0].size(); pos += chunk) {
        const int k = static_cast<int>(std::min<size_t>(chunk, x[0].size() - pos));
        std::vector<const sigmd_cf32*> ptrs;
        for (const auto& v : x)
            ptrs.push_back(v.data() + pos);
        output_stage_write(s, ptrs.data(), k * 8, nullptr);
    }
}

// e^(j (2 pi n f + phase)) as the stage's 32-bit phase accumulator sees f.
cd Oscillator(float f, size_t n, double phase = 0.0)
{
    // Going through a signed 64-bit integer lets a negative frequency wrap modulo 2^32 instead of
    // being an out-of-range conversion: -0.25 becomes 3 x 2^30, three quarters of a turn forward,
    // which is the same rotation.
    const auto inc = static_cast<uint32_t>(static_cast<int64_t>(std::llrint(static_cast<double>(f) * 4294967296.0)));
    // Unsigned overflow drops whole turns and keeps the fraction exact for large n. With f = 0.25
    // and n = 5 the product 5 x 2^30 wraps to 2^30, a quarter turn.
    const uint32_t acc = static_cast<uint32_t>(n) * inc;
    return std::polar(1.0, 2 * M_PI * (acc / 4294967296.0) + phase);
}

}  // namespace

TEST(OutputStageTest, RefusesConfigurationsItCannotRun)
{
    Sink sink;
    // The rows cover a refused input format, a refused output format, a zero for each of the three
    // counts, and three class outputs that cannot be divided among two transmitters.
    const struct {
        int in, out, n, t, k;
    } cases[] = {{1, 2, 1, 1, 1}, {2, 3, 1, 1, 1}, {2, 2, 0, 1, 1}, {2, 2, 1, 0, 1}, {2, 2, 1, 1, 0}, {2, 2, 3, 2, 1}};
    for (const auto& c : cases) {
        output_stage_config cfg{c.in, c.out, 1.0f, &sink, Sink::On, c.n, c.t, c.k, 0, 1};
        // Wrapping the result means that a stage which is opened against expectation is still
        // ended when the comparison is done.
        EXPECT_EQ(StagePtr(output_stage_init(&cfg)), nullptr) << c.in << c.out << c.n << c.t << c.k;
    }
}

TEST(OutputStageTest, IdentityLinkDeliversTheClassOutputAcrossTheHistoryWrap)
{
    // Odd chunks leave one sample for the next round; 300000 samples wrap the history
    // twice, once with such a sample waiting.
    for (int format : {SIGMD_FMT_CF32, SIGMD_FMT_CS16}) {
        SCOPED_TRACE(format);
        Sink sink;
        sink.format = format;
        auto cfg = Config(&sink);
        const StagePtr s{output_stage_init(&cfg)};
        ASSERT_NE(s, nullptr);
        // The total is odd on purpose: samples leave in pairs, so the last of the 300001 stays
        // inside and 300000 are expected.
        const auto x = Noise(300001, 3, 1000.0f);
        WriteOne(s.get(), x, {1001, 3, 2048, 7, 1});
        const size_t n = format == SIGMD_FMT_CF32 ? sink.got[0].size() : sink.got16[0].size() / 2;
        EXPECT_EQ(n, 300000u);
        for (size_t i = 0; i < n; ++i) {
            if (format == SIGMD_FMT_CF32) {
                ASSERT_EQ(sink.got[0][i].re, x[i].re) << i;
                ASSERT_EQ(sink.got[0][i].im, x[i].im) << i;
            } else {
                // The expected value is rounded to nearest, with ties going to the even integer in
                // the default rounding mode, so 2.5 gives 2. A stage that truncated would fail
                // here.
                ASSERT_EQ(sink.got16[0][2 * i], static_cast<int16_t>(std::nearbyint(x[i].re))) << i;
                ASSERT_EQ(sink.got16[0][2 * i + 1], static_cast<int16_t>(std::nearbyint(x[i].im))) << i;
            }
        }
        for (int len : sink.lengths)
            EXPECT_EQ(len % (format == SIGMD_FMT_CF32 ? 16 : 8), 0);  // whole pairs of samples
        output_stage_write(s.get(), x.data(), 7, nullptr);  // less than a sample: nothing
        EXPECT_EQ(n, format == SIGMD_FMT_CF32 ? sink.got[0].size() : sink.got16[0].size() / 2);
    }
}

// Two transmitters feed one receiver, so link 0 carries class output 0 and link 1 carries class
// output 1. By default only link 0 has a path, which is why the first comparison is exact and
// contains nothing of the second output.
TEST(OutputStageTest, SecondTransmitterIsHeardOnlyThroughItsPaths)
{
    Sink sink;
    auto cfg = Config(&sink, 2, 2, 1);
    const StagePtr s{output_stage_init(&cfg)};
    ASSERT_NE(s, nullptr);
    const std::vector<std::vector<sigmd_cf32>> x = {Noise(4000, 1), Noise(4000, 2)};
    WriteMany(s.get(), x, 1000);
    ASSERT_EQ(sink.got[0].size(), 4000u);
    for (size_t i = 0; i < 4000; ++i)
        ASSERT_EQ(sink.got[0][i].re, x[0][i].re);
    // The fields are type, delay in samples, amplitude, phase in radians, frequency shift in
    // cycles per sample and Doppler frequency.
    const sigmd_path half{OUTPUT_PATH_STATIC, 0, 0.5f, 0.0f, 0.0f, 0.0f};
    ASSERT_EQ(output_stage_set_paths(s.get(), 1, &half, 1), 0);
    sink.got.clear();
    WriteMany(s.get(), x, 1000);
    for (size_t i = 0; i < 4000; ++i)
        ASSERT_NEAR(sink.got[0][i].re, x[0][i].re + 0.5f * x[1][i].re, 1e-6f);
    // the default link can be emptied
    ASSERT_EQ(output_stage_set_paths(s.get(), 0, nullptr, 0), 0);
    sink.got.clear();
    WriteMany(s.get(), x, 1000);
    for (size_t i = 0; i < 4000; ++i)
        ASSERT_NEAR(sink.got[0][i].re, 0.5f * x[1][i].re, 1e-6f);
}

// Pins the limits of a path list: at most 32 paths, delays from 0 to 8192, types outside the known
// range refused, finite gains, and link numbers 0 and 1 for this configuration. Both sides of the
// count and delay limits are tried.
TEST(OutputStageTest, PathListsAreCheckedAndReadBack)
{
    Sink sink;
    auto cfg = Config(&sink, 2, 1, 1);  // two receivers, two links
    const StagePtr s{output_stage_init(&cfg)};
    ASSERT_NE(s, nullptr);
    const sigmd_path good{OUTPUT_PATH_CLASSICAL, 100, 0.5f, 0.0f, 0.0f, 0.01f};
    std::vector<sigmd_path> many(33, sigmd_path{OUTPUT_PATH_STATIC, 1, 0.1f, 0, 0, 0});
    const struct {
        int link;
        sigmd_path p;
        int count;
    } bad[] = {
        {0, {OUTPUT_PATH_STATIC, 8193, 1, 0, 0, 0}, 1},  {0, {4, 0, 1, 0, 0, 0}, 1},
        {0, {-1, 0, 1, 0, 0, 0}, 1},                      {0, {OUTPUT_PATH_STATIC, -1, 1, 0, 0, 0}, 1},
        {0, {OUTPUT_PATH_STATIC, 0, NAN, 0, 0, 0}, 1},    {2, good, 1},
        {-1, good, 1},
    };
    // Link 1 gets its path before the refused calls and is not written again, so reading it back
    // at the end shows that none of them disturbed it.
    ASSERT_EQ(output_stage_set_paths(s.get(), 1, &good, 1), 0);
    for (const auto& b : bad)
        EXPECT_EQ(output_stage_set_paths(s.get(), b.link, &b.p, b.count), -1);
    EXPECT_EQ(output_stage_set_paths(s.get(), 0, many.data(), 33), -1);
    EXPECT_EQ(output_stage_set_paths(s.get(), 0, many.data(), 32), 0);
    many[31].delay = 8192;
    EXPECT_EQ(output_stage_set_paths(s.get(), 0, many.data(), 32), 0);

    sigmd_path out[32];
    EXPECT_EQ(output_stage_get_paths(s.get(), 0, out, 32), 32);
    EXPECT_EQ(out[31].delay, 8192);
    EXPECT_EQ(output_stage_get_paths(s.get(), 1, out, 1), 1);
    EXPECT_EQ(std::memcmp(&out[0], &good, sizeof good), 0);
    // A buffer with room for 31 paths is refused outright when the link holds 32, rather than
    // being filled with part of the list.
    EXPECT_EQ(output_stage_get_paths(s.get(), 0, out, 31), -1);
    EXPECT_EQ(output_stage_get_paths(s.get(), 2, out, 32), -1);
}

// The Doppler frequency sizes a fading path's filters and rates: one that is not
// a finite number is refused on both spectra, as the same path with a finite one
// is taken.
TEST(OutputStageTest, NonFiniteDopplerIsRefused)
{
    Sink sink;
    auto cfg = Config(&sink);
    sigmd::COwned<output_stage, &output_stage_end> s{output_stage_init(&cfg)};
    ASSERT_TRUE(s);
    for (int type : {OUTPUT_PATH_CLASSICAL, OUTPUT_PATH_GAUSSIAN}) {
        for (float doppler : {INFINITY, -INFINITY, NAN}) {
            const sigmd_path p{type, 10, 0.5f, 0.0f, 0.0f, doppler};
            EXPECT_EQ(output_stage_set_paths(s.get(), 0, &p, 1), -1) << "type " << type << ", " << doppler;
        }
        const sigmd_path finite{type, 10, 0.5f, 0.0f, 0.0f, 0.01f};
        EXPECT_EQ(output_stage_set_paths(s.get(), 0, &finite, 1), 0) << "type " << type;
    }
}

// Rebuilds the sum of four paths from the input and compares it with the output. The delays
// include 0 and the maximum of 8192, and the shifts have both signs.
TEST(OutputStageTest, EchoPathsFollowTheirDelaysGainsAndShifts)
{
    Sink sink;
    auto cfg = Config(&sink);
    const StagePtr s{output_stage_init(&cfg)};
    ASSERT_NE(s, nullptr);
    const sigmd_path paths[] = {
        {OUTPUT_PATH_STATIC, 0, 1.0f, 0.0f, 0.0f, 0.0f},
        {OUTPUT_PATH_STATIC, 37, 0.5f, 1.0f, 0.0f, 0.0f},
        {OUTPUT_PATH_SHIFTED, 100, 0.25f, -0.5f, 0.0123f, 0.0f},
        {OUTPUT_PATH_SHIFTED, 8192, 0.125f, 2.0f, -0.3f, 0.0f},
    };
    ASSERT_EQ(output_stage_set_paths(s.get(), 0, paths, 4), 0);
    const auto x = Noise(400000, 5);
    WriteOne(s.get(), x, {4096, 1000, 333});
    ASSERT_GE(sink.got[0].size(), 399998u);
    // Before the first sample the stage's history counts as silence, so a path with delay 37
    // contributes nothing until output sample 37.
    auto in = [&](long i) { return i >= 0 ? ToC(x[i]) : cd(0); };
    double worst = 0;
    // The step is odd, so the samples looked at alternate between the first and second of a pair
    // and both halves of the pair recursion are covered.
    for (size_t n = 0; n < sink.got[0].size(); n += 3) {
        const long i = static_cast<long>(n);
        // The oscillators are taken at the output index n and not at the delayed input index: the
        // shift turns the signal after its delay, and only the path's own phase is added.
        const cd want = in(i) + 0.5 * std::polar(1.0, 1.0) * in(i - 37) +
                        0.25 * in(i - 100) * Oscillator(0.0123f, n, -0.5) +
                        0.125 * in(i - 8192) * Oscillator(-0.3f, n, 2.0);
        // The error is relative for samples larger than one and absolute below that, so samples
        // near zero do not inflate it.
        worst = std::max(worst, std::abs(ToC(sink.got[0][n]) - want) / std::max(1.0, std::abs(want)));
    }
    // The oscillators' pair recursion rounds a little on every step, but its error
    // stays bounded however long they run: they go back to the exact phase.
    EXPECT_LT(worst, 3e-4);
}

// Changing the offset must carry on from the phase already reached. The switch comes after 30000
// samples, an even number, so no sample is waiting and the new frequency starts exactly at that
// index.
TEST(OutputStageTest, FrequencyOffsetKeepsItsPhaseWhenRetuned)
{
    Sink sink;
    auto cfg = Config(&sink);
    const StagePtr s{output_stage_init(&cfg)};
    ASSERT_NE(s, nullptr);
    const auto x = Noise(60000, 6);
    ASSERT_EQ(output_stage_set_freq_offset(s.get(), 0, 0.01f), 0);
    WriteOne(s.get(), std::vector<sigmd_cf32>(x.begin(), x.begin() + 30000), {1024});
    ASSERT_EQ(output_stage_set_freq_offset(s.get(), 0, -0.037f), 0);
    WriteOne(s.get(), std::vector<sigmd_cf32>(x.begin() + 30000, x.end()), {1024});
    ASSERT_EQ(sink.got[0].size(), 60000u);
    for (size_t n = 0; n < 60000; n += 7) {
        // After the switch the expected turn is the phase reached at sample 30000 times the new
        // rotation counted from there. Restarting at phase zero, or applying the new frequency
        // from the beginning, would both miss this.
        const cd turn = n < 30000 ? Oscillator(0.01f, n) : Oscillator(0.01f, 30000) * Oscillator(-0.037f, n - 30000);
        const cd want = ToC(x[n]) * turn;
        ASSERT_NEAR(std::abs(ToC(sink.got[0][n]) - want), 0.0, 3e-4 * std::max(1.0, std::abs(want))) << n;
    }
    EXPECT_EQ(output_stage_set_freq_offset(s.get(), 1, 0.1f), -1);
    EXPECT_EQ(output_stage_set_freq_offset(s.get(), 0, NAN), -1);
    // A zero offset has to give the input back exactly; if the phase accumulated so far were still
    // applied, the equality below would not hold.
    EXPECT_EQ(output_stage_set_freq_offset(s.get(), 0, 0.0f), 0);
    sink.got.clear();
    WriteOne(s.get(), x, {1024});
    EXPECT_EQ(sink.got[0][5].re, x[5].re);
}

// The input is silence, so the output is the tone alone and its amplitude and phase can be checked
// directly from sample 0.
TEST(OutputStageTest, CwToneSitsAtItsLevelAndFrequency)
{
    Sink sink;
    auto cfg = Config(&sink, 1, 1, 1, 0, 0.5f);
    const StagePtr s{output_stage_init(&cfg)};
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(output_stage_set_cw(s.get(), 0, 1, 0.1f, -6.0f), 0);
    WriteOne(s.get(), std::vector<sigmd_cf32>(20000, {0, 0}), {1000});
    // The tone's level is in decibels relative to the configured level: 0.5 x 10^(-6/20) is about
    // 0.2506.
    const double a = 0.5 * std::pow(10.0, -6.0 / 20);
    for (size_t n = 0; n < sink.got[0].size(); n += 11)
        ASSERT_NEAR(std::abs(ToC(sink.got[0][n]) - a * Oscillator(0.1f, n)), 0.0, 3e-4 * a) << n;
    EXPECT_EQ(output_stage_set_cw(s.get(), 3, 1, 0.1f, 0.0f), -1);
}

// The noise power follows from the configured level and not from a measurement of the signal:
// level 0.5 at 23.3 dB means 0.25 / 213.8, or about 0.00117. With a million samples the estimate
// scatters by only about 0.004 dB, so the 0.1 dB margin leaves ample room.
TEST(OutputStageTest, WhiteNoiseGivesTheSetSnr)
{
    const struct {
        float level, snr_db;
    } cases[] = {{1.0f, 0.0f}, {1.0f, 10.0f}, {0.5f, 23.3f}, {2.0f, -3.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.snr_db);
        Sink sink;
        auto cfg = Config(&sink, 1, 1, 1, 0, c.level, 99);
        const StagePtr s{output_stage_init(&cfg)};
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(output_stage_set_noise(s.get(), 0, 1, c.snr_db), 0);
        const auto x = Tone(1000000, 0.013, c.level);  // the signal at the level
        WriteOne(s.get(), x, {4096, 1000});
        ASSERT_EQ(sink.got[0].size(), x.size());
        double re2 = 0, im2 = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            // The link is the identity, so subtracting the input leaves the noise by itself.
            const cd e = ToC(sink.got[0][i]) - ToC(x[i]);
            re2 += e.real() * e.real();
            im2 += e.imag() * e.imag();
        }
        const double snr = 10 * std::log10(c.level * c.level / ((re2 + im2) / x.size()));
        EXPECT_NEAR(snr, c.snr_db, 0.1);
        // each component carries half the noise
        EXPECT_NEAR(re2 / im2, 1.0, 0.01);
    }
    Sink sink;
    auto cfg = Config(&sink);
    const StagePtr s{output_stage_init(&cfg)};
    EXPECT_EQ(output_stage_set_noise(s.get(), 1, 1, 10.0f), -1);
}

TEST(OutputStageTest, NoiseBurstsRunIdleBurstGapBurst)
{
    Sink sink;
    auto cfg = Config(&sink);
    const StagePtr s{output_stage_init(&cfg)};
    ASSERT_NE(s, nullptr);
    // The two levels are the signal-to-noise ratios inside and outside the bursts: 0 dB gives
    // noise of power 1 and 80 dB gives 1e-8. The value returned is the idle length after rounding,
    // 301 to 302, which is also where the first burst begins.
    EXPECT_EQ(output_stage_set_noise_bursts(s.get(), 0, 0.0f, 80.0f, 2, 100, 51, 301), 302);  // lengths made even
    WriteOne(s.get(), std::vector<sigmd_cf32>(5000, {0, 0}), {999});
    const auto& y = sink.got[0];
    ASSERT_EQ(y.size(), 5000u);
    // idle 302, burst 100, gap 52, burst 100, then again
    const int cycle = 302 + 100 + 52 + 100;
    auto burst = [&](int i) {
        const int p = i % cycle;
        return (p >= 302 && p < 402) || (p >= 454 && p < 554);
    };
    double in_burst = 0, outside = 0;
    int nb = 0;
    // Eight cycles of 554 samples are 4432, within the 5000 written, so only whole cycles are
    // averaged. They hold 1600 burst samples, which puts the 0.15 margin at about six standard
    // deviations.
    for (int i = 0; i < 8 * cycle && i < static_cast<int>(y.size()); ++i) {
        if (burst(i))
            in_burst += std::norm(ToC(y[i])), ++nb;
        else
            outside = std::max(outside, std::norm(ToC(y[i])));
    }
    EXPECT_NEAR(in_burst / nb, 1.0, 0.15);
    EXPECT_LT(outside, 1e-6);
    // every segment edge: the first and last sample of each burst are noisy
    for (int start : {302, 454, cycle + 302, cycle + 454}) {
        // Two samples are added because a single noise sample can happen to be very small; the one
        // just before the burst must still be at the quiet level.
        EXPECT_GT(std::norm(ToC(y[start])) + std::norm(ToC(y[start + 1])), 1e-5) << start;
        EXPECT_LT(std::norm(ToC(y[start - 1])), 1e-6) << start;
    }
    // The last row has neither burst nor idle time, which is refused although none of its lengths
    // is negative.
    const struct {
        int rx, bursts, burst, gap, idle;
    } bad[] = {{1, 2, 100, 50, 300}, {0, -1, 100, 50, 300}, {0, 2, -100, 50, 300}, {0, 2, 0, 50, 0}};
    for (const auto& b : bad)
        EXPECT_EQ(output_stage_set_noise_bursts(s.get(), b.rx, 0.0f, 30.0f, b.bursts, b.burst, b.gap, b.idle), -1);
}

// A positive offset steps through the input faster, so the output is shorter and its frequency
// higher: 0.01 turns 0.05 into 0.0505 and 200000 samples into about 198020. The 40-sample margin
// allows for input the resampler still holds.
TEST(OutputStageTest, SampleRateOffsetStretchesTheSignal)
{
    Sink sink;
    auto cfg = Config(&sink);
    StagePtr s{output_stage_init(&cfg)};
    ASSERT_NE(s, nullptr);
    // An offset of 0.02 is beyond the accepted range, while 0.01 is taken in the loop below.
    EXPECT_EQ(output_stage_set_rate_offset(s.get(), 0, 1, 0.02f), -1);
    EXPECT_EQ(output_stage_set_rate_offset(s.get(), 1, 1, 0.001f), -1);
    for (float offset : {0.01f, -0.004f, 0.0005f}) {
        SCOPED_TRACE(offset);
        sink.got.clear();
        ASSERT_EQ(output_stage_set_rate_offset(s.get(), 0, 1, offset), 0);
        const auto x = Tone(200000, 0.05);
        WriteOne(s.get(), x, {1024, 777});
        EXPECT_NEAR(MeasuredFrequency(sink.got[0], 200), 0.05 * (1 + offset), 1e-8);
        EXPECT_NEAR(static_cast<double>(sink.got[0].size()), x.size() / (1.0 + offset), 40.0);
        ASSERT_EQ(output_stage_set_rate_offset(s.get(), 0, 0, 0.0f), 0);
    }

    // one receiver and no raw outputs only
    Sink two;
    two.signals = 2;
    two.array = true;
    auto cfg2 = Config(&two, 2, 1, 1);
    // The reset ends the first stage and takes over one with two receivers, for which the same
    // call must fail even though the offset is within range.
    s.reset(output_stage_init(&cfg2));
    EXPECT_EQ(output_stage_set_rate_offset(s.get(), 0, 1, 0.001f), -1);
}

// The signals arrive in the order receivers 0 and 1, links 2 and 3, class outputs 4 and 5. Link 1
// delays by 3 and doubles, so signals 1 and 3 show the channel while signal 5 still shows the
// untouched input. Doubling is exact in floating point, which allows equality checks.
TEST(OutputStageTest, RawOutputsCarryEveryLinkAndClassOutput)
{
    Sink sink;
    sink.signals = 6;  // 2 receivers, 2 links, 2 class outputs
    sink.array = true;
    auto cfg = Config(&sink, 2, 1, 1, 1);
    const StagePtr s{output_stage_init(&cfg)};
    ASSERT_NE(s, nullptr);
    const sigmd_path twice{OUTPUT_PATH_STATIC, 3, 2.0f, 0.0f, 0.0f, 0.0f};
    ASSERT_EQ(output_stage_set_paths(s.get(), 1, &twice, 1), 0);
    const std::vector<std::vector<sigmd_cf32>> x = {Noise(5000, 1), Noise(5000, 2)};
    WriteMany(s.get(), x, 999);
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(sink.got[i].size(), 5000u) << i;
    for (size_t n = 0; n < 5000; ++n) {
        const sigmd_cf32 delayed = n >= 3 ? x[1][n - 3] : sigmd_cf32{0, 0};
        ASSERT_EQ(sink.got[0][n].re, x[0][n].re);
        ASSERT_EQ(sink.got[2][n].re, x[0][n].re);  // identity link: the class output itself
        ASSERT_EQ(sink.got[1][n].re, 2 * delayed.re);
        ASSERT_EQ(sink.got[3][n].im, 2 * delayed.im);
        ASSERT_EQ(sink.got[4][n].re, x[0][n].re);
        ASSERT_EQ(sink.got[5][n].im, x[1][n].im);
    }
}

namespace {

// The moments are normalised so that they do not depend on the path's gain: kurtosis is the mean
// of |c|^4 over the squared mean of |c|^2, which is 1 for a constant and 2 for a complex Gaussian,
// and mean is relative to the root mean square.
struct FadingStats {
    double power, kurtosis, mean;
    std::vector<double> corr;  // normalised autocorrelation at the asked lags
};

// Sends a constant 1 through a single fading path with no delay, so the output is the path's
// changing gain itself. The sample count n must exceed the largest lag.
FadingStats Fade(int type, float amplitude, float doppler, const std::vector<int>& lags, size_t n)
{
    Sink sink;
    auto cfg = Config(&sink, 1, 1, 1, 0, 1.0f, 7);
    const StagePtr s{output_stage_init(&cfg)};
    EXPECT_NE(s, nullptr);
    const sigmd_path p{type, 0, amplitude, 0.0f, 0.0f, doppler};
    EXPECT_EQ(output_stage_set_paths(s.get(), 0, &p, 1), 0);
    WriteOne(s.get(), std::vector<sigmd_cf32>(n, {1.0f, 0.0f}), {4096});
    const auto& c = sink.got[0];
    FadingStats st{};
    cd mean = 0;
    double p2 = 0, p4 = 0;
    for (const auto& v : c) {
        const double a = std::norm(ToC(v));
        mean += ToC(v);
        p2 += a;
        p4 += a * a;
    }
    st.power = p2 / c.size();
    st.kurtosis = p4 / c.size() / (st.power * st.power);
    st.mean = std::abs(mean) / c.size() / std::sqrt(st.power);
    for (int lag : lags) {
        cd r = 0;
        for (size_t i = 0; i + lag < c.size(); ++i)
            r += ToC(c[i + lag]) * std::conj(ToC(c[i]));
        // Each lag is divided by its own number of products, so long lags are not biased low. The
        // real part suffices because a Doppler spectrum symmetric about zero has a real
        // autocorrelation.
        st.corr.push_back(r.real() / (c.size() - lag) / st.power);
    }
    return st;
}

}  // namespace

TEST(OutputStageTest, ClassicalFadingHasRayleighMomentsAndABesselCorrelation)
{
    // The Doppler filter peaks at 0.2 cycles per sample of its own rate; the rate
    // steps put that at 0.2 / (h x g): 0.01 exactly for these settings.
    const struct {
        float doppler, effective;
    } cases[] = {{0.01f, 0.01f}, {0.05f, 0.05f}, {0.1f, 0.1f}, {0.001f, 0.001f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doppler);
        // J0 at 1.0, its first zero and its first minimum
        std::vector<int> lags;
        // For a Doppler of 0.01 the lags become 16, 38 and 61, where the Bessel function is near
        // 0.765, 0 and -0.403.
        for (double arg : {1.0, 2.405, 3.832})
            lags.push_back(static_cast<int>(std::lround(arg / (2 * M_PI * c.effective))));
        // Slow fading yields fewer independent values per sample, so the slowest case gets four
        // times the length to keep its averages steady.
        const size_t n = c.doppler < 0.005f ? 8000000 : 2000000;
        const FadingStats st = Fade(OUTPUT_PATH_CLASSICAL, 0.8f, c.doppler, lags, n);
        EXPECT_NEAR(st.power, 0.64, 0.64 * 0.12);
        EXPECT_NEAR(st.kurtosis, 2.0, 0.25);  // |c|^2 of a complex Gaussian
        EXPECT_LT(st.mean, 0.05);
        for (size_t i = 0; i < lags.size(); ++i)
            EXPECT_NEAR(st.corr[i], std::cyl_bessel_j(0.0, 2 * M_PI * c.effective * lags[i]), 0.1) << lags[i];
    }
}

TEST(OutputStageTest, GaussianFadingHasRayleighMomentsAndAGaussianCorrelation)
{
    // The Doppler spectrum is a Gaussian of standard deviation doppler / 2.
    for (float doppler : {0.06f, 0.03f, 0.02f, 0.004f}) {
        SCOPED_TRACE(doppler);
        const double sd = doppler / 2.0;
        std::vector<int> lags;
        // Solves exp(-2 pi^2 sd^2 lag^2) = r for the lag. With Doppler 0.06, sd is 0.03 and r =
        // 0.5 gives 6.25, rounded to 6; the check below evaluates the curve at the rounded lag,
        // about 0.53, and not at r.
        for (double r : {0.8, 0.5, 0.2})
            lags.push_back(static_cast<int>(std::lround(std::sqrt(-std::log(r) / (2 * M_PI * M_PI * sd * sd)))));
        const FadingStats st = Fade(OUTPUT_PATH_GAUSSIAN, 1.5f, doppler, lags, 2000000);
        EXPECT_NEAR(st.power, 2.25, 2.25 * 0.1);
        EXPECT_NEAR(st.kurtosis, 2.0, 0.2);
        EXPECT_LT(st.mean, 0.05);
        for (size_t i = 0; i < lags.size(); ++i)
            EXPECT_NEAR(st.corr[i], std::exp(-2 * M_PI * M_PI * sd * sd * lags[i] * lags[i]), 0.07) << lags[i];
    }
}

// Compares bytes rather than values, so even a different sign of zero fails. The buffers have 1030
// samples and are compared whole, which also catches a vector kernel that writes past n. The short
// lengths exercise the tails left over after full vectors.
TEST(OutputStageTest, VectorKernelsGiveThePlainKernelsBits)
{
    const auto* plain = sigmd_detail::output_kernels_plain();
    struct K {
        const char* name;
        uint32_t flags;
        const sigmd_detail::output_kernels* (*get)();
    };
    const K kernels[] = {{"sse2", SIGMD_CPU_SSE2, sigmd_detail::output_kernels_sse2},
                         {"avx2", SIGMD_CPU_AVX2, sigmd_detail::output_kernels_avx2}};
    const auto in = Noise(1030, 1), c = Noise(1030, 2), base = Noise(1030, 3);
    for (const auto& k : kernels) {
        SCOPED_TRACE(k.name);
        if (!HasCpu(k.flags)) {
            // The skip returns from the whole test, so the kernels are listed from the more basic
            // to the more demanding: a processor without SSE2 has no AVX2 either.
            GTEST_SKIP() << "this processor lacks " << k.name;
        }
        const auto* v = k.get();
        for (int n : {0, 1, 2, 3, 7, 8, 9, 1023, 1024}) {
            auto a = base, b = base;
            plain->cmac_const(a.data(), in.data(), n, 0.3f, -1.7f);
            v->cmac_const(b.data(), in.data(), n, 0.3f, -1.7f);
            ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof(sigmd_cf32) * a.size()), 0) << n;
            plain->cmac(a.data(), in.data(), c.data(), n);
            v->cmac(b.data(), in.data(), c.data(), n);
            ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof(sigmd_cf32) * a.size()), 0) << n;
            // The three modes are a source with the flag off, a source with it on, and no source
            // with it on.
            for (int mode = 0; mode < 3; ++mode) {
                phasor pa{}, pb{};
                // All three values have magnitude one, for example 0.36 + 0.64, so repeated
                // rotation neither grows nor shrinks the phasor over 1024 samples.
                pa.pair[0] = {0.6f, 0.8f};
                pa.pair[1] = {0.28f, 0.96f};
                pa.rot2 = {0.96f, 0.28f};
                pb = pa;
                // The phasor advances two samples at a time, so an odd length is rounded down: 7
                // becomes 6.
                const int even = n & ~1;
                const sigmd_cf32* src = mode == 2 ? nullptr : in.data();
                plain->phasor_run(&pa, a.data(), src, even, mode != 0);
                v->phasor_run(&pb, b.data(), src, even, mode != 0);
                ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof(sigmd_cf32) * a.size()), 0) << n << " " << mode;
                // The state left behind must match too, or a following run would start from
                // different phases.
                ASSERT_EQ(std::memcmp(&pa, &pb, sizeof pa), 0) << n << " " << mode;
            }
        }
    }
}

// Runs all four path types with noise, frequency offset and a tone together, and requires
// identical bits from each kernel set that can be pinned. Each run opens a new stage with the same
// input and chunks, so nothing carries over between them.
TEST(OutputStageTest, WholeChannelIsTheSameOnEveryKernelAndSeed)
{
    const CpuFlagsGuard guard;
    auto run = [](uint32_t seed) {
        Sink sink;
        auto cfg = Config(&sink, 1, 1, 1, 0, 1.0f, seed);
        const StagePtr s{output_stage_init(&cfg)};
        const sigmd_path paths[] = {{OUTPUT_PATH_STATIC, 0, 1.0f, 0.0f, 0.0f, 0.0f},
                                    {OUTPUT_PATH_SHIFTED, 5, 0.3f, 0.2f, 0.01f, 0.0f},
                                    {OUTPUT_PATH_CLASSICAL, 9, 0.3f, 0.0f, 0.002f, 0.02f},
                                    {OUTPUT_PATH_GAUSSIAN, 20, 0.2f, 0.0f, 0.0f, 0.004f}};
        output_stage_set_paths(s.get(), 0, paths, 4);
        output_stage_set_noise(s.get(), 0, 1, 20.0f);
        output_stage_set_freq_offset(s.get(), 0, 0.003f);
        output_stage_set_cw(s.get(), 0, 1, -0.2f, -20.0f);
        WriteOne(s.get(), Noise(20000, 4), {1000, 37});
        return sink.got[0];
    };
    // The reference is made before anything is pinned, with whatever kernels the stage picks on
    // this processor.
    const auto reference = run(5);
    ASSERT_EQ(reference.size(), 20000u);
    struct Mode {
        const char* name;
        uint32_t flags;
    };
    // Checked against the features found before any was pinned: pinning the plain
    // kernels first must not hide the vector ones.
    const char* missing = nullptr;
    for (const Mode& m : {Mode{"plain", 0u}, Mode{"sse2", SIGMD_CPU_SET_SSE2}, Mode{"avx2", SIGMD_CPU_SET_AVX2}}) {
        SCOPED_TRACE(m.name);
        if (!guard.Pin(m.flags)) {
            missing = m.name;
            continue;
        }
        const auto got = run(5);
        ASSERT_EQ(got.size(), reference.size());
        EXPECT_EQ(std::memcmp(got.data(), reference.data(), sizeof(sigmd_cf32) * got.size()), 0);
    }
    // The input is the same for both seeds, so a difference within the first 100 samples must come
    // from the random parts of the channel. Which kernels are pinned at this point does not
    // matter, as the loop has compared them.
    EXPECT_NE(std::memcmp(run(6).data(), reference.data(), sizeof(sigmd_cf32) * 100), 0);
    // Reporting the skip only here lets the available kernel sets be compared first.
    if (missing)
        GTEST_SKIP() << "the " << missing << " kernels were not run: this processor lacks them";
}
