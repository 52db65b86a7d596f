/*
 * Runs the resampler beside a slower model in double precision, and against results that can be
 * computed directly: a tone's own values, the output count over a long run, and constant input.
 * Most of the checks turn on the fractional read position, which each block hands to the next, so
 * blocks are fed in order to one resampler and their sizes vary from one sample to 20480. The
 * remaining tests cover which configurations are accepted, the empty block and the scaling of
 * 16-bit input.
 */
#include "Demod/RationalResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace Kvapi {
namespace {

using Cf = std::complex<float>;
constexpr int kIn = RationalResampler::kInputRate;
constexpr int kOut = RationalResampler::kOutputRate;

// The phase is taken from the absolute index start + k, so consecutive blocks join into one
// unbroken tone as long as the caller advances start by each block's length.
std::vector<Cf> Tone(int n, int start, double w)
{
    std::vector<Cf> v(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        v[size_t(k)] = {float(std::cos(w * (start + k))), float(std::sin(w * (start + k)))};
    return v;
}

// The same pipeline in double: the taps over the whole history, then per block the carried
// position stepping through the block.
class Reference
{
public:
    // One zero per tap goes in front of the history, so the very first sample already has a full
    // window behind it, as with a cleared delay line.
    explicit Reference(std::vector<double> taps) : m_Taps(std::move(taps)),
        m_HistI(m_Taps.size(), 0.0), m_HistQ(m_Taps.size(), 0.0) {}

    std::vector<std::complex<double>> Block(const std::vector<Cf>& in)
    {
        std::vector<double> fi, fq;
        for (const Cf& x : in) {
            m_HistI.push_back(x.real());
            m_HistQ.push_back(x.imag());
            fi.push_back(Fir(m_HistI));
            fq.push_back(Fir(m_HistQ));
        }
        const double step = double(kIn) / kOut;
        const int n = int(in.size());
        std::vector<std::complex<double>> out;
        double c = m_Pos;
        // Interpolation reads samples k and k + 1, so the loop ends before n - 1. A carried
        // position can be negative: at -0.5 int() truncates to k = 0 and a = -0.5, which extends
        // the line through the block's first two samples backwards.
        for (; c < n - 1; c += step) {
            const int k = int(c);
            const double a = c - k;
            out.push_back({fi[size_t(k)] + a * (fi[size_t(k) + 1] - fi[size_t(k)]),
                           fq[size_t(k)] + a * (fq[size_t(k) + 1] - fq[size_t(k)])});
        }
        // Rebased to the start of the next block. The loop leaves c at n - 1 or later, so the
        // carried value is never below -1; a block too short to reach c gives no output and only
        // moves the position.
        m_Pos = c - n;
        return out;
    }

private:
    double Fir(const std::vector<double>& h) const
    {
        // Without taps the sample just pushed passes through unchanged.
        if (m_Taps.empty())
            return h.back();
        double s = 0;
        for (size_t k = 0; k < m_Taps.size(); ++k)
            s += m_Taps[k] * h[h.size() - m_Taps.size() + k];
        return s;
    }
    // m_Taps must stay declared first: members are initialised in declaration order, and the
    // histories take their size from m_Taps after the argument has been moved from.
    std::vector<double> m_Taps, m_HistI, m_HistQ;
    double m_Pos = 0;
};

TEST(RationalResamplerTest, ConfigureAcceptsOnlyTheConstructionRates)
{
    RationalResampler r;
    const float taps[3] = {0.25f, 0.5f, 0.25f};
    EXPECT_EQ(r.Configure(kOut, kOut, taps, 3), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(r.Configure(kIn, kIn, taps, 3), KVAPI_E_INVALID_ARG);
    EXPECT_FALSE(r.FilterEnabled());
    // One tap is refused even at the right rates; two are enough, as the 16-bit test below
    // configures.
    EXPECT_EQ(r.Configure(kIn, kOut, taps, 1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(r.Configure(kIn, kOut, taps, 3), KVAPI_OK);
    EXPECT_TRUE(r.FilterEnabled());
    EXPECT_EQ(r.Configure(kIn, kOut, nullptr, 0), KVAPI_OK);  // no taps keeps the filter
    EXPECT_TRUE(r.FilterEnabled());
}

TEST(RationalResamplerTest, MatchesDoubleReferenceAcrossBlocks)
{
    // A low-pass of 15 taps and a slow tone; blocks of uneven sizes, so the carried
    // position takes every kind of value.
    std::vector<float> taps(15);
    std::vector<double> dtaps(15);
    for (int k = 0; k < 15; ++k) {
        // A Hamming window. Its 15 values sum to 0.54 * 15 - 0.46 = 7.64, so dividing by 8 gives a
        // gain of about 0.955 at zero frequency.
        dtaps[size_t(k)] = 0.54 - 0.46 * std::cos(2 * M_PI * k / 14);
        taps[size_t(k)] = float(dtaps[size_t(k)] / 8);
        // The reference takes the rounded float values back, so both sides use identical
        // coefficients and differ only in arithmetic.
        dtaps[size_t(k)] = taps[size_t(k)];
    }
    for (bool filtered : {false, true}) {
        SCOPED_TRACE(filtered);
        RationalResampler r;
        if (filtered) {
            ASSERT_EQ(r.Configure(kIn, kOut, taps.data(), 15), KVAPI_OK);
        }
        Reference ref(filtered ? dtaps : std::vector<double>{});
        int start = 0;
        for (int n : {1000, 7, 2, 333, 4096, 3, 20480}) {
            std::vector<Cf> in = Tone(n, start, 0.01);
            start += n;
            const auto want = ref.Block(in);
            std::vector<Cf> out(size_t(n) + 2);
            // If the call left count unwritten, -1 would turn into a huge size_t and fail the
            // comparison below.
            int count = -1;
            ASSERT_EQ(r.ResampleComplex(in.data(), n, out.data(), &count), KVAPI_OK);
            ASSERT_EQ(size_t(count), want.size()) << "block of " << n;
            for (size_t m = 0; m < want.size(); ++m) {
                ASSERT_NEAR(out[m].real(), want[m].real(), 2e-5) << m;
                ASSERT_NEAR(out[m].imag(), want[m].imag(), 2e-5) << m;
            }
        }
    }
}

TEST(RationalResamplerTest, InterpolatesTheToneAtTheOutputRate)
{
    // Away from block edges every output is the tone at its own time on the output grid.
    RationalResampler r;
    const double w = 0.002;
    std::vector<Cf> in = Tone(20480, 0, w), out(20480);
    int count = 0;
    ASSERT_EQ(r.ResampleComplex(in.data(), 20480, out.data(), &count), KVAPI_OK);
    ASSERT_GT(count, 7000);
    const double step = double(kIn) / kOut;
    for (int m = 0; m < count; ++m) {
        // Linear interpolation errs by at most w * w / 8 = 5e-7 here, so the tolerance mainly
        // leaves room for float rounding.
        ASSERT_NEAR(out[size_t(m)].real(), std::cos(w * m * step), 1e-5) << m;
        ASSERT_NEAR(out[size_t(m)].imag(), std::sin(w * m * step), 1e-5) << m;
    }
}

TEST(RationalResamplerTest, BlocksOf20480GiveTheRateWithTheCarriedPosition)
{
    RationalResampler r;
    std::vector<Cf> buf(20480 + 2);
    long total = 0;
    const int blocks = 40;
    for (int b = 0; b < blocks; ++b) {
        std::vector<Cf> in = Tone(20480, b * 20480, 0.01);
        std::copy(in.begin(), in.end(), buf.begin());
        int count = 0;
        ASSERT_EQ(r.ResampleComplex(buf.data(), 20480, buf.data(), &count), KVAPI_OK);  // in place
        EXPECT_TRUE(count == 7340 || count == 7341) << count;
        total += count;
    }
    // The fractional position carries over: the total is the rate over the whole run.
    EXPECT_NEAR(double(total), (blocks * 20480.0 - 1) * kOut / kIn, 1.0);
}

TEST(RationalResamplerTest, EmptyBlockChangesNothing)
{
    RationalResampler r;
    std::vector<Cf> in = Tone(100, 0, 0.1), out(100);
    int count = 0;
    ASSERT_EQ(r.ResampleComplex(in.data(), 100, out.data(), &count), KVAPI_OK);
    const double pos = r.Position();
    const size_t scratch = r.ScratchSize();
    // Preset to -1 to show that an empty block still writes a count of 0, even with a null input
    // pointer.
    count = -1;
    ASSERT_EQ(r.ResampleComplex(nullptr, 0, out.data(), &count), KVAPI_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(r.Position(), pos);
    EXPECT_EQ(r.ScratchSize(), scratch);
}

TEST(RationalResamplerTest, Int16IsScaledOnlyWhenFiltered)
{
    std::vector<int16_t> in;
    for (int k = 0; k < 50; ++k) {
        in.push_back(16384);
        in.push_back(-8192);
    }
    const float newest[2] = {0.0f, 1.0f};  // passes the newest sample through
    for (bool filtered : {false, true}) {
        SCOPED_TRACE(filtered);
        RationalResampler r;
        if (filtered) {
            ASSERT_EQ(r.Configure(kIn, kOut, newest, 2), KVAPI_OK);
        }
        std::vector<Cf> out(60);
        int count = 0;
        ASSERT_EQ(r.ResampleInt16(in.data(), 50, out.data(), &count), KVAPI_OK);
        ASSERT_GT(count, 10);
        // Full scale is 32768: 16384 becomes 0.5 and -8192 becomes -0.25. The input is constant
        // and the filter passes it unchanged, so neither interpolation nor filtering can hide a
        // wrong scale, and exact comparison works.
        const Cf want = filtered ? Cf(0.5f, -0.25f) : Cf(16384.0f, -8192.0f);
        for (int m = 0; m < count; ++m)
            ASSERT_EQ(out[size_t(m)], want) << m;
    }
}

TEST(RationalResamplerTest, OneSampleBlocksStayInsideTheBlock)
{
    // A position carried to just before a one-sample block would need the sample after
    // it; the block holds its sample instead of reading past it.
    RationalResampler r;
    long total = 0;
    for (int k = 0; k < 5000; ++k) {
        const int16_t pair[2] = {int16_t(k), int16_t(-k)};
        Cf out[3];
        int count = 0;
        ASSERT_EQ(r.ResampleInt16(pair, 1, out, &count), KVAPI_OK);
        // The step is longer than one input sample, so a single sample can yield at most one
        // output.
        ASSERT_LE(count, 1);
        if (count == 1) {
            EXPECT_EQ(out[0], Cf(float(k), float(-k)));
        }
        ASSERT_GE(r.Position(), -1.0);
        total += count;
    }
    EXPECT_NEAR(double(total), 5000.0 * kOut / kIn, 2.0);
}

} // namespace
} // namespace Kvapi
