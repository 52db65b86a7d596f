/*
 * Checks the DVB-S receiver from whole links down to its arithmetic. The link tests feed modulated
 * packets, through a simulated channel or from GNU Radio, into the demodulator and compare the
 * packets, the rate event and the measurements that come out. The kernel tests run a plain routine
 * and its vector twin on equal inputs, and mostly ask for identical bits, because the receiver's
 * output should not depend on which one runs. Their inputs come from fixed seeds or formulas, so a
 * failure repeats. Tests that need AVX2, SSE2 or GNU Radio skip themselves where it is absent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dvbs/dvbs_dec.h"
#include "dvbs/dvbs_mod.h"
#include "psk/psk_eq.h"
#include "psk/psk_rx.h"
#include "support/ChannelTestUtil.h"

using namespace dvbt_test;
using namespace channel_test;

namespace {

// Numerators and, below, denominators of the code rates, both indexed by the code_rate value: 0 is
// 1/2 and 4 is 7/8.
constexpr int kNum[5] = {1, 2, 3, 5, 7};
constexpr int kDen[5] = {2, 3, 4, 6, 8};

struct LinkCase {
    const char* name;
    int rate;          // the transmitter's
    // A value of -1 makes the receiver search for the rate; 0 to 4 fixes it.
    int search;        // the receiver's code_rate
    float es_n0_db;
    float freq_hz;
    float clock_ppm;
    int threads;
    int symbol_rate;
    int sample_rate;
};

// The demodulator holds the address of received. Members are destroyed in reverse order, so demod
// has to stay declared after it.
struct Link {
    Received received;
    Demod demod;
    dvbs_demod_info info{};
};

// Opens the demodulator first, because the modulator's output callback needs its handle, then sets
// the channel before any packet is written. A failed ASSERT only leaves this function, so the
// caller has to test HasFatalFailure before it uses the link.
void RunLink(const LinkCase& c, uint32_t packets, Link& link)
{
    dvbs_mod_params mp{};
    sigmd_mod_default_params(&dvbs_modulator, &mp);
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.multi_output = 1;
    mp.h.sample_rate = {c.sample_rate, 1};
    mp.symbol_rate = c.symbol_rate;
    mp.code_rate = c.rate;
    mp.h.level = 1.0f;

    dvbs_demod_params dp{};
    sigmd_demod_default_params(dvbs_demodulator, &dp);
    dp.h.sample_rate = static_cast<float>(c.sample_rate);
    dp.h.threads = c.threads;
    dp.h.opaque = &link.received;
    dp.h.write_cb = CollectPacket;
    dp.h.rate_cb = CollectRate;
    dp.symbol_rate = c.symbol_rate;
    dp.code_rate = c.search;
    link.demod.reset(sigmd_demod_open(dvbs_demodulator, &dp));
    ASSERT_TRUE(link.demod);

    mp.h.opaque = link.demod.get();
    mp.h.write_cb = ToDemod;
    ModHandle mod(sigmd_mod_open(&dvbs_modulator, &mp));
    ASSERT_TRUE(mod);
    ASSERT_TRUE(ApplyChannel(mod.get(), c.es_n0_db, {}, c.freq_hz, c.clock_ppm, c.sample_rate));
    ASSERT_TRUE(WritePackets(mod.get(), packets));
    // Read while the modulator is still open; it closes on return, ahead of the demodulator it
    // writes to.
    dvbs_demod_get_info(link.demod.get(), &link.info);
}

class DvbsLoopbackTest : public ::testing::TestWithParam<LinkCase> {};

} // namespace

// Es/N0 at quasi-error-free operation (EN 300 421) plus 2 dB: 4.2, 5.9, 6.9, 7.9, 8.4 dB.
TEST_P(DvbsLoopbackTest, TransportStreamComesBackWhole)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the demodulator needs AVX2 with FMA";
    const LinkCase& c = GetParam();
    Link link;
    // Acquisition takes about 330000 symbols, the rate search up to about 250000 more.
    const double packet_symbols = 204.0 * 8 * kDen[c.rate] / (2.0 * kNum[c.rate]);
    // Enough packets to cover 700000 symbols of acquisition and search, plus 600 to be received:
    // 428 + 600 = 1028 at rate 1/2 and 750 + 600 = 1350 at 7/8.
    RunLink(c, static_cast<uint32_t>(700000 / packet_symbols) + 600, link);
    if (HasFatalFailure())
        return;
    ExpectRun(link.received, 300);
    EXPECT_EQ(link.info.locked, 1);
    EXPECT_EQ(link.info.rs_uncorrectable, 0);
    EXPECT_EQ(link.info.code_rate, c.rate);
    // The rate is reported once for the whole run, not once per packet or per search step.
    ASSERT_EQ(link.received.rates.size(), 1u);
    if (c.symbol_rate == 27500000) {
        EXPECT_NEAR(link.received.rates[0], 4751838.2, 0.05);
    }
    // Useful bytes per second: two coded bits a symbol times the code rate, times 188 / 204 for
    // Reed-Solomon, divided by 8 bits. For 27.5 Msym/s at 3/4 that is 41250000 * 188 / 1632 =
    // 4751838.2.
    EXPECT_DOUBLE_EQ(link.received.rates[0], 2.0 * kNum[c.rate] / kDen[c.rate] * 188.0 / 1632.0 * c.symbol_rate);
    EXPECT_EQ(link.info.mer_valid, 1);
    // The tolerance follows the symbol rate: 100 Hz at 1 Msym/s and 2750 Hz at 27.5 Msym/s, a
    // tenth of the offset applied in either case.
    EXPECT_NEAR(link.info.freq_offset_hz, c.freq_hz, 0.0001f * float(c.symbol_rate));
    EXPECT_NEAR(link.info.rate_offset, -c.clock_ppm * 1e-6f, 3e-6f);  // a faster transmit clock shortens the step
}

INSTANTIATE_TEST_SUITE_P(
    Channels, DvbsLoopbackTest,
    // Carrier offset 1e-3 of the symbol rate, transmit clock 20 ppm fast.
    ::testing::Values(LinkCase{"r12", 0, 0, 6.2f, 1000.0f, 20.0f, 1, 1000000, 2500000},
                      LinkCase{"r23_search", 1, -1, 7.9f, 1000.0f, 20.0f, 1, 1000000, 2500000},
                      // 27.5 Msym/s: the rate event is 4751838.2 bytes per second.
                      LinkCase{"r34_search_27M5", 2, -1, 8.9f, 27500.0f, 20.0f, 4, 27500000, 36666668},
                      LinkCase{"r56", 3, 3, 9.9f, 1000.0f, 20.0f, 1, 1000000, 2500000},
                      LinkCase{"r78_search", 4, -1, 10.4f, 1000.0f, 20.0f, 2, 1000000, 2500000}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// The peer transmitter's shaped QPSK (roll-off 0.35, two samples a symbol) through our
// demodulator, which searches the rate: its transport stream comes back gap-free and
// byte-exact after lock.
TEST(DvbsDemod, PeerShapedSignalsDecodeToTheirTransportStream)
{
#if !defined(KV_GRDTV_PYTHON)
    // Without the GNU Radio macro the rest of the body is not compiled, so the script path macro
    // need not exist either.
    GTEST_SKIP() << "GNU Radio's gr-dtv is not installed (scripts/install-deps.sh installs it)";
#else
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the demodulator needs AVX2 with FMA";
    const char* rates[5] = {"1/2", "2/3", "3/4", "5/6", "7/8"};
    // The lowest and the highest code rate, the two ends of the search.
    for (int rate : {0, 4}) {
        SCOPED_TRACE(rates[rate]);
        const double packet_symbols = 204.0 * 8 * kDen[rate] / (2.0 * kNum[rate]);
        const auto packets = static_cast<uint32_t>(700000 / packet_symbols) + 600;
        const std::vector<uint8_t> peer = RunPeer(
            std::string(KV_GRDTV_PYTHON) + " " + KV_DVBS_PEER_SCRIPT + " --shaped --rate " + rates[rate], packets);
        // A complex float sample takes 8 bytes, so this asks for more than 700000 samples and
        // catches a peer that failed or stopped early.
        ASSERT_GT(peer.size(), 8 * size_t(700000));

        Received received;
        // Declared before the demodulator, so that it outlives the handle that writes into it.
        dvbs_demod_params dp{};
        sigmd_demod_default_params(dvbs_demodulator, &dp);
        // Two samples a symbol, as the peer sends them; this has to agree with the symbol rate set
        // below.
        dp.h.sample_rate = 2000000.0f;
        dp.h.opaque = &received;
        dp.h.write_cb = CollectPacket;
        dp.symbol_rate = 1000000;
        dp.code_rate = -1;
        Demod demod(sigmd_demod_open(dvbs_demodulator, &dp));
        ASSERT_TRUE(demod);
        // Pieces of 32768 bytes hold 4096 whole samples, and the last one takes whatever remains.
        for (size_t at = 0; at < peer.size(); at += 32768) {
            const size_t n = std::min<size_t>(32768, peer.size() - at);
            sigmd_demod_write(demod.get(), peer.data() + at, static_cast<int>(n));
        }
        dvbs_demod_info info{};
        dvbs_demod_get_info(demod.get(), &info);
        ExpectRun(received, 300);
        EXPECT_EQ(info.locked, 1);
        EXPECT_EQ(info.code_rate, rate);
        EXPECT_EQ(info.rs_uncorrectable, 0);
    }
#endif
}

// The first two cases change the sample format. The last two step just outside the code rates,
// with 5 past the last index 4 and -2 below the search value -1. Each case expects a null handle,
// so the test needs no processor check. It also pins the defaults for sample rate and rate search.
TEST(DvbsDemod, OpenRefusesFormatsAndRatesOutsideItsRange)
{
    struct Case {
        int format;
        int code_rate;
    };
    for (const Case c : {Case{0, 0}, Case{3, 0}, Case{2, 5}, Case{2, -2}}) {
        dvbs_demod_params p{};
        sigmd_demod_default_params(dvbs_demodulator, &p);
        EXPECT_EQ(p.h.sample_rate, 36666668.0f);
        EXPECT_EQ(p.code_rate, -1);
        p.h.sample_format = c.format;
        p.code_rate = c.code_rate;
        EXPECT_EQ(sigmd_demod_open(dvbs_demodulator, &p), nullptr) << c.format << " " << c.code_rate;
    }
}

// The receiver takes 1 to 250 samples a symbol; anything else (NaN too) is refused at open.
TEST(DvbsDemod, OpenRefusesSampleRatesOutsideOneTo250PerSymbol)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the demodulator needs AVX2 with FMA";
    const struct {
        float sample_rate;
        bool opens;
    } cases[] = {{1e6f, true}, {250e6f, true}, {999000.0f, false}, {251e6f, false}, {NAN, false}, {-2e6f, false}};
    for (const auto& c : cases) {
        dvbs_demod_params p{};
        sigmd_demod_default_params(dvbs_demodulator, &p);
        p.symbol_rate = 1000000;
        p.h.sample_rate = c.sample_rate;
        sigmd_demod_instance* d = sigmd_demod_open(dvbs_demodulator, &p);
        EXPECT_EQ(d != nullptr, c.opens) << c.sample_rate;
        if (d)
            sigmd_demod_close(d);
    }
}

// With inversion set, the receiver mirrors a signal that was not mirrored. A mirrored QPSK
// labelling is not a rotation of the true one, so no carrier phase can bring it back. There is no
// noise here, which leaves the inversion as the only reason not to lock.
TEST(DvbsDemod, InversionOnAPlainSignalNeverLocks)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the demodulator needs AVX2 with FMA";
    Link link;
    dvbs_mod_params mp{};
    sigmd_mod_default_params(&dvbs_modulator, &mp);
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.level = 1.0f;
    mp.h.sample_rate = {2500000, 1};
    mp.symbol_rate = 1000000;
    dvbs_demod_params dp{};
    sigmd_demod_default_params(dvbs_demodulator, &dp);
    dp.h.sample_rate = 2500000.0f;
    dp.h.opaque = &link.received;
    dp.h.write_cb = CollectPacket;
    dp.h.rate_cb = CollectRate;
    dp.symbol_rate = 1000000;
    dp.code_rate = 0;
    dp.spectral_inversion = 1;
    link.demod.reset(sigmd_demod_open(dvbs_demodulator, &dp));
    ASSERT_TRUE(link.demod);
    mp.h.opaque = link.demod.get();
    mp.h.write_cb = ToDemod;
    ModHandle mod(sigmd_mod_open(&dvbs_modulator, &mp));
    ASSERT_TRUE(mod);
    // At rate 1/2 this is 2000 * 1632 = 3264000 symbols, far more than acquisition takes, so a
    // missing lock is not for want of signal.
    ASSERT_TRUE(WritePackets(mod.get(), 2000));
    dvbs_demod_get_info(link.demod.get(), &link.info);
    EXPECT_TRUE(link.received.packets.empty());
    EXPECT_TRUE(link.received.rates.empty());
    EXPECT_EQ(link.info.locked, 0);
    // Before lock the rate and the measurements stay 0.
    EXPECT_EQ(link.info.code_rate, 0);
    EXPECT_EQ(link.info.mer_valid, 0);
    EXPECT_EQ(link.info.freq_offset_hz, 0.0f);
}

// The one-pass soft values equal the plain ones for every inversion and rotation, over
// counts that leave every tail length, with ties (k / 12), their neighbours, values
// beyond the limit, signed zeros and non-finite values.
TEST(DvbsDemod, Sse2SoftValuesMatchThePlainOnes)
{
    std::vector<float> pool;
    // The worked example at the end fits a scale of six (0.5 gives 3), by which k / 12 becomes k /
    // 2: odd k lands on a tie and even k on an integer. The neighbours on either side have to
    // round away from the tie in their own direction.
    for (int k = -90; k <= 90; ++k) {
        const float t = float(k) / 12.0f;
        pool.insert(pool.end(), {t, std::nextafter(t, 10.0f), std::nextafter(t, -10.0f)});
    }
    pool.insert(pool.end(), {0.0f, -0.0f, NAN, -NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 1e-30f, 3e9f, -3e9f});
    std::mt19937 rng(9);
    for (int invert = 0; invert < 2; ++invert)
        for (int rotate = 0; rotate < 2; ++rotate)
            for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 480}) {
                for (int trial = 0; trial < 20; ++trial) {
                    // One symbol more than n, so the input also has an element when n is 0.
                    std::vector<sigmd_cf32> z(size_t(n) + 1);
                    for (auto& v : z)
                        v = {pool[rng() % pool.size()], pool[rng() % pool.size()]};
                    // Both buffers start filled with 99 and have two spare entries. Comparing the
                    // whole vectors, and then the first spare one, shows a write past 2 * n.
                    std::vector<int8_t> a(2 * size_t(n) + 2, 99), b(2 * size_t(n) + 2, 99);
                    sigmd_detail::dvbs_soft_values_plain(a.data(), z.data(), n, invert, rotate);
                    sigmd_detail::dvbs_soft_values_sse2(b.data(), z.data(), n, invert, rotate);
                    ASSERT_EQ(a, b) << invert << rotate << " " << n;
                    ASSERT_EQ(b[2 * size_t(n)], 99);  // nothing beyond the count
                }
            }
    // The rule itself, on one symbol.
    const sigmd_cf32 one[1] = {{0.5f, -0.3f}};
    int8_t v[2];
    // Inversion negates the second value, then rotation maps (x, y) to (-y, x), a quarter turn. In
    // the other order the result would be (2, -3), so this also fixes the order.
    sigmd_detail::dvbs_soft_values_sse2(v, one, 1, true, true);  // (3, -2) -> (3, 2) -> (-2, 3)
    EXPECT_EQ(v[0], -2);
    EXPECT_EQ(v[1], 3);
}

// Loop corrections round to the nearest integer, ties to even, saturate at the int32
// limits and give 0 for NaN; random values agree with the library rounding.
TEST(PskRx, NearestRoundsTiesToEvenAndSaturates)
{
    struct Case {
        float v;
        int32_t want;
    };
    // 0.49999997 is the float just below one half: adding 0.5 and truncating would round the sum
    // up to 1 and give the wrong answer. Floats just below 2^31 lie 128 apart, so 2147483520 is
    // the last one there and already saturates, while 2147483392, the one before it, is kept
    // exactly.
    const Case cases[] = {{0.5f, 0},          {1.5f, 2},          {2.5f, 2},          {-0.5f, 0},
                          {-1.5f, -2},        {-2.5f, -2},        {0.49999997f, 0},   {-0.0f, 0},
                          {4194303.5f, 4194304}, {8388607.0f, 8388607}, {-123456.5f, -123456},
                          {2147483392.0f, 2147483392}, {2147483520.0f, INT32_MAX}, {INFINITY, INT32_MAX},
                          {-2147483648.0f, INT32_MIN}, {-INFINITY, INT32_MIN},  {NAN, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(psk_nearest(c.v), c.want) << c.v;
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-3e9f, 3e9f);
    for (int i = 0; i < 100000; ++i) {
        // Odd rounds span the whole range and go past both limits. Even rounds shrink to about
        // +-3000, where floats still have fractions; from 2^23 upward every float is an integer
        // and rounding would not be exercised.
        const float v = i % 2 ? u(rng) : u(rng) * 1e-6f;
        // The limits are tested before the conversion, because converting an out-of-range float to
        // int32_t is undefined. nearbyint follows the current rounding mode, which is ties to even
        // by default.
        const int32_t want = v >= 2147483520.0f ? INT32_MAX : v <= -2147483648.0f ? INT32_MIN
                                                                                 : int32_t(std::nearbyint(v));
        ASSERT_EQ(psk_nearest(v), want) << v;
    }
}

// Lengths are rounded up to a multiple of 16 and held between 16 and 64: 40 gives 48, 1 gives 16
// and 100 gives 64. INT32_MAX is in the list because adding 15 to it before limiting would
// overflow.
TEST(PskRx, EqualiserLengthsAndTheDebugText)
{
    struct Case {
        int requested, taps;
    };
    for (const Case c : {Case{32, 32}, Case{1, 16}, Case{100, 64}, Case{40, 48}, Case{INT32_MAX, 64},
                       Case{INT32_MIN, 16}})
        EXPECT_EQ(psk_rx_ffe_taps(c.requested), c.taps) << c.requested;
    char buffer[8] = "keep";
    char* cursor = buffer;
    // The cursor already equals the end, so not even a terminator may be written and the old text
    // has to survive.
    log_append(&cursor, buffer, "%s", "x");  // no room at all
    EXPECT_STREQ(buffer, "keep");
    // Eight bytes hold seven characters and the terminator, so "agc=12345" is cut to "agc=123".
    log_append(&cursor, buffer + sizeof buffer, "agc=%d", 12345);  // cut, terminated
    EXPECT_STREQ(buffer, "agc=123");
}


// The AVX2 update's own order per tap: four chains of multiply-adds over the eight errors,
// then leak w + the sums of the pairs; the receiver's bits rely on it.
static void AdaptInVectorOrder(const sigmd_detail::psk_eq_view& v, int k, const float er[8], const float ei[8], float leak)
{
    const int half = v.taps / 2;
    for (int t = 0; t < v.taps; ++t) {
        // The taps come in two halves, each with its own pair of real and imaginary planes,
        // indexed from the half's start. With 32 taps, tap 20 belongs to the second half and reads
        // plane[2] at k + 4.
        const int h = t < half ? 0 : 1;
        const float* xr = v.plane[2 * h] + k + t - h * half;
        const float* xi = v.plane[2 * h + 1] + k + t - h * half;
        float r0 = 0, r1 = 0, i0 = 0, i1 = 0;
        for (int s = 0; s < 8; ++s) {
            // Together the four chains sum the error times the conjugate of the sample: the real
            // part is er * xr + ei * xi and the imaginary part ei * xr - er * xi. fma rounds once
            // per step, so separate multiplies and adds would change the last bits.
            r0 = std::fma(er[s], xr[s], r0);
            r1 = std::fma(ei[s], xi[s], r1);
            i0 = std::fma(ei[s], xr[s], i0);
            i1 = std::fma(-er[s], xi[s], i1);
        }
        v.w_re[t] = std::fma(leak, v.w_re[t], r0 + r1);
        v.w_im[t] = std::fma(leak, v.w_im[t], i0 + i1);
    }
}


TEST(PskRx, Avx2EqualiserKernelsMatchThePlainOnes)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "no AVX2 with FMA on this processor";
    // Four planes of 168 values each. The furthest read is at k = 120 with 64 taps: 120 + 31 + 7 =
    // 158, which stays inside a plane.
    std::vector<float> planes(4 * 168);
    for (size_t i = 0; i < planes.size(); ++i)
        planes[i] = std::sin(0.37f * float(i)) + 0.1f * float(i % 7);
    const float er[8] = {0.01f, -0.02f, 0.03f, 0.0f, -0.01f, 0.02f, 0.005f, -0.03f};
    const float ei[8] = {-0.01f, 0.0f, 0.02f, 0.01f, -0.02f, 0.03f, -0.005f, 0.01f};
    for (int taps : {16, 32, 48, 64}) {
        for (int k : {0, 8, 120}) {
            // Three equal sets of weights: 0 for the plain kernel, 1 for the AVX2 one and 2 for
            // the scalar model of the AVX2 order.
            float w[3][2][64];
            for (int t = 0; t < 64; ++t)
                for (int v = 0; v < 3; ++v) {
                    w[v][0][t] = std::cos(0.11f * float(t));
                    w[v][1][t] = std::sin(0.07f * float(t));
                }
            sigmd_detail::psk_eq_view views[3];
            for (int v = 0; v < 3; ++v)
                views[v] = {w[v][0], w[v][1], taps, {&planes[0], &planes[168], &planes[336], &planes[504]}};
            float yr[2][8], yi[2][8];
            sigmd_detail::psk_ffe_plain(&views[0], k, yr[0], yi[0]);
            sigmd_detail::psk_ffe_avx2(&views[1], k, yr[1], yi[1]);
            for (int s = 0; s < 8; ++s) {
                // The plain and vector filters may add their products in different orders, so the
                // outputs agree only within a tolerance relative to their size.
                ASSERT_NEAR(yr[0][s], yr[1][s], 1e-4f * (1 + std::fabs(yr[0][s]))) << taps << " " << k;
                ASSERT_NEAR(yi[0][s], yi[1][s], 1e-4f * (1 + std::fabs(yi[0][s]))) << taps << " " << k;
            }
            sigmd_detail::psk_adapt_plain(&views[0], k, er, ei, 0.999f);
            sigmd_detail::psk_adapt_avx2(&views[1], k, er, ei, 0.999f);
            AdaptInVectorOrder(views[2], k, er, ei, 0.999f);
            // Here the order is modelled exactly, so the bits have to be equal. The comparison
            // covers all 64 taps of both parts, including those beyond the length in use.
            ASSERT_EQ(std::memcmp(w[1], w[2], sizeof w[1]), 0) << "taps " << taps << " k " << k;
            for (int t = 0; t < taps; ++t) {
                ASSERT_NEAR(w[0][0][t], w[1][0][t], 1e-5f) << taps << " " << t;
                ASSERT_NEAR(w[0][1][t], w[1][1][t], 1e-5f) << taps << " " << t;
            }
            // Taps beyond the length stay as they were.
            for (int t = taps; t < 64; ++t)
                ASSERT_EQ(w[1][0][t], std::cos(0.11f * float(t)));
        }
    }
}

// The vector plane split equals the plain one bit for bit, and a window in two pieces
// splits as the same window in one (the cut before, inside and after a block of eight
// pairs); windows that end inside the planes (zeros beyond, times the gain), and gains
// that turn those zeros into -0 and NaN.
TEST(PskRx, Avx2PlaneSplitMatchesThePlainOne)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "no AVX2 with FMA on this processor";
    std::vector<sigmd_cf32> window(318);
    for (size_t i = 0; i < window.size(); ++i)
        window[i] = {std::sin(0.37f * float(i)) + 0.1f * float(i % 7), std::cos(0.53f * float(i)) - 0.01f * float(i)};
    const struct {
        int head, fill, samples;
        float gain;
    } cases[] = {
        {0, 0, 0, 1.5f},       {0, 1, 2, 1.5f},      {2, 2, 2, 0.7f},       {30, 82, 82, 1.25f},
        {30, 286, 286, 0.9f},  {62, 318, 318, 2.0f}, {14, 158, 158, 1.1f},  {16, 94, 94, 0.3f},
        {30, 61, 82, 1.25f},   {30, 50, 158, 0.8f},  {46, 47, 94, 0.5f},    {30, 100, 157, -1.0f},
        {30, 60, 130, INFINITY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.head << " " << c.fill << " " << c.samples << " " << c.gain);
        // The tail lies elsewhere, as the block the window's head continues into.
        std::vector<sigmd_cf32> tail(window.begin() + c.head, window.end());
        float plane[3][4][PSK_PLANE];
        // Filling the planes with one byte pattern makes an entry that only one of the routines
        // writes show up as a difference.
        std::memset(plane, 0x5A, sizeof plane);
        // The reference passes two pieces that touch in memory, so it amounts to an uncut window.
        // The cut is at an even index: a fill of 61 gives a first piece of 60 and leaves one
        // sample for the second.
        psk_split_planes_pair(plane[0], window.data(), c.fill & ~1, window.data() + (c.fill & ~1), c.fill,
                              c.samples, c.gain);
        // The plain routine with the window cut at head, then the vector one with the same cut.
        // When samples exceeds fill, as 82 does 61, the 21 positions beyond are zeros times the
        // gain: -0 for a gain of -1 and NaN for an infinite one.
        psk_split_planes_pair(plane[1], window.data(), c.head, tail.data(), c.fill, c.samples, c.gain);
        sigmd_detail::psk_split_planes_avx2(plane[2], window.data(), c.head, tail.data(), c.fill, c.samples, c.gain);
        EXPECT_EQ(std::memcmp(plane[0], plane[1], sizeof plane[0]), 0);
        EXPECT_EQ(std::memcmp(plane[0], plane[2], sizeof plane[0]), 0);
    }
}

// The vector decision terms equal the plain ones bit for bit, for each grid (QPSK to
// 256-QAM), with outputs on the decision boundaries and ties, beyond the outer levels,
// and not finite.
TEST(PskRx, Sse2TrackingTermsMatchThePlainOnesBitForBit)
{
#if !defined(__SSE2__)
    GTEST_SKIP() << "built without SSE2";
#else
    struct Grid {
        int m;
        float energy;
    };
    const Grid grids[] = {{1, 2}, {2, 10}, {3, 20}, {4, 42}, {6, 82}, {8, 170}};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.5f, 1.5f);
    // NaNs count as equal whatever their sign or payload. Everything else is compared by its bits,
    // which also tells -0 from +0.
    auto same = [](float a, float b) {
        return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
    };
    for (const Grid& g : grids) {
        const float root = std::sqrt(g.energy);
        // The two middle values are the lowest and highest level index. For m = 2 and energy 10
        // they are -2 and 1, and index k stands for the level (2k + 1) / root, giving -3, -1, 1
        // and 3 over the root of 10.
        const sigmd_detail::psk_slicer q{root / 2, float(-g.m), float(g.m - 1), 2 / root};
        for (int trial = 0; trial < 2000; ++trial) {
            float yr[8], yi[8];
            for (int s = 0; s < 8; ++s) {
                // Reaches half as far again as the outer boundary 2 * m / root, so some values
                // fall beyond the grid and have to be clamped.
                yr[s] = u(rng) * float(g.m) / root * 2;
                // boundaries (k / half_sqrt_e) and ties ((k + 1/2) / half_sqrt_e)
                yi[s] = float(int(rng() % (4 * g.m + 1)) - 2 * g.m) * 0.5f / q.half_sqrt_e;
            }
            // The NaN and the infinity go to different symbols, three places apart, and the place
            // moves with the trial.
            if (trial % 7 == 0) {
                yr[trial % 8] = NAN;
                yi[(trial + 3) % 8] = trial % 2 ? INFINITY : -INFINITY;
            }
            // A rotation would round the prepared values off their boundaries and ties, so every
            // third trial leaves them exactly as they are.
            const bool straight = trial % 3 == 0;  // no rotation and no DC term: z equals y exactly
            const sigmd_cf32 rot = straight ? sigmd_cf32{1, 0} : sigmd_cf32{std::cos(0.3f * float(trial)), std::sin(0.3f * float(trial))};
            const sigmd_cf32 dc = straight ? sigmd_cf32{0, 0} : sigmd_cf32{u(rng) * 0.01f, u(rng) * 0.01f};
            sigmd_cf32 z[2][8];
            float se[2][8], er[2][8], ei[2][8], me[2][8];
            sigmd_detail::psk_track_terms_plain(yr, yi, dc, rot, &q, z[0], se[0], er[0], ei[0], me[0]);
            sigmd_detail::psk_track_terms_sse2(yr, yi, dc, rot, &q, z[1], se[1], er[1], ei[1], me[1]);
            for (int s = 0; s < 8; ++s) {
                ASSERT_TRUE(same(z[0][s].re, z[1][s].re) && same(z[0][s].im, z[1][s].im)) << g.m << " " << trial << " " << s;
                ASSERT_TRUE(same(se[0][s], se[1][s])) << g.m << " " << trial << " " << s;
                ASSERT_TRUE(same(er[0][s], er[1][s]) && same(ei[0][s], ei[1][s])) << g.m << " " << trial << " " << s;
                ASSERT_TRUE(same(me[0][s], me[1][s])) << g.m << " " << trial << " " << s;
            }
        }
    }
#endif
}

// The vector timing-loop update leaves the same loop state as the plain one, bit for
// bit, over random states and samples, signed zeros and non-finite samples.
TEST(PskRx, Sse2TimingUpdateMatchesThePlainOne)
{
#if !defined(__SSE2__)
    GTEST_SKIP() << "built without SSE2";
#else
    std::vector<sigmd_cf32> nco(PSK_NCO_SIZE);
    psk_nco_table(nco.data());
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    // 1e-40 is a denormal, and 3e38 lies so near the float limit that its square overflows to
    // infinity.
    const float special[] = {0.0f, -0.0f, NAN, INFINITY, -INFINITY, 1e-40f, 3e38f};
    for (int trial = 0; trial < 20000; ++trial) {
        psk_front f[2]{};
        f[0].nco = nco.data();
        f[0].us = {u(rng), u(rng)};
        f[0].vs = {u(rng), u(rng)};
        f[0].theta_t = static_cast<uint32_t>(rng());
        f[0].freq_t = static_cast<int32_t>(rng() % 20001) - 10000;
        f[0].rate_offset = u(rng) * 1e-4f;
        // Copied after the random state is set, so both loops start equal and share the one table.
        f[1] = f[0];
        sigmd_cf32 x[8];
        for (auto& v : x)
            v = {u(rng), u(rng)};
        if (trial % 50 == 0)
            x[trial / 50 % 8].im = special[trial / 400 % 7];
        sigmd_detail::psk_timing_group_plain(&f[0], x);
        sigmd_detail::psk_timing_group_sse2(&f[1], x);
        const float got[] = {f[1].us.re, f[1].us.im, f[1].vs.re, f[1].vs.im, f[1].rate_offset};
        const float want[] = {f[0].us.re, f[0].us.im, f[0].vs.re, f[0].vs.im, f[0].rate_offset};
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE((std::isnan(got[i]) && std::isnan(want[i])) || std::memcmp(&got[i], &want[i], 4) == 0)
                << trial << " " << i;
        ASSERT_EQ(f[1].theta_t, f[0].theta_t) << trial;
        ASSERT_EQ(f[1].freq_t, f[0].freq_t) << trial;
    }
#endif
}

// A sample with a non-finite part enters the receiver as 0 in both parts, wherever it
// falls in a write (paired or last) and whichever part holds it; the symbols equal
// those of the same signal with those samples set to 0.
TEST(PskRx, NonFiniteSamplesEnterAsZero)
{
    constexpr int kSamples = 820000;  // past settling, gain and acquisition (about 610000)
    std::vector<sigmd_cf32> clean(kSamples);
    uint32_t lfsr = 1;
    for (int i = 0; i < kSamples; i += 2) {  // QPSK at two samples a symbol
        // A linear congruential step. The symbol takes the top two bits, because the low bits of
        // such a generator repeat after short periods.
        lfsr = lfsr * 1664525u + 1013904223u;
        const sigmd_cf32 s{(lfsr >> 31) ? 0.7f : -0.7f, (lfsr >> 30 & 1) ? 0.7f : -0.7f};
        clean[size_t(i)] = clean[size_t(i) + 1] = s;
    }
    const float inf = INFINITY, nan = NAN;
    struct Bad {
        int at;
        sigmd_cf32 value;
    };
    // Even and odd positions, late ones after the tracking has started.
    const Bad bad[] = {{1000, {nan, 0.5f}},     {1001, {0.5f, inf}},     {700000, {-inf, -inf}},
                       {700001, {0.3f, nan}},   {750002, {nan, nan}},    {790003, {-0.2f, -inf}},
                       {kSamples - 1, {inf, 1}}};
    // Copied before the loop, which then puts the bad values in one signal and zeros at the same
    // places in the other.
    std::vector<sigmd_cf32> dirty = clean;
    for (const Bad& b : bad) {
        dirty[size_t(b.at)] = b.value;
        clean[size_t(b.at)] = {0, 0};
    }
    auto run = [](const std::vector<sigmd_cf32>& x, int piece) {
        std::vector<sigmd_cf32> out;
        // The initialiser is positional, so its values have to follow the field order of the
        // configuration. The callback appends each block of symbols to out through the opaque
        // pointer.
        const psk_rx_config config{0,       2000000.0f, 1000000, 0.35f, 0,    [](void* o, const sigmd_cf32* z, int n) {
                                       auto* v = static_cast<std::vector<sigmd_cf32>*>(o);
                                       v->insert(v->end(), z, z + n);
                                       return 0;
                                   },
                                   &out,    nullptr,    nullptr, 1,     32,   0,
                                   0.1f};
        psk_rx* rx = psk_rx_init(&config);
        EXPECT_NE(rx, nullptr);
        if (!rx)
            return out;
        for (size_t at = 0; at < x.size(); at += size_t(piece))
            psk_rx_write(rx, &x[at].re, 8 * int(std::min(x.size() - at, size_t(piece))));
        // The receiver holds the address of out, so it is ended before the vector is returned.
        psk_rx_end(rx);
        return out;
    };
    const std::vector<sigmd_cf32> expected = run(clean, kSamples);
    ASSERT_GT(expected.size(), 10000u);
    // One whole write, then pieces of three, which shift each bad sample to a different place in
    // its write, then single samples, each of them the last in its write. The reference always
    // uses one write, so this also requires the symbols not to depend on how the input is cut.
    for (int piece : {kSamples, 3, 1}) {
        const std::vector<sigmd_cf32> got = run(dirty, piece);
        ASSERT_EQ(got.size(), expected.size()) << piece;
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(sigmd_cf32)), 0) << piece;
        // Equality alone would also hold if both runs gave the same NaN, so finiteness is checked
        // separately.
        for (const sigmd_cf32& z : got)
            ASSERT_TRUE(std::isfinite(z.re) && std::isfinite(z.im)) << piece;
    }
}
