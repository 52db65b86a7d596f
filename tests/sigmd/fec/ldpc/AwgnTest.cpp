// Error correction over an additive white Gaussian noise channel: QPSK symbols,
// one bit per axis, soft bits scaled as the demodulators deliver them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "support/LdpcTestUtil.h"

using namespace ldpctest;

namespace {

#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif

constexpr int kMaxIterations = 50;

struct QefPoint {
    const char* name;
    int index;
    double qef_db;  // ideal quasi-error-free Es/N0 of QPSK at the rate
};

// Normal-frame rates with the ideal quasi-error-free Es/N0 of QPSK at each rate.
const QefPoint kQef[] = {
    {"normal 1/2", 3, 1.00},
    {"normal 3/4", 6, 4.03},
    {"normal 9/10", 10, 6.42},
};

struct Tally {
    int frames = 0;
    int failed = 0;  // BCH failure or wrong information bits
    long iterations = 0;
    int most_iterations = 0;
};

// Decodes `frames` random frames at es_n0_db on `threads` threads; frame f uses
// seeds derived from (seed, f), so the outcome does not depend on the split.
Tally RunFrames(const ldpc_code& code, double es_n0_db, int frames, unsigned seed, int threads)
{
    const Sizes s = SizesOf(code);
    Tally total;
    std::mutex lock;
    auto worker = [&](int t) {
        EncPtr enc{dvbs2_fec_encode_init_default()};
        DecPtr dec{dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &code)};
        Tally mine;
        std::vector<uint8_t> out(s.k / 8);
        for (int f = t; f < frames; f += threads) {
            std::mt19937 rng(seed * 7919u + static_cast<unsigned>(f));
            RngPtr noise{mt_rng_init(seed * 104729u + static_cast<unsigned>(f))};
            const std::vector<uint8_t> frame = EncodeRandom(enc.get(), code, rng, 0);
            const std::vector<int8_t> soft = AwgnSoft(frame, s.n, es_n0_db, noise.get());
            int its = 0;
            const int result = dvbs2_fec_decode(dec.get(), out.data(), &its, soft.data(), kMaxIterations, 0);
            ++mine.frames;
            mine.failed += result < 0 || std::memcmp(out.data(), frame.data(), s.k_bch / 8) != 0;
            mine.iterations += its;
            mine.most_iterations = std::max(mine.most_iterations, its);
        }
        std::lock_guard<std::mutex> hold(lock);
        total.frames += mine.frames;
        total.failed += mine.failed;
        total.iterations += mine.iterations;
        total.most_iterations = std::max(total.most_iterations, mine.most_iterations);
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(worker, t);
    for (auto& th : pool)
        th.join();
    return total;
}

}  // namespace

// A few dozen frames half a decibel above the QEF point all decode; half a
// decibel below it, where the code cannot work, most fail, and the decoder says so.
TEST(AwgnTest, DecodesAboveTheQefPointAndFailsBelowIt)
{
    for (const QefPoint& p : kQef) {
        SCOPED_TRACE(p.name);
        const ldpc_code& code = dvbs2_ldpc_codes[p.index];
        const Tally good = RunFrames(code, p.qef_db + 0.5, 24, 1, 1);
        EXPECT_EQ(good.failed, 0);
        EXPECT_GT(good.iterations, good.frames) << "the noise should need iterations";
        const Tally bad = RunFrames(code, p.qef_db - 0.5, 4, 2, 1);
        EXPECT_GE(bad.failed, 3);
    }
    // Short 1/2 (rate 4/9) has no QEF figure of its own; its frames stop failing
    // near 0.6 dB.
    const Tally short_half = RunFrames(dvbs2_ldpc_codes[DVBS2_RATE_1_2_SHORT], 1.1, 24, 3, 1);
    EXPECT_EQ(short_half.failed, 0);
}

namespace {

// Gray-labelled 8PSK over AWGN, three bits per symbol taken column-wise (bits i,
// n/3 + i, 2n/3 + i) as the satellite interleaver sends them; exact max-log LLRs
// in nats. Its soft values spread far wider than QPSK's and many reach the
// decoder's channel clamp.
std::vector<float> Psk8Llr(const std::vector<uint8_t>& frame, int n, double es_n0_db, mt_rng* rng)
{
    const double sigma2 = 1.0 / (2.0 * std::pow(10.0, es_n0_db / 10.0));
    const double sigma = std::sqrt(sigma2);
    const int rows = n / 3;
    std::vector<float> noise(2 * rows);
    mt_rng_gauss(rng, noise.data(), 2 * rows);
    std::vector<float> llr(n);
    for (int i = 0; i < rows; ++i) {
        const int pos[3] = {i, rows + i, 2 * rows + i};
        const int label = GetBit(frame.data(), pos[0]) << 2 | GetBit(frame.data(), pos[1]) << 1 |
                          GetBit(frame.data(), pos[2]);
        int k = 0;
        while ((k ^ (k >> 1)) != label)
            ++k;
        const double yr = std::cos(k * M_PI / 4) + sigma * noise[2 * i];
        const double yi = std::sin(k * M_PI / 4) + sigma * noise[2 * i + 1];
        for (int b = 0; b < 3; ++b) {
            double d0 = 1e9, d1 = 1e9;
            for (int p = 0; p < 8; ++p) {
                const double d = std::pow(yr - std::cos(p * M_PI / 4), 2) + std::pow(yi - std::sin(p * M_PI / 4), 2);
                double& best = (((p ^ (p >> 1)) >> (2 - b)) & 1) ? d1 : d0;
                best = std::min(best, d);
            }
            llr[pos[b]] = static_cast<float>((d1 - d0) / (2.0 * sigma2));
        }
    }
    return llr;
}

}  // namespace

