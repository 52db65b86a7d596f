/*
 * Checks the Reed-Muller header code and the soft demappers against slow reference versions
 * written out here. MaskOf and Encode build a code word from a header, Lower derives the second
 * branch, Cells maps both branches to cells, and Decode runs the receiver and folds a refusal into
 * -1. The error tests flip code bits between these steps. NearestLlr plays the same part for the
 * demappers, and fixed random seeds make a failure repeatable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "dvbc2/dvbc2_dec.h"
#include "dvbc2/dvbc2_enc.h"

namespace {

constexpr uint32_t kPn = 0x1D8D3BF3u;
// Entry i is the coefficient bit that takes header bit 15 - i. Header 0x8000 sets coefficient 0,
// the constant term, and header 0x0001 sets coefficient 6, the first product of two position bits.
constexpr int kCoef[16] = {0, 5, 4, 3, 2, 1, 15, 14, 12, 9, 13, 11, 8, 10, 7, 6};

// RM(r, m) code word of a coefficient mask, bit k = position k, from the basis words.
uint32_t Encode(int m, int r, uint32_t mask)
{
    // Coefficient 0 is a constant, the next m belong to single inverted position bits and the rest
    // to products of two. The counter bit runs on through both loops, so this order is fixed. Mask
    // 1 << 6 with m = 5 gives ones where the two lowest position bits are zero, which is
    // 0x11111111, a word of weight 8.
    const int n = 1 << m;
    uint32_t word = 0;
    for (int k = 0; k < n; ++k) {
        int v = mask & 1;
        int bit = 1;
        for (int i = 1; i <= m && r >= 1; ++i, ++bit)
            v ^= ((mask >> bit) & 1) & !((k >> (i - 1)) & 1);
        for (int a = 0; a + 1 < m && r >= 2; ++a)
            for (int b = a + 1; b < m; ++b, ++bit)
                v ^= ((mask >> bit) & 1) & !((k >> a) & 1) & !((k >> b) & 1);
        word |= uint32_t(v) << k;
    }
    return word;
}

uint32_t MaskOf(int header)
{
    uint32_t mask = 0;
    for (int i = 0; i < 16; ++i)
        mask |= uint32_t((header >> (15 - i)) & 1) << kCoef[i];
    return mask;
}

uint32_t Lower(uint32_t c)
{
    // Rotating right by two moves the code bit of upper cell j to lower cell (j + 2) mod 32. The
    // agreement test below relies on this offset.
    return ((c >> 2) | (c << 30)) ^ kPn;
}

// Cells of the two branches as the modulator maps them, unit power.
std::vector<sigmd_cf32> Cells(uint32_t c, uint32_t d, bool he)
{
    std::vector<sigmd_cf32> out;
    if (!he) {
        // One code bit per axis: the upper branch on the real part, the lower on the imaginary
        // part, and a one is negative.
        const float q = 1.0f / std::sqrt(2.0f);
        for (int i = 0; i < 32; ++i)
            out.push_back({((c >> (31 - i)) & 1) ? -q : q, ((d >> (31 - i)) & 1) ? -q : q});
        return out;
    }
    // Levels 1 and 3 average a power of 5 per axis, so dividing by sqrt(10) gives unit power per
    // cell.
    const float u = 1.0f / std::sqrt(10.0f);
    auto level = [u](int sign, int inner) { return (sign ? -1.0f : 1.0f) * (inner ? 1.0f : 3.0f) * u; };
    for (int i = 0; i < 16; ++i) {
        // Each cell takes two positions. The upper branch sets the signs and the lower branch the
        // sizes, where a one means the inner level: upper 0 with lower 1 gives +1 / sqrt(10),
        // about 0.316.
        const int sr = 31 - 2 * i, si = 30 - 2 * i;
        out.push_back({level((c >> sr) & 1, (d >> sr) & 1), level((c >> si) & 1, (d >> si) & 1)});
    }
    return out;
}

int Decode(const std::vector<sigmd_cf32>& cells, bool he, float weight)
{
    std::vector<float> w(cells.size(), weight);
    int h = -1;
    return c2_header_decode(&h, cells.data(), w.data(), he ? 1 : 0) == 0 ? h : -1;
}

TEST(Dvbc2HeaderTest, ModulatorGeneratorIsTheDecodersBasis)
{
    for (int h = 0; h < 65536; h += 7)
        ASSERT_EQ(dvbc2_rm_encode(h), Encode(5, 2, MaskOf(h))) << h;
}

TEST(Dvbc2HeaderTest, EveryHeaderComesBackCleanInBothForms)
{
    for (int h = 0; h < 65536; ++h) {
        sigmd_cf32 q[32], he[16];
        dvbc2_encode_header(q, h, 0, 1.0f);
        dvbc2_encode_header(he, h, 1, 1.0f);
        ASSERT_EQ(Decode(std::vector<sigmd_cf32>(q, q + 32), false, 1.0f), h);
        ASSERT_EQ(Decode(std::vector<sigmd_cf32>(he, he + 16), true, 30.0f), h);
    }
}

TEST(Dvbc2HeaderTest, UpToThreeFlippedCodeBitsAreCorrected)
{
    std::mt19937 rng(98);
    for (int trial = 0; trial < 3000; ++trial) {
        const int h = static_cast<int>(rng() & 0xFFFF);
        // High efficiency: the outer and inner 16-QAM levels give the combined values
        // unequal weights (60 and 24), so three confident errors can outvote five weak
        // checks; two are always corrected.
        const bool he = (trial / 3) % 2 == 1;
        // Trials 0 to 2 use the robust form with 1, 2 and 3 flips, trials 3 to 5 the
        // high-efficiency form with 2, 1 and 2.
        const int flips = he ? 1 + trial % 2 : 1 + trial % 3;
        const uint32_t c = dvbc2_rm_encode(h);
        uint32_t e = 0;
        // Drawing a position twice leaves the bit count unchanged, so the loop ends with exactly
        // this many distinct errors.
        while (__builtin_popcount(e) < flips)
            e |= 1u << (rng() % 32);
        // a code-bit error reaches both branches (the lower one shifted)
        const uint32_t both = c ^ e;
        ASSERT_EQ(Decode(Cells(both, Lower(both), he), he, 30.0f), h) << trial;
        // robust form, upper branch alone: the branches cancel there (erasures). In the
        // high-efficiency form the branches have unequal weights, and a disagreement in
        // a strong upper value can fail the agreement test instead.
        if (!he) {
            ASSERT_EQ(Decode(Cells(c ^ e, Lower(c), he), he, 1.0f), h) << trial;
        }
    }
}

TEST(Dvbc2HeaderTest, BranchAgreementDecidesAcceptance)
{
    // The header is not zero, so the cancelled combination below, which yields header 0, cannot
    // pass for a correct decode.
    const int h = 0x1234;
    const uint32_t c = dvbc2_rm_encode(h);
    // all-zero cells: no energy, refused
    EXPECT_EQ(Decode(std::vector<sigmd_cf32>(32, sigmd_cf32{0, 0}), false, 1.0f), -1);
    // a lower branch exactly opposite: accepted, the combination cancels to header 0
    EXPECT_EQ(Decode(Cells(c, ~Lower(c), false), false, 1.0f), 0);
    // lower branch agreeing with the upper one in k of 32 positions: A^2 / (B C) >= 0.5
    struct Case {
        int agree, want;
    };
    // With k agreeing positions the formula gives ((2k - 32) / 32)^2. At 27 that is (22 / 32)^2 =
    // 0.47 and refused, at 28 it is (24 / 32)^2 = 0.56 and accepted. The four cancelled positions
    // then act as erasures, which a code of distance 8 can fill.
    for (const Case t : {Case{16, -1}, Case{26, -1}, Case{27, -1}, Case{28, h}, Case{32, h}}) {
        // disagreement at upper index j: the lower cell (j + 2) mod 32 inverted
        uint32_t lower_flip = 0;
        // Because 3 has no factor in common with 32, the indices 3i mod 32 do not repeat. For i =
        // 1 the upper index is 3, the lower cell 5 and the flipped bit 26.
        for (int i = 0; i < 32 - t.agree; ++i)
            lower_flip |= 1u << (31 - ((3 * i % 32 + 2) % 32));
        ASSERT_EQ(__builtin_popcount(lower_flip), 32 - t.agree);
        EXPECT_EQ(Decode(Cells(c, Lower(c) ^ lower_flip, false), false, 1.0f), t.want) << t.agree;
    }
}

TEST(Dvbc2HeaderTest, HardAndSoftDecodersAcrossOrders)
{
    // RM(r, m) has distance 2^(m - r), and correctable is the largest count below half of it: m =
    // 5, r = 1 gives distance 16 and 7 errors.
    struct Case {
        int m, r, correctable;
    };
    std::mt19937 rng(5);
    for (const Case t : {Case{5, 2, 3}, Case{5, 1, 7}, Case{3, 1, 1}, Case{4, 2, 1}, Case{2, 0, 1}}) {
        SCOPED_TRACE(t.m * 10 + t.r);
        const int n = 1 << t.m;
        // One constant, m single terms and m(m - 1) / 2 products: 16 coefficients for m = 5, r =
        // 2, and 11 for m = 4, r = 2.
        const int coefs = 1 + (t.r >= 1 ? t.m : 0) + (t.r >= 2 ? t.m * (t.m - 1) / 2 : 0);
        for (int trial = 0; trial < 300; ++trial) {
            const uint32_t mask = rng() & ((1u << coefs) - 1);
            uint32_t word = Encode(t.m, t.r, mask);
            uint32_t e = 0;
            // The number of errors cycles from none up to the correctable count.
            while (__builtin_popcount(e) < trial % (t.correctable + 1))
                e |= 1u << (rng() % n);
            word ^= e;
            std::vector<uint8_t> bits(static_cast<size_t>(n));
            std::vector<int8_t> soft(static_cast<size_t>(n));
            for (int k = 0; k < n; ++k) {
                bits[static_cast<size_t>(k)] = (word >> k) & 1;
                // A positive soft value means bit 0. All have the same size, so the soft decoder
                // has no hint about which bits are wrong.
                soft[static_cast<size_t>(k)] = bits[static_cast<size_t>(k)] ? -20 : 20;
            }
            ASSERT_EQ(rm_decode_hard(t.m, t.r, bits.data()), mask) << trial;
            ASSERT_EQ(rm_decode_soft(t.m, t.r, soft.data()), mask) << trial;
        }
    }
}

// Max-log over the nearest levels of each bit value, by search over every level.
std::vector<double> NearestLlr(double x, double w, int b, double a)
{
    const int n = 1 << b;
    std::vector<double> d0(static_cast<size_t>(b), 1e30), d1(static_cast<size_t>(b), 1e30);
    for (int i = 0; i < n; ++i) {
        // A Gray label with the top bit inverted. For n = 4 the levels -3a, -a, a, 3a get 10, 11,
        // 01, 00, so the first bit is the sign and the second marks the inner levels.
        const int label = (n >> 1) ^ i ^ (i >> 1);
        const double dist = (x - (2 * i - n + 1) * a) * (x - (2 * i - n + 1) * a);
        for (int k = 0; k < b; ++k) {
            auto& d = ((label >> (b - 1 - k)) & 1) ? d1 : d0;
            d[static_cast<size_t>(k)] = std::min(d[static_cast<size_t>(k)], dist);
        }
    }
    // A positive result means that a level labelled 0 is nearer, the same sign rule as in the
    // demappers' output.
    std::vector<double> out;
    for (int k = 0; k < b; ++k)
        out.push_back(w * (d1[static_cast<size_t>(k)] - d0[static_cast<size_t>(k)]));
    return out;
}

TEST(Dvbc2HeaderTest, DemappersAreTheNearestLevelMaxLog)
{
    using Fn = void (*)(int8_t*, const sigmd_cf32*, const float*, int);
    struct Member {
        Fn fn;
        int bits;
    };
    const Member members[] = {{demap_qam16, 4},   {demap_qam64, 6},   {demap_qam256, 8}, {demap_qam1024, 10},
                              {demap_qam4096, 12}, {demap_qam16k, 14}, {demap_qam64k, 16}};
    std::mt19937 rng(7);
    // The outermost level stays below sqrt(1.5), about 1.22, for all these sizes, so this range
    // also reaches points beyond the constellation.
    std::uniform_real_distribution<float> uni(-1.3f, 1.3f);
    for (const Member& mb : members) {
        SCOPED_TRACE(mb.bits);
        const int b = mb.bits / 2;
        const double a = 1.0 / std::sqrt(2.0 * ((1 << mb.bits) - 1) / 3.0);
        const float weight = static_cast<float>(8.0 / (a * a) / (1 << b));  // keeps values inside int8 mostly
        for (int trial = 0; trial < 500; ++trial) {
            const float re = uni(rng), im = uni(rng);
            const sigmd_cf32 cell{re, im};
            std::vector<int8_t> soft(static_cast<size_t>(mb.bits));
            mb.fn(soft.data(), &cell, &weight, 1);
            const std::vector<double> lr = NearestLlr(re, weight, b, a), li = NearestLlr(im, weight, b, a);
            for (int k = 0; k < b; ++k) {
                const double want_re = std::clamp(std::round(lr[static_cast<size_t>(k)]), -128.0, 127.0);
                const double want_im = std::clamp(std::round(li[static_cast<size_t>(k)]), -128.0, 127.0);
                // Real and imaginary bits alternate in the output, most significant first. The
                // tolerance lets the demapper differ from the rounded reference by one step.
                ASSERT_NEAR(soft[static_cast<size_t>(2 * k)], want_re, 1.01) << trial << " bit " << k;
                ASSERT_NEAR(soft[static_cast<size_t>(2 * k + 1)], want_im, 1.01) << trial << " bit " << k;
            }
        }
    }
}

// Blocks of cells give what the cells give one at a time, special values included.
TEST(Dvbc2HeaderTest, DemappersGiveTheSameBitsInBlocksAsCellByCell)
{
    using Fn = void (*)(int8_t*, const sigmd_cf32*, const float*, int);
    const std::pair<Fn, int> members[] = {{demap_qam16, 4},    {demap_qam64, 6},   {demap_qam256, 8},
                                          {demap_qam1024, 10}, {demap_qam4096, 12}, {demap_qam16k, 14},
                                          {demap_qam64k, 16}};
    std::mt19937 rng(98);
    std::uniform_real_distribution<float> uni(-1.5f, 1.5f), wide(0.0f, 4000.0f);
    // 37 is not a multiple of 4, 8 or 16, so processing in blocks of such a size leaves a
    // remainder to handle.
    std::vector<sigmd_cf32> cells(37);
    std::vector<float> w(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        cells[i] = {uni(rng), uni(rng)};
        w[i] = wide(rng);
    }
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Negative zero, NaN, infinities and extreme sizes sit between ordinary cells, and the weights
    // below add zero, NaN and a negative value. The comparison is made on the int8 results, so a
    // NaN input still has to give the same byte both ways.
    cells[1] = {-0.0f, 0.0f};
    cells[2] = {nan, 0.3f};
    cells[5] = {inf, -inf};
    cells[6] = {1e30f, -1e-30f};
    w[3] = 0;
    w[7] = nan;
    w[9] = -2.0f;
    for (const auto& [fn, bits] : members) {
        SCOPED_TRACE(bits);
        std::vector<int8_t> block(cells.size() * static_cast<size_t>(bits)), one(block.size());
        fn(block.data(), cells.data(), w.data(), static_cast<int>(cells.size()));
        for (size_t i = 0; i < cells.size(); ++i)
            fn(one.data() + i * static_cast<size_t>(bits), &cells[i], &w[i], 1);
        for (size_t k = 0; k < block.size(); ++k)
            ASSERT_EQ(block[k], one[k]) << "cell " << k / static_cast<size_t>(bits) << " bit " << k % static_cast<size_t>(bits);
    }
}

}  // namespace
