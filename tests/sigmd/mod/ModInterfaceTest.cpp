/*
 * Exercises the generic modulator layer with two small test classes, one delivering samples and
 * one delivering symbols, so that rates, geometry and open results can be set at will. The first
 * tests ask only for figures derived from a parameter block: rates, output counts and OFDM
 * geometry. The later ones open a handle, write input and measure what reaches the callback
 * through the resampling chain, the output stage or both. The last two call the timing adapters
 * directly, without a modulator.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "TestClasses.h"
#include "dsp/fft.h"
#include "mod/sigmd_mod.h"

using namespace modtest;

namespace {

using cd = std::complex<double>;

// Cross-multiplies, so an unreduced rate still matches. This also allows exact checks of rates
// with no whole value, such as 27560000/3.
bool EqualFrac(const frac64& a, int64_t num, int64_t den)
{
    return a.num * den == num * a.den;
}

// Root-raised-cosine impulse response, t in symbol periods.
double Rrc(double t, double beta)
{
    constexpr double kPi = 3.14159265358979323846;
    // The general formula is 0/0 at t = 0, so its limit is returned there.
    if (std::fabs(t) < 1e-9)
        return 1.0 - beta + 4.0 * beta / kPi;
    // The second gap is where 1 - x * x is zero, at t = 1/(4 beta), or about 1.667 for beta 0.15.
    // The limit is used here as well. Beta must be above zero.
    if (std::fabs(std::fabs(t) - 1.0 / (4.0 * beta)) < 1e-9)
        return beta / std::sqrt(2.0) *
               ((1 + 2 / kPi) * std::sin(kPi / (4 * beta)) + (1 - 2 / kPi) * std::cos(kPi / (4 * beta)));
    const double x = 4.0 * beta * t;
    return (std::sin(kPi * t * (1 - beta)) + x * std::cos(kPi * t * (1 + beta))) / (kPi * t * (1 - x * x));
}

// Matched-filter output at time tau (symbol periods) of samples spaced by step.
cd Matched(const std::vector<sigmd_cf32>& y, double step, double tau, double beta)
{
    // Only samples within 16 symbols of tau are summed, clipped to the data. With step 0.75 and
    // tau 100 these are samples 112 to 154. If tau lies far outside the data the range is empty
    // and the result is 0. The sum is not normalised, so callers have to remove the gain.
    const int lo = std::max(0, static_cast<int>(std::ceil((tau - 16.0) / step)));
    const int hi = std::min(static_cast<int>(y.size()) - 1, static_cast<int>(std::floor((tau + 16.0) / step)));
    cd z = 0;
    for (int n = lo; n <= hi; ++n)
        z += cd(y[n].re, y[n].im) * Rrc(tau - step * n, beta);
    return z;
}

// Random 64-QAM symbols in two matching forms: the bytes to be written and the points the receiver
// should find, index by index.
struct Qam64 {
    std::vector<uint8_t> bytes;  // symbol bytes: I index low nibble, Q index high
    std::vector<cd> points;      // levels -7 .. 7

    Qam64(int n, unsigned seed)
    {
        std::mt19937 gen(seed);
        // Indices 4 to 11 are the inner eight of a 16-level grid, where 2i - 15 runs from -7 to 7.
        // The mean power of these points is 42, hence the division by sqrt(42) in the tests that
        // set a level.
        std::uniform_int_distribution<int> d(4, 11);
        for (int k = 0; k < n; ++k) {
            const int i = d(gen), q = d(gen);
            // The shift binds tighter than the or, so i = 4 and q = 11 give byte 0xB4 and the
            // point (-7, 7).
            bytes.push_back(static_cast<uint8_t>(i | q << 4));
            points.emplace_back(2 * i - 15, 2 * q - 15);
        }
    }
};

// Writes the symbols in pieces, as a class would deliver them.
void WriteAll(sigmd_mod_handle* h, const std::vector<uint8_t>& data, int piece)
{
    for (size_t at = 0; at < data.size(); at += piece) {
        const int n = static_cast<int>(std::min<size_t>(piece, data.size() - at));
        // A failed assertion leaves only this helper. The calling test goes on and then judges an
        // incomplete output.
        ASSERT_EQ(sigmd_mod_write(h, 0, data.data() + at, n), n);
    }
}

}  // namespace

TEST(ModInterfaceTest, FormatBitsPerUnit)
{
    // The position in the table is the format code. Codes 0, 12 and -1 name no format and give 0
    // bits.
    const int bits[] = {0, 32, 64, 8, 4, 2, 4, 8, 8, 8, 16, 32, 0};
    for (int code = 0; code <= 12; ++code)
        EXPECT_EQ(sigmd_format_bits(code), bits[code]) << code;
    EXPECT_EQ(sigmd_format_bits(-1), 0);
}

TEST(ModInterfaceTest, RateRulesFollowBoundsAndRequests)
{
    struct Case {
        const char* what;
        const sigmd_mod_class* cls;
        frac64 native;
        int32_t min, max;
        frac64 requested;
        int32_t format, shaping, status;
        int want_status;
        int64_t num, den;
    };
    // Shaped classes try 4R/3, here 9186667 Hz, then twice the rate, 13780000 Hz. Plain ones keep
    // 9142857 Hz if the bounds allow it and otherwise try 14/15 (8533333) and 6/7 (7836735).
    // Bounds of 8 to 8.5 MHz lie between those two, so nothing fits. Below the minimum a plain
    // rate is doubled until it fits: 1 MHz with a minimum of 3 MHz becomes 4 MHz.
    const Case cases[] = {
        {"shaped, no lower bound: 4/3", &kSymbolClass, {6890000, 1}, 0, INT_MAX, {0, 0}, 2, 1, 0, 0, 27560000, 3},
        {"shaped, 4R/3 below min: x2", &kSymbolClass, {6890000, 1}, 10000000, INT_MAX, {0, 0}, 2, 1, 0, 0, 13780000, 1},
        {"shaped, 4R/3 above max", &kSymbolClass, {6890000, 1}, 0, 9000000, {0, 0}, 1, 1, 0, -1, 0, 1},
        {"shaped, x2 above max", &kSymbolClass, {6890000, 1}, 10000000, 12000000, {0, 0}, 2, 1, 0, -1, 0, 1},
        {"plain, 14/15 fits", &kSampleClass, {64000000, 7}, 8000000, 9000000, {0, 0}, 2, 1, 0, 0, 128000000, 15},
        {"plain, 6/7 fits", &kSampleClass, {64000000, 7}, 7000000, 8000000, {0, 0}, 2, 1, 0, 0, 384000000, 49},
        {"plain, nothing fits", &kSampleClass, {64000000, 7}, 8000000, 8500000, {0, 0}, 2, 1, 0, -1, 0, 1},
        {"request overrides bounds", &kSampleClass, {64000000, 7}, 8000000, 8500000, {10000000, 1}, 2, 1, 0, 0,
         10000000, 1},
        {"plain, within bounds", &kSampleClass, {64000000, 7}, 0, INT_MAX, {0, 0}, 1, 1, 0, 0, 64000000, 7},
        {"plain, below bounds: x4", &kSampleClass, {1000000, 1}, 3000000, INT_MAX, {0, 0}, 2, 1, 0, 0, 4000000, 1},
        {"plain, max below min", &kSampleClass, {1000000, 1}, 3000000, 2000000, {0, 0}, 2, 1, 0, -1, 0, 1},
        {"symbol output keeps the native rate", &kSymbolClass, {6890000, 1}, 10000000, 11000000, {0, 0}, 3, 1, 0, 0,
         6890000, 1},
        {"shaping switched off: plain rule", &kSymbolClass, {6890000, 1}, 0, INT_MAX, {0, 0}, 2, 0, 0, 0, 6890000, 1},
        {"class status passed on", &kSampleClass, {64000000, 7}, 0, INT_MAX, {0, 0}, 2, 1, -7, -7, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Params p = MakeParams(*c.cls, nullptr);
        p.rate = c.native;
        p.h.min_rate = c.min;
        p.h.max_rate = c.max;
        p.h.sample_rate = c.requested;
        p.h.output_format = c.format;
        p.h.shaping = c.shaping;
        p.status = c.status;
        frac64 rate{0, 1};
        ASSERT_EQ(sigmd_mod_get_sample_rate(c.cls, &rate, &p), c.want_status);
        // The rate is compared only after success, as a failing call is held to nothing but its
        // status.
        if (c.want_status == 0) {
            EXPECT_TRUE(EqualFrac(rate, c.num, c.den)) << rate.num << "/" << rate.den;
        }
    }
}

TEST(ModInterfaceTest, StreamInputAndSymbolRatesFollowTheRatio)
{
    Params p = MakeParams(kSymbolClass, nullptr);
    p.rate = {6890000, 1};
    // Each byte makes two symbols, so at ratio 4/3 it makes 8/3 output samples, and 6890000
    // symbols a second need 3445000 bytes a second.
    p.per_unit = {2, 1};  // two symbols per input byte
    frac64 r;
    ASSERT_EQ(sigmd_mod_get_stream_rate(&kSymbolClass, &r, 0, &p), 0);
    EXPECT_TRUE(EqualFrac(r, 8, 3));  // output samples per byte at ratio 4/3
    ASSERT_EQ(sigmd_mod_get_input_rate(&kSymbolClass, &r, 0, &p), 0);
    EXPECT_TRUE(EqualFrac(r, 3445000, 1));
    ASSERT_EQ(sigmd_mod_get_symbols_per_unit(&kSymbolClass, &r, 0, &p), 0);
    EXPECT_TRUE(EqualFrac(r, 2, 1));

    // A sample class has no symbols, so the symbol queries fail with -1. Its own status, -3 below,
    // is passed through unchanged by the other rate calls.
    Params q = MakeParams(kSampleClass, nullptr);
    EXPECT_EQ(sigmd_mod_get_symbol_rate(&kSampleClass, &r, &q), -1);
    EXPECT_EQ(sigmd_mod_get_symbols_per_unit(&kSampleClass, &r, 0, &q), -1);
    q.status = -3;
    EXPECT_EQ(sigmd_mod_get_stream_rate(&kSampleClass, &r, 0, &q), -3);
    EXPECT_EQ(sigmd_mod_get_input_rate(&kSampleClass, &r, 0, &q), -3);
}

TEST(ModInterfaceTest, OutputCountOfTheOutputStage)
{
    struct Case {
        int outputs, multi, tx, rx, raw, want;
    };
    // Without the output stage the count is the class's own. With it, the outputs are taken in
    // groups of tx, each giving rx signals: 4 outputs, tx 2 and rx 3 make 2 * 3 = 6. Raw outputs
    // add the links, 2 * 2 * 3 = 12, and the 4 class outputs, 22 in all. A tx of 0, or one that
    // does not divide the outputs, gives -1.
    const Case cases[] = {
        {2, 0, 1, 1, 0, 2}, {2, 1, 2, 1, 0, 1}, {2, 1, 2, 1, 1, 5},  {2, 1, 3, 1, 0, -1},
        {4, 1, 2, 3, 0, 6}, {4, 1, 2, 3, 1, 22}, {1, 1, 1, 1, 0, 1}, {1, 1, 0, 1, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.outputs << " " << c.multi << " " << c.tx << " " << c.rx << " " << c.raw);
        Params p = MakeParams(kSampleClass, nullptr);
        p.outputs = c.outputs;
        p.h.multi_output = c.multi;
        p.h.tx_count = c.tx;
        p.h.rx_count = c.rx;
        p.h.raw_outputs = c.raw;
        EXPECT_EQ(sigmd_mod_get_output_count(&kSampleClass, &p), c.want);
    }
    Params s = MakeParams(kSymbolClass, nullptr);
    EXPECT_EQ(sigmd_mod_get_output_count(&kSymbolClass, &s), 1);
}

TEST(ModInterfaceTest, OfdmGeometryIsScaledToTheOutputRate)
{
    Params p = MakeParams(kSampleClass, nullptr);
    p.geometry = {2048, 64, 0.83f};
    // The lengths grow with the sample rate and the bandwidth ratio shrinks by the same factor:
    // 2048 * 35/32 = 2240, 64 * 35/32 = 70.
    p.h.sample_rate = {10000000, 1};  // ratio 35/32
    ofdm_params g;
    sigmd_mod_get_ofdm_params(&kSampleClass, &g, &p);
    EXPECT_EQ(g.fft_size, 2240);
    EXPECT_EQ(g.guard_len, 70);
    EXPECT_FLOAT_EQ(g.bw_ratio, 0.83f * 32 / 35);

    // Only known figures are scaled, so -1 must not turn into another negative number. The guard
    // gives 109.375, reported as 109.
    p.geometry = {-1, 100, 0.5f};  // unknown FFT size stays unknown
    sigmd_mod_get_ofdm_params(&kSampleClass, &g, &p);
    EXPECT_EQ(g.fft_size, -1);
    EXPECT_EQ(g.guard_len, 109);

    // Without a rate there is no ratio to scale by, and the geometry comes back as the class
    // stated it.
    p.status = -1;  // no rate: the class's own figures
    p.geometry = {2048, 64, 0.83f};
    sigmd_mod_get_ofdm_params(&kSampleClass, &g, &p);
    EXPECT_EQ(g.fft_size, 2048);

    // A class without geometry reports both lengths as -1 and the bandwidth ratio as 0.
    Params s = MakeParams(kSymbolClass, nullptr);
    sigmd_mod_get_ofdm_params(&kSymbolClass, &g, &s);
    EXPECT_EQ(g.fft_size, -1);
    EXPECT_EQ(g.guard_len, -1);
    EXPECT_EQ(g.bw_ratio, 0.0f);
}

TEST(ModInterfaceTest, OpenBuildsTheChainTheRatesNeed)
{
    struct Case {
        const char* what;
        const sigmd_mod_class* cls;
        int32_t format, shaping, multi, outputs, fail_open, status, if_freq;
        frac64 requested;
        bool opens, chain;
        double ratio;  // output samples per input unit
    };
    // A chain is expected when the ratio is not 1, when symbols must be mapped to samples, or when
    // an IF shift is asked for. An output stage by itself does not need one, but it does need
    // complex output. Several class outputs are accepted only at unit ratio, since they cannot go
    // through the chain.
    const Case cases[] = {
        {"unit ratio, samples", &kSampleClass, 2, 1, 0, 1, 0, 0, 0, {0, 0}, true, false, 1.0},
        {"symbol output", &kSymbolClass, 3, 1, 0, 1, 0, 0, 0, {0, 0}, true, false, 1.0},
        {"symbols mapped, unit ratio", &kSymbolClass, 2, 0, 0, 1, 0, 0, 0, {0, 0}, true, true, 1.0},
        {"shaped 4/3", &kSymbolClass, 2, 1, 0, 1, 0, 0, 0, {0, 0}, true, true, 4.0 / 3},
        {"shaped x4 by halving", &kSymbolClass, 1, 1, 0, 1, 0, 0, 0, {4 * 6890000, 1}, true, true, 4.0},
        {"plain 35/32", &kSampleClass, 2, 1, 0, 1, 0, 0, 0, {10000000, 1}, true, true, 35.0 / 32},
        {"plain 1/2", &kSampleClass, 2, 1, 0, 1, 0, 0, 0, {32000000, 7}, true, true, 0.5},
        {"plain x3 by halving", &kSampleClass, 1, 1, 0, 1, 0, 0, 0, {192000000, 7}, true, true, 3.0},
        {"IF shift", &kSampleClass, 2, 1, 0, 1, 0, 0, 1000000, {10000000, 1}, true, true, 35.0 / 32},
        {"output stage", &kSampleClass, 1, 1, 1, 1, 0, 0, 0, {0, 0}, true, false, 1.0},
        {"output stage behind a chain", &kSymbolClass, 2, 1, 1, 1, 0, 0, 0, {0, 0}, true, true, 4.0 / 3},
        {"output stage needs complex output", &kSymbolClass, 3, 1, 1, 1, 0, 0, 0, {0, 0}, false, false, 0},
        {"several outputs at unit ratio", &kSampleClass, 2, 1, 1, 2, 0, 0, 0, {0, 0}, true, false, 1.0},
        {"several outputs need a chain", &kSampleClass, 2, 1, 1, 2, 0, 0, 0, {10000000, 1}, false, false, 0},
        {"class refuses", &kSampleClass, 2, 1, 0, 1, 1, 0, 0, {0, 0}, false, false, 0},
        {"no rate", &kSampleClass, 2, 1, 0, 1, 0, -2, 0, {0, 0}, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sink sink;
        Params p = MakeParams(*c.cls, &sink);
        p.rate = c.cls == &kSymbolClass ? frac64{6890000, 1} : frac64{64000000, 7};
        p.shape.gain = 1.0f;
        p.h.output_format = c.format;
        p.h.shaping = c.shaping;
        p.h.multi_output = c.multi;
        // The transmitter count follows the number of outputs, so the output count is valid and a
        // refused open has the cause its row names.
        p.h.tx_count = c.outputs;
        p.outputs = c.outputs;
        p.fail_open = c.fail_open;
        p.status = c.status;
        p.h.if_freq = c.if_freq;
        p.h.sample_rate = c.requested;
        Handle h(sigmd_mod_open(c.cls, &p));
        ASSERT_EQ(h != nullptr, c.opens);
        if (!h)
            continue;
        EXPECT_EQ(h->resampler != nullptr, c.chain);
        EXPECT_EQ(h->stage != nullptr, c.multi != 0);
        EXPECT_EQ(h->cls, c.cls);

        // Symbols at the grid's corners, or samples on a slow tone.
        const int units = 40000;
        std::vector<uint8_t> in;
        if (c.cls == &kSymbolClass) {
            // The masks put both nibbles in the range 12 to 15. The multiplier 37 varies them from
            // one symbol to the next.
            for (int i = 0; i < units; ++i)
                in.push_back(static_cast<uint8_t>((i * 37) & 0x33) | 0xCC);
        } else {
            std::vector<sigmd_cf32> x(units);
            for (int i = 0; i < units; ++i)
                x[i] = {std::cos(0.01f * i), std::sin(0.01f * i)};
            in.assign(reinterpret_cast<uint8_t*>(x.data()), reinterpret_cast<uint8_t*>(x.data() + units));
        }
        // 1000 symbols of one byte or 1000 samples of 8 bytes, so both classes are fed the same
        // number of units a write.
        WriteAll(h.get(), in, c.cls == &kSymbolClass ? 1000 : 8000);
        const int bytes_per_sample = c.format == 1 ? 4 : c.format == 2 ? 8 : 1;
        const double produced = static_cast<double>(sink.bytes.size()) / bytes_per_sample;
        // The margin of 200 samples allows for history held in the filters when writing stops. At
        // ratio 4/3 the 40000 units should give about 53333 samples.
        EXPECT_NEAR(produced, units * c.ratio, 200) << produced;
        // With no chain the input must arrive byte for byte, even through an output stage. Int16
        // output is left out because the conversion changes the bytes.
        if (!c.chain && c.format != 1) {
            EXPECT_EQ(sink.bytes, in);
        }
    }
}

TEST(ModInterfaceTest, SymbolMapAtUnitRatioScalesTheGrid)
{
    Sink sink;
    Params p = MakeParams(kSymbolClass, &sink);
    p.rate = {1000000, 1};
    // With shaping off the ratio is 1, so each symbol becomes exactly one sample with no filter
    // spreading it over its neighbours.
    p.h.shaping = 0;
    p.shape.gain = 0.5f;
    Handle h(sigmd_mod_open(&kSymbolClass, &p));
    ASSERT_TRUE(h);
    std::vector<uint8_t> sym(64);
    for (int i = 0; i < 64; ++i)
        sym[i] = static_cast<uint8_t>(i * 5);
    WriteAll(h.get(), sym, 64);
    auto out = sink.As<sigmd_cf32>();
    ASSERT_EQ(out.size(), sym.size());
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(out[i].re, 0.5f * ((sym[i] & 15) * 2 - 15));
        EXPECT_EQ(out[i].im, 0.5f * ((sym[i] >> 4) * 2 - 15));
    }
}

// Recovers the symbols as a receiver would: find the delay, apply the matched filter, remove one
// complex gain, then decide. Neither the delay nor the scale of the chain has to be known in
// advance.
TEST(ModInterfaceTest, ShapedQam64ComesBackThroughAMatchedFilter)
{
    constexpr double kBeta = 0.15;
    const float level = 1000.0f;
    const Qam64 qam(12000, 7);
    Sink sink;
    Params p = MakeParams(kSymbolClass, &sink);
    p.rate = {6890000, 1};
    // The points have a mean power of 42, so this gain brings the shaped signal to level squared.
    p.shape = {1, static_cast<float>(kBeta), level / std::sqrt(42.0f)};
    p.h.level = level;
    Handle h(sigmd_mod_open(&kSymbolClass, &p));
    ASSERT_TRUE(h);
    frac64 rate;
    ASSERT_EQ(sigmd_mod_get_sample_rate(&kSymbolClass, &rate, &p), 0);
    ASSERT_TRUE(EqualFrac(rate, 27560000, 3));
    // 997 is prime, so the cuts between writes fall at changing places relative to blocks inside
    // the chain.
    WriteAll(h.get(), qam.bytes, 997);
    const auto y = sink.As<sigmd_cf32>();
    const double step = 0.75;  // symbol periods per output sample

    // The chain's delay (it may lead: the resampler starts with history): the offset
    // whose matched-filter samples correlate best.
    auto metric = [&](double delay) {
        cd c = 0;
        double e = 0;
        for (int k = 100; k < 400; ++k) {
            const cd z = Matched(y, step, k + delay, kBeta);
            c += z * std::conj(qam.points[k]);
            e += std::norm(z);
        }
        return std::abs(c) / std::sqrt(e + 1e-30);
    };
    double best = 0, best_metric = -1;
    for (double d = -30; d < 30; d += 0.125)
        if (const double m = metric(d); m > best_metric)
            best_metric = m, best = d;
    // The fine search needs a fixed centre. Its loop updates best, so bounds taken from best would
    // move while it runs. The steps go from 1/8 to 1/256 of a symbol.
    const double coarse = best;
    for (double d = coarse - 0.125; d <= coarse + 0.125; d += 1.0 / 256)
        if (const double m = metric(d); m > best_metric)
            best_metric = m, best = d;

    // 100 symbols are dropped at each end, where the filters of the chain or the 16-symbol matched
    // filter lack data.
    const int first = 100, last = static_cast<int>(qam.points.size()) - 100;
    std::vector<cd> z;
    cd num = 0;
    double den = 0;
    for (int k = first; k < last; ++k) {
        z.push_back(Matched(y, step, k + best, kBeta));
        num += z.back() * std::conj(qam.points[k]);
        den += std::norm(qam.points[k]);
    }
    // The least-squares gain between received and sent points. Dividing by it removes the scale
    // and a constant rotation, so what remains is distortion.
    const cd gain = num / den;
    double err = 0, ref = 0;
    int wrong = 0;
    for (int k = first; k < last; ++k) {
        const cd v = z[k - first] / gain;
        const cd s = qam.points[k];
        err += std::norm(v - s);
        ref += std::norm(s);
        // Rounds to the nearest odd level: 3.9 becomes 3 and 4.1 becomes 5. Values beyond the grid
        // are held at -7 or 7.
        auto decide = [](double x) { return std::clamp(2.0 * std::floor(x / 2.0) + 1.0, -7.0, 7.0); };
        if (decide(v.real()) != s.real() || decide(v.imag()) != s.imag())
            ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_LT(10 * std::log10(err / ref), -30.0);
}

TEST(ModInterfaceTest, WhiteNoiseMeasuresAtItsSnrBehindTheShapedChain)
{
    const float level = 2000.0f;
    const Qam64 qam(750000, 11);
    // Gathers powers as the blocks arrive, so about a million samples on several outputs need not
    // be stored.
    struct Split {
        double signal = 0, noise = 0;
        int64_t samples = 0;
        static void Take(void* opaque, const void* data, int length, const void*)
        {
            auto* s = static_cast<Split*>(opaque);
            // With several outputs the data argument is an array of pointers, one per output,
            // while length is the byte count of a single output. Entry 0 is the receiver and entry
            // 2 the class output. Their difference is pure noise only because no echo or frequency
            // offset is set.
            auto items = static_cast<const sigmd_cf32* const*>(data);
            const int n = length / 8;
            for (int i = 0; i < n; ++i) {
                const sigmd_cf32 rx = items[0][i], clean = items[2][i];
                s->signal += double(clean.re) * clean.re + double(clean.im) * clean.im;
                const double dr = rx.re - clean.re, di = rx.im - clean.im;
                s->noise += dr * dr + di * di;
            }
            s->samples += n;
        }
    } split;
    Params p = MakeParams(kSymbolClass, nullptr);
    p.h.opaque = &split;
    p.h.write_cb = Split::Take;
    p.rate = {6890000, 1};
    p.shape = {1, 0.15f, level / std::sqrt(42.0f)};
    p.h.level = level;
    p.h.multi_output = 1;
    p.h.raw_outputs = 1;  // receiver, link and class output: the noise is their difference
    ASSERT_EQ(sigmd_mod_get_output_count(&kSymbolClass, &p), 3);
    Handle h(sigmd_mod_open(&kSymbolClass, &p));
    ASSERT_TRUE(h);
    // Set before the first write, so that all the samples counted carry noise.
    sigmd_mod_set_noise(h.get(), 0, 1, 20.0f, 0);
    WriteAll(h.get(), qam.bytes, 4096);
    // 750000 symbols at ratio 4/3 make 1000000 samples, less a little history. So many are needed
    // for the power estimate to settle within 0.1 dB.
    ASSERT_GE(split.samples, 990000);
    EXPECT_NEAR(10 * std::log10(split.signal / split.noise), 20.0, 0.1);
    // The class signal itself must have a mean power of level squared, since the noise is set
    // relative to the level.
    EXPECT_NEAR(10 * std::log10(split.signal / split.samples / (double(level) * level)), 0.0, 0.2);
}

TEST(ModInterfaceTest, BandwidthCorrectionRefersTheSnrToTheOccupiedBand)
{
    struct Case {
        float bw_ratio;
        int correct;
        double want_db;  // noise power below level^2
    };
    // With half the band occupied, correction raises the total noise to 16.99 dB below the level.
    // Half of that falls in the band, which restores 20 dB there. A ratio of 0 means the bandwidth
    // is unknown, and the request is then used uncorrected.
    const Case cases[] = {{0.5f, 0, 20.0}, {0.5f, 1, 20.0 + 10 * std::log10(0.5)}, {0.0f, 1, 20.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bw_ratio << " " << c.correct);
        Sink sink;
        Params p = MakeParams(kSampleClass, &sink);
        p.h.multi_output = 1;
        p.h.level = 100.0f;
        p.geometry.bw_ratio = c.bw_ratio;
        Handle h(sigmd_mod_open(&kSampleClass, &p));
        ASSERT_TRUE(h);
        EXPECT_FLOAT_EQ(h->ofdm.bw_ratio, c.bw_ratio);
        sigmd_mod_set_noise(h.get(), 0, 1, 20.0f, c.correct);
        // Silent input leaves only the noise to measure. It also shows that the noise follows the
        // configured level and not the power of the signal.
        std::vector<sigmd_cf32> zeros(200000, sigmd_cf32{0, 0});
        ASSERT_EQ(sigmd_mod_write(h.get(), 0, zeros.data(), 8 * 200000), 8 * 200000);
        const auto out = sink.As<sigmd_cf32>();
        double e = 0;
        for (const auto& s : out)
            e += double(s.re) * s.re + double(s.im) * s.im;
        EXPECT_NEAR(10 * std::log10(e / out.size() / (100.0 * 100.0)), -c.want_db, 0.1);
    }
}

TEST(ModInterfaceTest, StageControlsNeedAStageAndPassItsRefusals)
{
    Sink sink;
    Params p = MakeParams(kSampleClass, &sink);
    // Opened without an output stage: the controls that return a status must fail with -1, while
    // flush and the input count still answer.
    Handle plain(sigmd_mod_open(&kSampleClass, &p));
    ASSERT_TRUE(plain);
    sigmd_path path{0, 0, 1.0f, 0.0f, 0.0f, 0.0f};
    EXPECT_EQ(sigmd_mod_set_paths(plain.get(), 0, &path, 1), -1);
    EXPECT_EQ(sigmd_mod_get_paths(plain.get(), 0, &path, 1), -1);
    EXPECT_EQ(sigmd_mod_set_freq_offset(plain.get(), 0, 0.01f), -1);
    EXPECT_EQ(sigmd_mod_set_rate_offset(plain.get(), 0, 1, 0.001f), -1);
    EXPECT_EQ(sigmd_mod_set_cw(plain.get(), 0, 1, 0.1f, -10.0f), -1);
    EXPECT_EQ(sigmd_mod_set_noise_bursts(plain.get(), 0, 10, 30, 0, 2, 100, 100, 100), -1);
    sigmd_mod_set_noise(plain.get(), 0, 1, 10.0f, 0);  // nothing to set, nothing happens
    EXPECT_EQ(sigmd_mod_flush(plain.get()), 0);
    EXPECT_EQ(sigmd_mod_get_input_count(plain.get(), 0), 0u);

    // The same block, now with a stage of one transmitter and one receiver. The calls below mix
    // accepted settings with ones the stage refuses, such as receiver 1, and a refusal must come
    // back as -1.
    p.h.multi_output = 1;
    Handle staged(sigmd_mod_open(&kSampleClass, &p));
    ASSERT_TRUE(staged);
    EXPECT_EQ(sigmd_mod_set_paths(staged.get(), 0, &path, 1), 0);
    // Reading the paths returns how many there are, whereas setting them returns 0.
    EXPECT_EQ(sigmd_mod_get_paths(staged.get(), 0, &path, 1), 1);
    EXPECT_EQ(sigmd_mod_set_freq_offset(staged.get(), 0, 0.01f), 0);
    EXPECT_EQ(sigmd_mod_set_freq_offset(staged.get(), 1, 0.01f), -1);  // one receiver only
    EXPECT_EQ(sigmd_mod_set_cw(staged.get(), 0, 1, 0.1f, -10.0f), 0);
    EXPECT_EQ(sigmd_mod_set_cw(staged.get(), 3, 1, 0.1f, -10.0f), -1);
    EXPECT_EQ(sigmd_mod_set_rate_offset(staged.get(), 0, 1, 0.02f), -1);
    // This call passes on a number from the stage, not just 0 for success.
    EXPECT_EQ(sigmd_mod_set_noise_bursts(staged.get(), 0, 10, 30, 0, 2, 101, 100, 99), 100);
}

TEST(ModInterfaceTest, TimedOutputAdapterStampsEachBlock)
{
    struct Seen {
        std::vector<int> lengths;
        std::vector<sigmd_output_timestamp> records;
        int nulls = 0;
        static void Take(void* opaque, const void*, int length, const void* timing)
        {
            auto* s = static_cast<Seen*>(opaque);
            s->lengths.push_back(length);
            if (timing)
                s->records.push_back(*static_cast<const sigmd_output_timestamp*>(timing));
            else
                ++s->nulls;
        }
    } seen;
    sigmd_timed_output ctx{Seen::Take, &seen, SIGMD_FMT_CS16, {0, 7, 1000, 5, 3}};
    uint8_t block[400] = {};
    timed_output_adapter(&ctx, block, 400);
    EXPECT_EQ(seen.nulls, 1);
    // In mode 0 the callback gets a null timing pointer, and the clock stays at 5 however much is
    // delivered.
    EXPECT_EQ(ctx.timing.time, 5u);  // mode 0 keeps no time

    ctx.timing.mode = 1;
    // 400 bytes of int16 pairs are 100 samples, so each block advances the clock by 700. A record
    // carries the time at which its block starts: 5, then 705. The clock afterwards is 1405 mod
    // 1000 = 405.
    timed_output_adapter(&ctx, block, 400);  // 100 samples of 7 units
    timed_output_adapter(&ctx, block, 400);
    ASSERT_EQ(seen.records.size(), 2u);
    EXPECT_EQ(seen.records[0].type, 1);
    EXPECT_EQ(seen.records[0].ticks, 5);
    EXPECT_EQ(seen.records[0].modulus, 1000u);
    EXPECT_EQ(seen.records[0].zero, 0);
    EXPECT_EQ(seen.records[0].utc_offset, 3);
    EXPECT_EQ(seen.records[1].ticks, 705);
    EXPECT_EQ(ctx.timing.time, (705u + 700u) % 1000u);

    // Here 400 bytes are only 50 samples of 3 units, which adds 150. The result, 1140, passes the
    // modulus of 1000 and must be kept as it is.
    ctx.timing = {2, 3, 1000, 990, 0};  // absolute time is not reduced; float samples are 8 bytes
    ctx.output_format = SIGMD_FMT_CF32;
    timed_output_adapter(&ctx, block, 400);
    EXPECT_EQ(seen.records.back().type, 2);
    EXPECT_EQ(ctx.timing.time, 990u + 150u);
}

TEST(ModInterfaceTest, TimedPacketAdapterScalesTheStreamTime)
{
    struct Seen {
        int id = -1, length = 0;
        sigmd_packet_time time{};
        // Copies the time record while the callback runs, so the test does not depend on the
        // record lasting after the call.
        static void Take(void* opaque, int id, const void*, int length, const void* time)
        {
            auto* s = static_cast<Seen*>(opaque);
            s->id = id;
            s->length = length;
            s->time = *static_cast<const sigmd_packet_time*>(time);
        }
    } seen;
    const sigmd_time_base base{1000, 3, 77};
    // The stream's time is 25 and the base is 1000 with factor 3, so the packet is stamped (1000 +
    // 25) * 3 = 3075. The base's 77 goes along unchanged.
    sigmd_timed_stream stream{Seen::Take, &seen, 4, 25, &base};
    uint8_t packet[188] = {};
    EXPECT_EQ(timed_packet_adapter(&stream, packet, 188), 0);
    EXPECT_EQ(seen.id, 4);
    EXPECT_EQ(seen.length, 188);
    EXPECT_EQ(seen.time.ticks, 3075);
    EXPECT_EQ(seen.time.extra, 77);
    EXPECT_EQ(seen.time.zero, 0);
    // Without a callback the packet cannot be delivered, so the adapter returns -1 instead of
    // calling through null.
    stream.packet_cb = nullptr;
    EXPECT_EQ(timed_packet_adapter(&stream, packet, 188), -1);
}