// 8PSK frames 0.3 dB above the ideal QEF point (3/5 at 5.50 dB, 9/10 at 10.98 dB)
// decode from float LLRs; 0.5 dB below it they fail.
TEST(AwgnTest, EightPskFramesDecodeJustAboveTheQefPoint)
{
    const QefPoint points[] = {{"8PSK 3/5", 4, 5.50}, {"8PSK 9/10", 10, 10.98}};
    for (const QefPoint& p : points) {
        SCOPED_TRACE(p.name);
        const ldpc_code& code = dvbs2_ldpc_codes[p.index];
        const Sizes s = SizesOf(code);
        EncPtr enc{dvbs2_fec_encode_init_default()};
        DecPtr dec{dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &code)};
        std::mt19937 rng(11);
        RngPtr noise{mt_rng_init(12)};
        std::vector<uint8_t> out(s.k / 8);
        auto failures = [&](double db, int frames) {
            int failed = 0;
            for (int f = 0; f < frames; ++f) {
                const std::vector<uint8_t> frame = EncodeRandom(enc.get(), code, rng, 0);
                const std::vector<float> llr = Psk8Llr(frame, s.n, db, noise.get());
                int its = 0;
                const int result = dvbs2_fec_decode_float(dec.get(), out.data(), &its, llr.data(), kMaxIterations, 0);
                failed += result < 0 || std::memcmp(out.data(), frame.data(), s.k_bch / 8) != 0;
            }
            return failed;
        };
        EXPECT_EQ(failures(p.qef_db + 0.3, kSlowBuild ? 3 : 12), 0);
        EXPECT_EQ(failures(p.qef_db - 0.5, 2), 2);
    }
}

// 200 consecutive frames at QEF + 0.5 dB without a BCH failure, per rate.
TEST(AwgnTest, TwoHundredConsecutiveFramesAtQefPlusHalfDb)
{
    if (kSlowBuild)
        GTEST_SKIP() << "runs in the optimized build only: too slow under sanitizers or without optimisation";
    for (const QefPoint& p : kQef) {
        SCOPED_TRACE(p.name);
        const Tally t = RunFrames(dvbs2_ldpc_codes[p.index], p.qef_db + 0.5, 200, 4, 2);
        EXPECT_EQ(t.frames, 200);
        EXPECT_EQ(t.failed, 0);
    }
}

// The frame-error-rate table: run by hand with --gtest_also_run_disabled_tests
// (minutes on eight cores). Along each row the rate falls as the noise drops, and
// every row reaches a point without errors inside its range.
TEST(AwgnTest, DISABLED_FrameErrorRateTable)
{
    struct Row {
        const char* name;
        int index;
        double from, to;
    };
    const Row rows[] = {
        {"normal 1/2", 3, 0.6, 1.2},
        {"normal 3/4", 6, 3.6, 4.4},
        {"normal 9/10", 10, 6.0, 6.8},
        {"short 1/2", DVBS2_RATE_1_2_SHORT, -0.4, 1.0},  // K 7200 of 16200: rate 4/9
    };
    const int threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::printf("code         Es/N0 dB   frames  errors        FER  mean its  max its\n");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        double last_fer = 1.0;
        bool clean = false;
        for (double db = r.from; db < r.to + 1e-9 && !clean; db += 0.1) {
            Tally t;
            // At least 2000 frames, more until 50 errors or 20000 frames.
            for (int batch = 0; t.frames < 2000 || (t.failed < 50 && t.frames < 20000); ++batch) {
                const Tally b = RunFrames(dvbs2_ldpc_codes[r.index], db, 1000, 100 + batch, threads);
                t.frames += b.frames;
                t.failed += b.failed;
                t.iterations += b.iterations;
                t.most_iterations = std::max(t.most_iterations, b.most_iterations);
            }
            const double fer = static_cast<double>(t.failed) / t.frames;
            std::printf("%-12s %8.2f %8d %7d %10.2e %9.1f %8d\n", r.name, db, t.frames, t.failed, fer,
                        static_cast<double>(t.iterations) / t.frames, t.most_iterations);
            std::fflush(stdout);
            // 50 errors or more give the rate to within about 30 %.
            EXPECT_LE(fer, last_fer * 1.3 + 1e-4) << "at " << db << " dB";
            last_fer = fer;
            clean = t.failed == 0;
        }
        EXPECT_TRUE(clean) << "no error-free point up to " << r.to << " dB";
    }
}
