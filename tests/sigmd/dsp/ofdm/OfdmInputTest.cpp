/*
 * Checks the OFDM input stage, which turns real or complex samples at one rate into complex
 * baseband at another and hands them to a callback in pieces. A typical test fills a config that
 * points at a collector, creates the stage, writes synthetic samples into it, and then judges the
 * collected output by tone fits, sample counts or exact comparison. Other tests look inside the
 * stage to see which of the decimator and interpolator it created, or which configs it refuses.
 * The last tests cover the split interface, where begin plans a write, separate runs convert
 * ranges of it, and end must follow before the next write.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "support/OfdmTestUtil.h"
#include "core/owned.h"
#include "core/sigmd_format.h"
#include "dsp/filter_chain.h"
#include "dsp/iftobb.h"
#include "dsp/resampler.h"

using namespace ofdm_test;

namespace {

using InputPtr = sigmd::COwned<ofdm_input, &ofdm_input_end>;

// Stands in for the consumer of the stage's output. The stage gets only a raw pointer to it, so it
// has to outlive the stage; the tests declare it before the InputPtr, which is therefore destroyed
// first.
struct Collector {
    std::vector<sigmd_cf32> out[2];
    // One entry per callback, so a test can check how a write was cut into pieces as well as the
    // samples themselves.
    std::vector<int> counts;
    static void On(void* opaque, const sigmd_cf32* const* ch, int count)
    {
        auto* c = static_cast<Collector*>(opaque);
        c->counts.push_back(count);
        // Copying ends at a null channel pointer or at the collector's own channel count, so
        // out[1] stays empty in one-channel tests.
        for (int i = 0; i < 2 && ch[i] && i < c->channels; ++i)
            c->out[i].insert(c->out[i].end(), ch[i], ch[i] + count);
    }
    // Has to be set to 2 before the first write of a two-channel test, or the second channel is
    // not recorded.
    int channels = 1;
};

// The defaults describe the common case: one channel, no IF, normalised output, and an
// interpolator requested even where the rates leave nothing to resample. Passing resample as 0
// leaves the interpolator out when decimation alone reaches the output rate.
ofdm_input_config Config(float in_rate, int format, float out_rate, Collector* c, int resample = 1, float if_freq = 0,
                         int normalize = 1, int channels = 1)
{
    // The values are positional, so their order has to follow the members of ofdm_input_config.
    return {in_rate, format, channels, if_freq, out_rate, resample, 0.0f, normalize, c, Collector::On};
}

// A tone of amplitude a at f Hz (complex) or a cosine at f Hz (real), in the format.
std::vector<uint8_t> Signal(int format, double rate, double f, double a, size_t n)
{
    const bool real = format == SIGMD_FMT_RS16 || format == SIGMD_FMT_RF32;
    const bool s16 = format == SIGMD_FMT_CS16 || format == SIGMD_FMT_RS16;
    // Bytes per sample over all its components: 2 for RS16, 4 for CS16 and RF32, 8 for CF32.
    const size_t per = (real ? 1 : 2) * (s16 ? 2 : 4);
    std::vector<uint8_t> buf(n * per);
    for (size_t i = 0; i < n; ++i) {
        // Only the quotient f / rate matters, so a caller may pass a rate of 1 and give f in
        // cycles per sample.
        const double ph = 2 * M_PI * f * static_cast<double>(i) / rate;
        const double v[2] = {a * std::cos(ph), a * std::sin(ph)};
        for (int c = 0; c < (real ? 1 : 2); ++c) {
            if (s16) {
                const auto q = static_cast<int16_t>(std::lrint(v[c]));
                // Samples are copied in as bytes because buf is a uint8_t vector; memcpy avoids
                // writing through a pointer of another type.
                std::memcpy(&buf[i * per + 2 * c], &q, 2);
            } else {
                const auto q = static_cast<float>(v[c]);
                std::memcpy(&buf[i * per + 4 * c], &q, 4);
            }
        }
    }
    return buf;
}

// Writes in blocks of uneven sample counts, as a receiver would.
void Feed(ofdm_input* s, const std::vector<uint8_t>& buf, size_t sample_bytes)
{
    size_t pos = 0;
    // One round of the four sizes is 29718 samples. A signal of 184320 samples takes six rounds,
    // 178308 samples, and a last block cut to the 6012 left. The single-sample block makes the
    // stage carry its filter state across a very short write.
    const size_t blocks[] = {10000, 1, 3333, 16384};
    for (size_t b = 0; pos < buf.size(); ++b) {
        const size_t k = std::min(blocks[b % 4] * sample_bytes, buf.size() - pos);
        // The length goes in as bytes and the result comes back in samples, so buf has to hold
        // whole samples for this to match.
        EXPECT_EQ(ofdm_input_write(s, buf.data() + pos, static_cast<int>(k)), static_cast<int>(k / sample_bytes));
        pos += k;
    }
}

size_t SampleBytes(int format)
{
    return static_cast<size_t>(sigmd_format_bits(format) / 8);
}

}  // namespace

TEST(OfdmInputTest, DecimationRule)
{
    // The factor is 2 below a ratio of 4, then 4 below 8, and 8 from there on. The pairs 3.999 /
    // 4.0 and 7.9 / 8.0 pin the thresholds; 0.5 shows that the rule itself never answers 1, so
    // leaving out the decimator is decided elsewhere.
    const struct {
        float x;
        int d;
    } cases[] = {{0.5f, 2}, {1.5f, 2}, {3.0f, 2}, {3.999f, 2}, {4.0f, 4}, {7.9f, 4}, {8.0f, 8}, {100.0f, 8}};
    for (const auto& c : cases)
        EXPECT_EQ(ofdm_input_get_decim(c.x), c.d) << c.x;
}

TEST(OfdmInputTest, ChoosesTheStagesFromFormatAndRatio)
{
    Collector c;
    // 3x: one halving stage, then 1.5 by interpolation
    auto cfg = Config(18432000, SIGMD_FMT_CF32, 6144000, &c);
    InputPtr s{ofdm_input_init(&cfg)};
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->decim, 2);
    // ratio is what remains for the interpolator after decimation: 18.432 / 6.144 = 3, and 3 / 2 =
    // 1.5.
    EXPECT_FLOAT_EQ(s->ratio, 1.5f);
    ASSERT_NE(s->decimator, nullptr);
    EXPECT_EQ(s->decimator->stage_count, 2);  // copy, one decimation stage
    EXPECT_NE(s->interp[0], nullptr);

    // a real input always goes through the decimator, even at 1.2x
    cfg = Config(1.2f * 6144000, SIGMD_FMT_RS16, 6144000, &c, 0, 1e6f);
    s.reset(ofdm_input_init(&cfg));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->decim, 2);
    // 1.2 / 2 = 0.6, so the interpolator now has to raise the rate. It is expected even though
    // resample is 0 here, because decimation alone does not reach the output rate.
    EXPECT_NEAR(s->ratio, 0.6f, 1e-6f);
    EXPECT_NE(s->interp[0], nullptr);
    EXPECT_EQ(s->decimator->stage_count, 3);  // copy, shift, one decimation stage

    cfg = Config(8 * 2048000.0f, SIGMD_FMT_CS16, 2048000, &c);
    s.reset(ofdm_input_init(&cfg));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->decim, 8);
    EXPECT_EQ(s->decimator->stage_count, 5);  // copy, convert, three decimation stages

    // Formats that carry no raw samples, or that are unknown, have to be refused with null.
    // Wrapping the result in an InputPtr frees the stage should one be created after all.
    for (int format : {0, int{SIGMD_FMT_SYMBOL}, int{SIGMD_FMT_TS188}, 12}) {
        cfg = Config(9142857, format, 9142857, &c);
        EXPECT_EQ(InputPtr(ofdm_input_init(&cfg)), nullptr) << format;
    }
    // A zero input rate is refused in the same way, even with a valid format.
    cfg = Config(0, SIGMD_FMT_CF32, 9142857, &c);
    EXPECT_EQ(InputPtr(ofdm_input_init(&cfg)), nullptr);
}

TEST(OfdmInputDeathTest, TwoChannelsNeedAnInputWithoutDecimation)
{
    Collector c;
    auto cfg = Config(4 * 9142857.0f, SIGMD_FMT_CF32, 9142857, &c, 1, 0, 0, 2);
    // The pattern is matched against the message of the failed assertion, so rewording that
    // condition in the stage breaks this test. At four times the output rate a decimator is
    // needed, and it handles one channel only.
    EXPECT_DEATH(ofdm_input_init(&cfg), "s->config.n_channels == 1");
}

namespace {

// Folds f into [-rate / 2, rate / 2).
double Fold(double f, double rate)
{
    // Subtracts the nearest multiple of rate. For f = 0.75 rate, floor(1.25) is 1 and the result
    // is -0.25 rate; exactly rate / 2 maps to -rate / 2.
    return f - rate * std::floor(f / rate + 0.5);
}

}  // namespace

TEST(OfdmInputTest, RealIfToneArrivesAtBasebandWithoutAliases)
{
    // 18.432 Msps real int16 around an IF of 4.57 MHz, out at 6.144 Msps.
    const double in_rate = 18432000, out_rate = 6144000, if_freq = 4570000;
    const struct {
        double offset;
        double purity_db;  // all that is not the tone, below it
    } cases[] = {{1.0e6, 55}, {-2.2e6, 55}, {0.35e6, 55}, {-0.02e6, 55},
                 // at the band edge the interpolator's phase steps add their own spurs
                 {2.6e6, 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        Collector col;
        auto cfg = Config(static_cast<float>(in_rate), SIGMD_FMT_RS16, static_cast<float>(out_rate), &col, 0,
                          static_cast<float>(if_freq));
        const InputPtr s{ofdm_input_init(&cfg)};
        ASSERT_NE(s, nullptr);
        const size_t n = 184320;  // 10 ms
        Feed(s.get(), Signal(SIGMD_FMT_RS16, in_rate, if_freq + c.offset, 20000.0, n), SampleBytes(SIGMD_FMT_RS16));
        EXPECT_EQ(s->count, static_cast<int64_t>(n));
        // The overall ratio is 3, so about 61440 outputs are due; the margin allows for samples
        // still held in the filters.
        EXPECT_NEAR(static_cast<double>(col.out[0].size()), n / 3.0, 200.0);
        const ToneFit tone = FitTone(col.out[0], 2000, c.offset / out_rate);
        EXPECT_NEAR(MeasuredFrequency(col.out[0], 2000), c.offset / out_rate, 1e-6);
        // half of the cosine's amplitude, normalised, less the filters' droop at the edge
        const double gain_db = 20 * std::log10(std::abs(tone.amplitude) / (10000.0 / 32767));
        EXPECT_LT(gain_db, 0.1);
        EXPECT_GT(gain_db, -3.5);
        EXPECT_LT(tone.residual_db, -c.purity_db);
        // the mirror image of the real input, at -(2 IF + offset), through every fold
        const double image = Fold(Fold(Fold(-(2 * if_freq + c.offset), in_rate), in_rate / 2), out_rate);
        const ToneFit alias = FitTone(col.out[0], 2000, image / out_rate);
        EXPECT_LT(20 * std::log10(std::abs(alias.amplitude) / std::abs(tone.amplitude)), -55.0);
    }
}

TEST(OfdmInputTest, EveryFormatGivesTheSameBaseband)
{
    const double in_rate = 18432000, out_rate = 6144000, if_freq = 5000000, offset = 1.3e6;
    // The complex cases put the tone at the offset itself although the config names an IF, so the
    // test also requires that only real input is shifted down.
    const struct {
        int format;
        double freq, amplitude, unit;
    } cases[] = {
        {SIGMD_FMT_CS16, offset, 10000.0, 32767.0},
        {SIGMD_FMT_CF32, offset, 0.3, 1.0},
        {SIGMD_FMT_RS16, if_freq + offset, 20000.0, 32767.0},
        {SIGMD_FMT_RF32, if_freq + offset, 0.6, 1.0},
    };
    double magnitude[4];
    for (int i = 0; i < 4; ++i) {
        const auto& cs = cases[i];
        SCOPED_TRACE(cs.format);
        Collector c;
        auto cfg = Config(static_cast<float>(in_rate), cs.format, static_cast<float>(out_rate), &c, 1,
                          static_cast<float>(if_freq));
        const InputPtr s{ofdm_input_init(&cfg)};
        ASSERT_NE(s, nullptr);
        Feed(s.get(), Signal(cs.format, in_rate, cs.freq, cs.amplitude, 92160), SampleBytes(cs.format));
        const ToneFit fit = FitTone(c.out[0], 2000, offset / out_rate);
        EXPECT_LT(fit.residual_db, -55.0);
        // amplitudes relative to full scale: the complex tone's, half the cosine's
        const double expected = (cs.format == SIGMD_FMT_CS16 || cs.format == SIGMD_FMT_CF32 ? 1.0 : 0.5) *
                                cs.amplitude / cs.unit;
        // Dividing by the expected level leaves the gain of the stage alone. Both int16 cases
        // expect 10000 / 32767 and both float cases 0.3, so the four gains can be compared
        // although the inputs differ.
        magnitude[i] = std::abs(fit.amplitude) / expected;
    }
    // The first format is the reference, and the others have to agree within 0.05 dB. The filters'
    // droop at this offset is common to all four and cancels.
    for (int i = 1; i < 4; ++i)
        EXPECT_NEAR(20 * std::log10(magnitude[i] / magnitude[0]), 0.0, 0.05) << i;
}

TEST(OfdmInputTest, EightfoldDecimationKeepsTheBandClean)
{
    const double in_rate = 8 * 2048000.0, out_rate = 2048000;
    Collector c;
    // The ratio is exactly 8, so decimation alone would do, but the default resample of 1 still
    // puts an interpolator behind it.
    auto cfg = Config(static_cast<float>(in_rate), SIGMD_FMT_CF32, static_cast<float>(out_rate), &c);
    const InputPtr s{ofdm_input_init(&cfg)};
    ASSERT_NE(s, nullptr);
    Feed(s.get(), Signal(SIGMD_FMT_CF32, in_rate, -0.61e6, 0.5, 163840), SampleBytes(SIGMD_FMT_CF32));
    const ToneFit fit = FitTone(c.out[0], 1000, -0.61e6 / out_rate);
    EXPECT_LT(fit.residual_db, -55.0);
    // Accepts a gain between -2 and 0 dB.
    EXPECT_NEAR(20 * std::log10(std::abs(fit.amplitude) / 0.5), -1.0, 1.0);  // the interpolator's droop
}

TEST(OfdmInputTest, RateOffsetScalesTheResamplingRatio)
{
    // 10 -> 8 Msps without decimation; the tone at 0.05 cycles per input sample
    // leaves at 0.05 x 1.25 x (1 + offset) cycles per output sample.
    for (float offset : {0.0f, 1e-4f, -2e-3f}) {
        SCOPED_TRACE(offset);
        Collector c;
        auto cfg = Config(10e6f, SIGMD_FMT_CF32, 8e6f, &c);
        const InputPtr s{ofdm_input_init(&cfg)};
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->decimator, nullptr);
        // Set after init and before the first write, so that the whole output runs at one ratio.
        ofdm_input_set_rate_offset(s.get(), offset);
        const size_t n = 200000;
        Feed(s.get(), Signal(SIGMD_FMT_CF32, 1.0, 0.05, 1.0, n), SampleBytes(SIGMD_FMT_CF32));
        const double r = 1.25 * (1.0 + offset);
        // An offset of 1e-4 moves the tone from 0.0625 to 0.06250625 cycles per sample, a shift
        // some 300 times the tolerance. A positive offset also means fewer outputs: about 159984
        // rather than 160000.
        EXPECT_NEAR(MeasuredFrequency(c.out[0], 100), 0.05 * r, 2e-8);
        EXPECT_NEAR(static_cast<double>(c.out[0].size()), n / r, 12.0);
        EXPECT_LT(FitTone(c.out[0], 100, 0.05 * r).residual_db, -55.0);
    }
}

TEST(OfdmInputTest, ComplexInt16AtTheWorkingRatePassesInPiecesAndScalesOnlyWhenAsked)
{
    std::vector<int16_t> x(2 * 2500);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<int16_t>(i * 7 - 9000);
    for (int normalize : {0, 1}) {
        SCOPED_TRACE(normalize);
        Collector c;
        auto cfg = Config(9142857, SIGMD_FMT_CS16, 9142857, &c, 0, 0, normalize);
        const InputPtr s{ofdm_input_init(&cfg)};
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->interp[0], nullptr);
        // 10003 bytes at 4 bytes a sample make 2500 samples and 3 bytes over.
        EXPECT_EQ(ofdm_input_write(s.get(), x.data(), static_cast<int>(x.size() * 2 + 3)), 2500);  // the odd bytes drop
        // Without an interpolator a write is delivered in pieces of at most 1024 samples: 1024 +
        // 1024 + 452 = 2500.
        EXPECT_EQ(c.counts, (std::vector<int>{1024, 1024, 452}));
        ASSERT_EQ(c.out[0].size(), 2500u);
        const float scale = normalize ? 1.0f / 32767.0f : 1.0f;
        for (size_t i = 0; i < 2500; ++i) {
            // The comparison is exact, so the stage has to multiply by the rounded reciprocal as
            // done here; dividing by 32767 could differ in the last bit.
            ASSERT_EQ(c.out[0][i].re, static_cast<float>(x[2 * i]) * scale) << i;
            ASSERT_EQ(c.out[0][i].im, static_cast<float>(x[2 * i + 1]) * scale) << i;
        }
        EXPECT_EQ(s->count, 2500);
    }
}

TEST(OfdmInputTest, DecimatedComplexInt16IsNormalisedToo)
{
    // decimation without interpolation still honours normalisation
    Collector c;
    // A ratio of 4 is met by decimation alone, and with resample 0 no interpolator follows.
    auto cfg = Config(4 * 2048000.0f, SIGMD_FMT_CS16, 2048000, &c, 0);
    const InputPtr s{ofdm_input_init(&cfg)};
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->interp[0], nullptr);
    Feed(s.get(), Signal(SIGMD_FMT_CS16, 8192000, 0.3e6, 16000.0, 40960), SampleBytes(SIGMD_FMT_CS16));
    const ToneFit fit = FitTone(c.out[0], 500, 0.3e6 / 2048000);
    EXPECT_NEAR(std::abs(fit.amplitude), 16000.0 / 32767, 0.02);
}

TEST(OfdmInputTest, TwoChannelsRunSideBySide)
{
    Collector c;
    c.channels = 2;
    auto cfg = Config(9.5e6f, SIGMD_FMT_CF32, 9142857, &c, 1, 0, 1, 2);
    const InputPtr s{ofdm_input_init(&cfg)};
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->interp[1], nullptr);
    const auto a = Noise(30000, 1);
    std::vector<sigmd_cf32> b(a.size());
    // Doubling a float is exact, so if both channels run through the same coefficients at the same
    // phase, each output of the second is exactly twice that of the first. This is why the checks
    // below need no tolerance.
    for (size_t i = 0; i < a.size(); ++i)
        b[i] = {2 * a[i].re, 2 * a[i].im};
    for (size_t pos = 0; pos < a.size(); pos += 7000) {
        const int k = static_cast<int>(std::min<size_t>(7000, a.size() - pos));
        const void* chans[2] = {a.data() + pos, b.data() + pos};
        // Push takes one pointer per channel, and the length is the bytes of a single channel, 8
        // per CF32 sample, not the sum of both.
        EXPECT_EQ(ofdm_input_push(s.get(), chans, k * 8), k);
    }
    ASSERT_EQ(c.out[0].size(), c.out[1].size());
    ASSERT_GT(c.out[0].size(), 28000u);
    for (size_t i = 0; i < c.out[0].size(); ++i) {
        ASSERT_EQ(c.out[1][i].re, 2 * c.out[0][i].re) << i;
        ASSERT_EQ(c.out[1][i].im, 2 * c.out[0][i].im) << i;
    }
}

// A write cut into ranges of any length, converted in any order on separate filter
// copies, gives the pieces and samples ofdm_input_push gives, and leaves the stage
// where the next write carries on alike: over ratios below, near and above 1, int16
// and float input, ranges shorter than the filter and writes shorter than a range.
TEST(OfdmInputTest, WriteInRangesMatchesTheWholeWrite)
{
    const struct {
        int format;
        float ratio;
        int channels;
    } cases[] = {
        {SIGMD_FMT_CS16, 1.0f, 1},
        {SIGMD_FMT_CS16, 0.75f, 1},
        {SIGMD_FMT_CS16, 1.9f, 1},
        {SIGMD_FMT_CF32, 1.05f, 2},
    };
    const int writes[] = {1, 9, 2500, 40000, 3, 4096};
    // The last range is longer than the longest write, so each write is then converted in one run.
    const int ranges[] = {1, 7, 1000, 4096, 1 << 20};
    const float out_rate = 9142857.0f;
    for (const auto& k : cases)
        for (const int range : ranges) {
            SCOPED_TRACE(testing::Message() << "format " << k.format << " ratio " << k.ratio << " range " << range);
            Collector whole, split;
            whole.channels = split.channels = k.channels;
            auto a = Config(out_rate * k.ratio, k.format, out_rate, &whole, 1, 0, 1, k.channels);
            // Both stages get the same settings and differ only in their collector. The split
            // calls do not invoke the callback, so the test fills this one itself further down.
            auto b = Config(out_rate * k.ratio, k.format, out_rate, &split, 1, 0, 1, k.channels);
            const InputPtr direct{ofdm_input_init(&a)}, staged{ofdm_input_init(&b)};
            ASSERT_TRUE(direct && staged);
            // two threads' filter copies and input room, used by turns
            std::vector<std::unique_ptr<interp_filter, void (*)(interp_filter*)>> copies;
            std::vector<std::vector<sigmd_cf32>> room;
            interp_filter* filters[2][2] = {};
            sigmd_cf32* x[2][2] = {};
            for (int t = 0; t < 2; ++t)
                for (int c = 0; c < k.channels; ++c) {
                    copies.emplace_back(interp_filter_copy(staged->interp[c]), interp_filter_end);
                    ASSERT_NE(copies.back(), nullptr);
                    filters[t][c] = copies.back().get();
                    // A run needs room for its own samples plus the filter history before them. No
                    // range exceeds the longest write, 40000 samples, which caps the size.
                    room.emplace_back(static_cast<size_t>(std::min(range, 40000)) + OFDM_INPUT_SPLIT_HISTORY);
                    // The pointer stays valid when room grows, since moving the inner vectors
                    // keeps their buffers.
                    x[t][c] = room.back().data();
                }
            const size_t bytes = SampleBytes(k.format);
            const auto signal = Noise(50000, 3);
            std::vector<uint8_t> in[2];
            for (int c = 0; c < k.channels; ++c)
                for (const auto& v : signal) {
                    // Clamping comes before the cast below because converting a float outside the
                    // int16 range is undefined. The factor c + 1 gives the channels different
                    // data, so swapped channels would show.
                    const float f[2] = {std::clamp((c + 1) * 3000 * v.re, -32767.0f, 32767.0f),
                                        std::clamp((c + 1) * 3000 * v.im, -32767.0f, 32767.0f)};
                    const int16_t q[2] = {static_cast<int16_t>(f[0]), static_cast<int16_t>(f[1])};
                    const auto* p = k.format == SIGMD_FMT_CS16 ? reinterpret_cast<const uint8_t*>(q)
                                                               : reinterpret_cast<const uint8_t*>(f);
                    in[c].insert(in[c].end(), p, p + bytes);
                }
            size_t at = 0;
            for (size_t i = 0; i < std::size(writes); ++i) {
                // Cycles through -2e-5, 0 and 2e-5, so the ratio changes between writes. Both
                // stages get the new offset before the write starts.
                const float offset = 2e-5f * static_cast<float>(static_cast<int>(i % 3) - 1);
                ofdm_input_set_rate_offset(direct.get(), offset);
                ofdm_input_set_rate_offset(staged.get(), offset);
                const void* ch[2] = {in[0].data() + at * bytes, k.channels > 1 ? in[1].data() + at * bytes : nullptr};
                const int length = writes[i] * static_cast<int>(bytes);
                ASSERT_EQ(ofdm_input_push(direct.get(), ch, length), writes[i]);
                ofdm_input_split w;
                ASSERT_TRUE(ofdm_input_split_begin(staged.get(), &w, ch, length));
                ASSERT_EQ(w.samples, writes[i]);
                std::vector<sigmd_cf32> out[2];
                for (int c = 0; c < k.channels; ++c)
                    out[c].assign(static_cast<size_t>(w.outputs) + 1, sigmd_cf32{-7.0f, -7.0f});
                sigmd_cf32* o[2] = {out[0].data(), k.channels > 1 ? out[1].data() : nullptr};
                // last range first, the threads' copies by turns
                const int n = (w.samples + range - 1) / range;
                for (int r = n - 1; r >= 0; --r)
                    ofdm_input_split_run(staged.get(), &w, r * range, std::min((r + 1) * range, w.samples),
                                         filters[r & 1], x[r & 1], o);
                for (int c = 0; c < k.channels; ++c)
                    ASSERT_EQ(out[c][static_cast<size_t>(w.outputs)].re, -7.0f) << "beyond the outputs";
                // Rebuilds the callbacks a push would make. The outputs of each input piece lie
                // between the output positions at its two ends, and a piece that yields none is
                // skipped, because the direct stage reports no empty piece.
                for (int from = 0; from < w.samples; from += w.piece) {
                    const int first = ofdm_input_split_outputs_at(&w, from);
                    const int last = ofdm_input_split_outputs_at(&w, std::min(from + w.piece, w.samples));
                    if (last > first) {
                        const sigmd_cf32* piece[2] = {o[0] + first, k.channels > 1 ? o[1] + first : nullptr};
                        Collector::On(&split, piece, last - first);
                    }
                }
                // Ends the write only after its ranges are converted and read, and before the next
                // begin, which continues from the state left here.
                ofdm_input_split_end(staged.get(), &w);
                at += static_cast<size_t>(writes[i]);
            }
            EXPECT_EQ(staged->count, direct->count);
            EXPECT_EQ(split.counts, whole.counts);
            // Guards against the comparison below passing on little or no output.
            ASSERT_GT(whole.out[0].size(), 40000u * 0.5 / k.ratio);
            for (int c = 0; c < k.channels; ++c)
                EXPECT_EQ(0, std::memcmp(split.out[c].data(), whole.out[c].data(),
                                         sizeof(sigmd_cf32) * std::min(split.out[c].size(), whole.out[c].size())));
        }
}

TEST(OfdmInputTest, OnlyAStageThatInterpolatesWithoutDecimatingWritesInRanges)
{
    Collector c;
    // A null channel and a length of 0 are enough here, as only the answer of begin matters and no
    // samples are converted.
    const void* none[1] = {};
    ofdm_input_split w;
    const struct {
        ofdm_input_config config;
        bool ranges;
    } cases[] = {
        {Config(9.5e6f, SIGMD_FMT_CS16, 9142857, &c), true},
        {Config(9142857, SIGMD_FMT_CS16, 9142857, &c, 0), false},       // no interpolator
        {Config(4 * 9.5e6f, SIGMD_FMT_CS16, 9142857, &c), false},       // decimator first
        {Config(4 * 9.5e6f, SIGMD_FMT_RS16, 9142857, &c, 1, 9e6f), false},
    };
    for (const auto& k : cases) {
        const InputPtr s{ofdm_input_init(&k.config)};
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(ofdm_input_split_begin(s.get(), &w, none, 0), k.ranges) << k.config.in_rate;
    }
}
