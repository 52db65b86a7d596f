/*
 * Checks the IQ modulator and the multi-channel modulator through the generic calls: parameters go
 * in, a handle is opened, bytes are written and a Sink gathers what comes out. The IQ part covers
 * rates, tone level and spurs, and samples cut across writes. The multi part covers the common
 * rate, refused channel lists, an exact comparison of the mix with channels run alone, and the
 * limit on how far one channel may lead. A parameter block points at its sink and its channel
 * list, so both are declared before the block and outlive the calls that use them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "TestClasses.h"
#include "dsp/fft.h"
#include "mod/iq_mod.h"
#include "mod/multi_mod.h"

using namespace modtest;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Compares by cross-multiplying, so the fractions need not be reduced: 20000000/2 equals
// 10000000/1. The products stay in int64, which holds for the rates used here.
bool Equal(const frac64& a, int64_t num, int64_t den)
{
    return a.num * den == num * a.den;
}

// Starts from the class defaults so that a test sets only the fields it is about. A null sink is
// enough for rate queries and refused opens, because no output is delivered there.
iq_mod_params IqParams(Sink* sink)
{
    iq_mod_params p;
    sigmd_mod_default_params(&iq_modulator, &p);
    p.h.opaque = sink;
    p.h.write_cb = Sink::Collect;
    return p;
}

// Power spectrum (Blackman-Harris window) of n samples from `first`.
std::vector<double> Spectrum(const std::vector<sigmd_cf32>& y, int first, int n)
{
    // The plan is made out of place, so input and output must be separate buffers, as they are
    // below. The owner ends the plan on return.
    sigmd::COwned<fft_context, &fft_end> fft(fft_init(n, FFT_FLAG_OUT_OF_PLACE));
    std::vector<sigmd_cf32> in(n), out(n);
    for (int i = 0; i < n; ++i) {
        // Dividing by n - 1 makes the window symmetric: the weight is 0.00006 at both ends and 1
        // in the middle. The low side lobes keep the tone's own leakage from counting as a spur.
        const double a = 2 * kPi * i / (n - 1);
        const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
        in[i] = {static_cast<float>(y[first + i].re * w), static_cast<float>(y[first + i].im * w)};
    }
    fft_calc(fft.get(), out.data(), in.data(), nullptr);
    // The power is left unscaled, since the caller only uses the position of the peak and ratios
    // between bins.
    std::vector<double> p(n);
    for (int i = 0; i < n; ++i)
        p[i] = double(out[i].re) * out[i].re + double(out[i].im) * out[i].im;
    return p;
}

std::vector<sigmd_cf32> Noise(int n, unsigned seed)
{
    // A fixed seed gives the same samples on each run, and different seeds give the two channels
    // unrelated signals.
    std::mt19937 gen(seed);
    std::normal_distribution<float> d;
    std::vector<sigmd_cf32> v(n);
    for (auto& c : v)
        c = {d(gen), d(gen)};
    return v;
}

// A channel of the sample class at a low rate, so that the mix ring stays small.
Params ChannelParams(int32_t rate)
{
    Params p = MakeParams(kSampleClass, nullptr);
    p.rate = {rate, 1};
    // The multi modulator refuses a channel whose occupied bandwidth is not known, so a ratio has
    // to be given.
    p.geometry.bw_ratio = 0.5f;
    return p;
}

// Keeps only the pointer to the channel list, and each entry points to its own parameters, so the
// caller must hold both for as long as the block is used.
multi_mod_params MultiParams(const multi_mod_channel* channels, int count, Sink* sink)
{
    multi_mod_params p;
    sigmd_mod_default_params(&multi_modulator, &p);
    p.h.output_format = SIGMD_FMT_CF32;
    p.h.opaque = sink;
    p.h.write_cb = Sink::Collect;
    p.channel_count = count;
    p.channels = channels;
    return p;
}

}  // namespace

// Two real samples make one complex output sample, so real input at 20 MHz gives 10 MHz and half
// an output sample per input sample. Complex input keeps its rate, one for one, even when that
// rate is a fraction such as 64/7 MHz.
TEST(IqModTest, RatesOfComplexAndRealInput)
{
    struct Case {
        int format;
        frac64 input_rate;
        int64_t num, den;  // sample rate
        int64_t per_num, per_den;
    };
    const Case cases[] = {
        {SIGMD_FMT_RF32, {20000000, 1}, 10000000, 1, 1, 2},
        {SIGMD_FMT_RS16, {20000000, 1}, 10000000, 1, 1, 2},
        {SIGMD_FMT_CS16, {64000000, 7}, 64000000, 7, 1, 1},
        {SIGMD_FMT_CF32, {64000000, 7}, 64000000, 7, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        iq_mod_params p = IqParams(nullptr);
        p.h.input_format = c.format;
        p.input_rate = c.input_rate;
        frac64 r;
        ASSERT_EQ(sigmd_mod_get_sample_rate(&iq_modulator, &r, &p), 0);
        EXPECT_TRUE(Equal(r, c.num, c.den));
        ASSERT_EQ(sigmd_mod_get_stream_rate(&iq_modulator, &r, 0, &p), 0);
        EXPECT_TRUE(Equal(r, c.per_num, c.per_den));
    }
    // Each refusal starts from a fresh block, so that exactly one field is wrong and the previous
    // mistake cannot be what causes the failure.
    iq_mod_params bad = IqParams(nullptr);
    bad.h.input_format = SIGMD_FMT_TS188;
    frac64 r;
    EXPECT_LT(sigmd_mod_get_sample_rate(&iq_modulator, &r, &bad), 0);
    EXPECT_EQ(sigmd_mod_open(&iq_modulator, &bad), nullptr);
    bad = IqParams(nullptr);
    bad.h.output_format = SIGMD_FMT_SYMBOL;
    EXPECT_EQ(sigmd_mod_open(&iq_modulator, &bad), nullptr);
    bad = IqParams(nullptr);
    bad.input_rate = {INT64_MAX, 1};  // the resampling ratio would overflow
    EXPECT_LT(sigmd_mod_get_sample_rate(&iq_modulator, &r, &bad), 0);
    EXPECT_EQ(sigmd_mod_open(&iq_modulator, &bad), nullptr);
}

// Sends one tone through and measures its level, its frequency and the strongest other line. In
// the real case 6.5 MHz less the 5 MHz IF leaves 1.5 MHz. A real cosine splits into two halves of
// which one is kept, so the expected amplitude is 0.5 * 20000 / 2 = 5000.
TEST(IqModTest, ToneLeavesAtItsFrequencyAndLevel)
{
    struct Case {
        const char* what;
        int format;
        frac64 input_rate;
        int32_t input_if;
        frac64 output_rate;
        double tone;    // Hz at the input
        double out_hz;  // Hz at the output
        double amplitude;
        double spur_dbc;
    };
    const Case cases[] = {
        {"int16 at 64/7 MHz to 10 MHz", SIGMD_FMT_CS16, {64000000, 7}, 0, {10000000, 1}, 1.5e6, 1.5e6, 0.5 * 20000,
         -50},
        {"real float IF to baseband", SIGMD_FMT_RF32, {20000000, 1}, 5000000, {0, 0}, 6.5e6, 1.5e6, 0.5 * 20000 / 2,
         -40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sink sink;
        iq_mod_params p = IqParams(&sink);
        p.h.input_format = c.format;
        p.h.level = 0.5f;
        p.h.sample_rate = c.output_rate;
        p.input_rate = c.input_rate;
        p.input_if = c.input_if;
        Handle h(sigmd_mod_open(&iq_modulator, &p));
        ASSERT_TRUE(h);
        frac64 out_rate;
        // The second case requests no rate, so the analysis has to ask the class which rate it
        // settled on.
        ASSERT_EQ(sigmd_mod_get_sample_rate(&iq_modulator, &out_rate, &p), 0);
        const double fs_in = double(c.input_rate.num) / c.input_rate.den;
        const double fs_out = double(out_rate.num) / out_rate.den;
        const int n_in = 40000;
        std::vector<uint8_t> in;
        for (int i = 0; i < n_in; ++i) {
            const double ph = 2 * kPi * c.tone * i / fs_in;
            if (c.format == SIGMD_FMT_CS16) {
                const int16_t v[2] = {static_cast<int16_t>(std::lrint(20000 * std::cos(ph))),
                                      static_cast<int16_t>(std::lrint(20000 * std::sin(ph)))};
                in.insert(in.end(), reinterpret_cast<const uint8_t*>(v), reinterpret_cast<const uint8_t*>(v + 2));
            } else {
                const float v = static_cast<float>(20000 * std::cos(ph));
                in.insert(in.end(), reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v + 1));
            }
        }
        ASSERT_EQ(sigmd_mod_write(h.get(), 0, in.data(), static_cast<int>(in.size())), static_cast<int>(in.size()));
        const auto y = sink.As<sigmd_cf32>();
        // Skips the start of the output, where the filters still fill. The 40000 inputs give
        // roughly 43750 and 20000 outputs, well above the 8692 needed.
        const int first = 500, n = 8192;
        ASSERT_GE(static_cast<int>(y.size()), first + n);

        // Turning the output back by the expected frequency and averaging leaves the tone's
        // amplitude. Only the magnitude is used, so the delay and phase of the chain do not
        // matter.
        std::complex<double> a = 0;
        for (int i = first; i < first + n; ++i)
            a += std::complex<double>(y[i].re, y[i].im) * std::polar(1.0, -2 * kPi * c.out_hz * i / fs_out);
        EXPECT_NEAR(20 * std::log10(std::abs(a) / n / c.amplitude), 0.0, 0.1);

        const auto s = Spectrum(y, first, n);
        const int peak = static_cast<int>(std::max_element(s.begin(), s.end()) - s.begin());
        // 1.5 MHz at 10 MHz falls on bin 1228.8, so the peak may be at 1228 or 1229.
        EXPECT_NEAR(peak, c.out_hz / fs_out * n, 1.0);
        double spur = 0;
        for (int i = 0; i < n; ++i) {
            // The distance is circular, because the last bin is next to bin 0. Eight bins either
            // side of the peak are left out, which covers the window's main lobe.
            const int d = std::min(std::abs(i - peak), n - std::abs(i - peak));
            if (d > 8)
                spur = std::max(spur, s[i]);
        }
        EXPECT_LT(10 * std::log10(spur / s[peak]), c.spur_dbc);
    }
}

TEST(IqModTest, SampleSplitBetweenWritesWaitsForItsLastByte)
{
    std::vector<uint8_t> in(4 * 5000);
    std::mt19937 gen(3);
    for (auto& b : in)
        b = static_cast<uint8_t>(gen());
    std::vector<uint8_t> whole, pieces;
    // 4000 bytes are 1000 whole samples. With 1001, successive writes end 1, 2, 3 and then 0 bytes
    // into a sample, so each split position occurs. The write must still report all its bytes as
    // taken.
    for (int piece : {4000, 1001}) {
        Sink sink;
        iq_mod_params p = IqParams(&sink);
        p.h.level = 0.25f;
        Handle h(sigmd_mod_open(&iq_modulator, &p));
        ASSERT_TRUE(h);
        for (size_t at = 0; at < in.size(); at += piece) {
            const int k = static_cast<int>(std::min<size_t>(piece, in.size() - at));
            ASSERT_EQ(sigmd_mod_write(h.get(), 0, in.data() + at, k), k);
        }
        (piece == 4000 ? whole : pieces) = sink.bytes;
    }
    // Fixes the size first: 5000 samples of 8 bytes. Without it two empty outputs would compare
    // equal.
    EXPECT_EQ(whole.size(), 8u * 5000);
    EXPECT_EQ(pieces, whole);
}

TEST(MultiModTest, CommonRateCoversTheChannelsAndTheirOffsets)
{
    struct Case {
        int32_t offset;
        int32_t max_rate;
        int64_t num, den;
    };
    // f is used when it is at least c and within max_rate, otherwise c. Raising the offset from 4
    // to 6 MHz moves the outer edges 4000000 Hz further apart and raises c by 4600000, which is
    // 1.15 times as much. In the last row f = 18285714 exceeds the bound of 18000000.
    const Case cases[] = {
        {4000000, INT_MAX, 128000000, 7},  // f = 18 285 714 >= c = 17 926 856
        {6000000, INT_MAX, 22526856, 1},   // c = 22 526 856 > f
        {4000000, 18000000, 17926856, 1},  // f above the bound
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        Params ch = MakeParams(kSampleClass, nullptr);
        ch.geometry.bw_ratio = 0.83f;
        const multi_mod_channel channels[2] = {{&kSampleClass, &ch, -c.offset}, {&kSampleClass, &ch, c.offset}};
        multi_mod_params p = MultiParams(channels, 2, nullptr);
        p.h.max_rate = c.max_rate;
        frac64 r;
        ASSERT_EQ(sigmd_mod_get_sample_rate(&multi_modulator, &r, &p), 0);
        EXPECT_TRUE(Equal(r, c.num, c.den)) << r.num << "/" << r.den;
    }
}

TEST(MultiModTest, BadChannelListsAreRefused)
{
    Params ch = MakeParams(kSampleClass, nullptr);
    // The first entry is valid, so the null in the second is only found by looking through the
    // whole list. The same list with a count of 0 must fail on the count.
    const multi_mod_channel null_class[2] = {{&kSampleClass, &ch, 0}, {nullptr, &ch, 0}};
    const multi_mod_channel null_params[1] = {{&kSampleClass, nullptr, 0}};
    // a class that does not know its occupied bandwidth
    const Params sym = MakeParams(kSymbolClass, nullptr);
    const multi_mod_channel no_geometry[1] = {{&kSymbolClass, &sym, 0}};
    struct Case {
        const char* what;
        const multi_mod_channel* list;
        int count;
    };
    const Case cases[] = {
        {"no list", nullptr, 2}, {"no channels", null_class, 0},   {"null class", null_class, 2},
        {"null params", null_params, 1}, {"no bandwidth", no_geometry, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        multi_mod_params p = MultiParams(c.list, c.count, nullptr);
        frac64 r;
        EXPECT_EQ(sigmd_mod_get_sample_rate(&multi_modulator, &r, &p), -1);
        EXPECT_EQ(sigmd_mod_get_stream_rate(&multi_modulator, &r, 0, &p), -1);
        EXPECT_EQ(sigmd_mod_open(&multi_modulator, &p), nullptr);
    }
}

TEST(MultiModTest, ChannelsAreSummedSampleExactAtTheirOffsets)
{
    // At 1000 Hz a channel gives two samples of the 2000 Hz mix per input sample, so 3000 inputs
    // make nearly 6000 outputs.
    const Params ch = ChannelParams(1000);
    const multi_mod_channel channels[2] = {{&kSampleClass, &ch, 100}, {&kSampleClass, &ch, -200}};
    const auto x0 = Noise(3000, 1), x1 = Noise(3000, 2);
    const int piece = 100;

    Sink mixed;
    multi_mod_params p = MultiParams(channels, 2, &mixed);
    frac64 common;
    ASSERT_EQ(sigmd_mod_get_sample_rate(&multi_modulator, &common, &p), 0);
    ASSERT_TRUE(Equal(common, 2000, 1));
    EXPECT_EQ(sigmd_mod_get_stream_count(&multi_modulator, &p), 2);
    frac64 r;
    ASSERT_EQ(sigmd_mod_get_stream_rate(&multi_modulator, &r, 1, &p), 0);
    EXPECT_TRUE(Equal(r, 2, 1));
    EXPECT_EQ(sigmd_mod_get_stream_rate(&multi_modulator, &r, 2, &p), -1);
    Handle h(sigmd_mod_open(&multi_modulator, &p));
    ASSERT_TRUE(h);
    // The channels are written in turn, so that neither gets more than 100 inputs, or about 200
    // mix samples, ahead of the other.
    for (int at = 0; at < 3000; at += piece) {
        ASSERT_EQ(sigmd_mod_write(h.get(), 0, x0.data() + at, 8 * piece), 8 * piece);
        ASSERT_EQ(sigmd_mod_write(h.get(), 1, x1.data() + at, 8 * piece), 8 * piece);
    }
    EXPECT_EQ(sigmd_mod_write(h.get(), 2, x1.data(), 8), SIGMD_E_STREAM);
    EXPECT_EQ(sigmd_mod_get_input_count(h.get(), 5), 0u);

    // Each channel alone, at the common rate and its offset.
    std::vector<sigmd_cf32> sum;
    for (int i = 0; i < 2; ++i) {
        Sink alone;
        // Runs the channel by itself with the values the mix needs: the common rate as the
        // requested rate, and the channel's offset as the IF. The piece size is the same too, so
        // both runs see the same sequence of writes.
        Params q = ch;
        q.h.opaque = &alone;
        q.h.write_cb = Sink::Collect;
        q.h.sample_rate = common;
        q.h.if_freq = channels[i].offset;
        Handle single(sigmd_mod_open(&kSampleClass, &q));
        ASSERT_TRUE(single);
        const auto& x = i == 0 ? x0 : x1;
        for (int at = 0; at < 3000; at += piece)
            ASSERT_EQ(sigmd_mod_write(single.get(), 0, x.data() + at, 8 * piece), 8 * piece);
        const auto y = alone.As<sigmd_cf32>();
        sum.resize(std::max(sum.size(), y.size()), sigmd_cf32{0, 0});
        for (size_t k = 0; k < y.size(); ++k)
            sum[k] = {sum[k].re + y[k].re, sum[k].im + y[k].im};
    }
    const auto out = mixed.As<sigmd_cf32>();
    ASSERT_GT(out.size(), 5000u);
    ASSERT_LE(out.size(), sum.size());
    // The floats are compared for equality, not closeness. Adding two values gives the same result
    // in either order, so the order in which the channels are mixed cannot cause a difference.
    for (size_t k = 0; k < out.size(); ++k) {
        ASSERT_EQ(out[k].re, sum[k].re) << k;
        ASSERT_EQ(out[k].im, sum[k].im) << k;
    }
}

TEST(MultiModTest, ChannelHalfARingAheadIsRefused)
{
    const Params ch = ChannelParams(1000);
    const multi_mod_channel channels[2] = {{&kSampleClass, &ch, 0}, {&kSampleClass, &ch, 0}};
    Sink sink;
    multi_mod_params p = MultiParams(channels, 2, &sink);
    Handle h(sigmd_mod_open(&multi_modulator, &p));  // ring of 4000 samples at 2000 Hz
    ASSERT_TRUE(h);
    const auto x = Noise(100, 5);
    // Half the ring is 2000 samples, which ten writes of about 200 reach. The samples held back as
    // history can let an eleventh through. Nothing comes out meanwhile, as the other channel has
    // supplied nothing to add.
    int accepted = 0;
    while (sigmd_mod_write(h.get(), 0, x.data(), 800) == 800)
        ++accepted;
    // about 200 output samples a write (the chain keeps a little history) reach half the ring
    EXPECT_GE(accepted, 10);
    EXPECT_LE(accepted, 11);
    EXPECT_TRUE(sink.bytes.empty());
    // Stream -1 addresses the channels together. It returns 0 because channel 0 takes nothing, yet
    // channel 1 moves on and at most 200 mixed samples come out. That is not enough for channel 0
    // to be accepted again.
    EXPECT_EQ(sigmd_mod_write(h.get(), -1, x.data(), 800), 0);  // only the channel behind takes it
    EXPECT_GT(sink.bytes.size(), 0u);
    EXPECT_LE(sink.bytes.size(), 8u * 200);
    EXPECT_EQ(sigmd_mod_write(h.get(), 0, x.data(), 800), 0);

    EXPECT_NE(multi_mod_get_channel(h.get(), 1), nullptr);
    EXPECT_EQ(multi_mod_get_channel(h.get(), 2), nullptr);
    EXPECT_EQ(multi_mod_get_channel(h.get(), -1), nullptr);
    // A handle of another class has no channels, so even index 0 gives null.
    Handle other(sigmd_mod_open(&kSampleClass, &ch));
    EXPECT_EQ(multi_mod_get_channel(other.get(), 0), nullptr);
}
