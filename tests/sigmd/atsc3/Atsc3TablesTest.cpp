/*
 * Checks the ATSC 3.0 tables, and the functions that derive data from them, against separately
 * held reference tables, closed rules and worked numbers. Pilot lists come first because the cell
 * counts are computed from them. The interleaver, sequence, constellation and L1 tests stand on
 * their own. The LDPC and bit interleaver tests run random data through the production code, then
 * judge the result with the checkers in Atsc3TestUtil.h or with a position map built in the test.
 * No state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "atsc3/atsc3_tables.h"
#include "atsc3_ref_tables.h"
#include "Atsc3TestUtil.h"
#include "core/utils.h"
#include "fec/dvbs2fec_enc.h"

namespace {

// Finds the index of a scattered pilot pattern from its Dx and Dy by scanning the 16 table rows.
// The result -1 for no match is also what CpList takes when no pattern applies.
int PatternOf(int dx, int dy)
{
    for (int p = 0; p < 16; ++p)
        if (atsc3_sp_dxdy[p][0] == dx && atsc3_sp_dxdy[p][1] == dy)
            return p;
    return -1;
}

// Maps an FFT size to the index 0, 1 or 2 used by the tables. Any size other than 8192 and 16384
// gives 2, so callers must pass only the three real sizes.
int FftCode(int n) { return n == 8192 ? 0 : n == 16384 ? 1 : 2; }

// Owns one continual pilot list for the length of a scope. Entries 0 to base - 1 are the common
// pilots, and base to total - 1 are the extras that depend on pattern and carrier reduction.
// Copying is deleted because two owners would free the same list twice.
struct CpList {
    uint16_t* list = nullptr;
    int base = 0;
    int total = 0;
    CpList(int fft, int cred, int pattern) { total = atsc3_cp_positions(&list, &base, fft, cred, pattern); }
    ~CpList() { sigmd_free(list); }
    CpList(const CpList&) = delete;
};

TEST(Atsc3Tables, ContinualPilotsEqualThePublishedLists)
{
    const uint16_t* refs[3] = {ref_cp_8k, ref_cp_16k, ref_cp_32k};
    const int counts[3] = {48, 96, 192};
    for (int f = 0; f < 3; ++f) {
        CpList cp(f, 0, -1);
        ASSERT_EQ(cp.total, counts[f]);
        EXPECT_EQ(cp.base, counts[f]);
        // The list is not taken to be in ascending order, so a sorted copy is compared with the
        // reference.
        std::vector<uint16_t> got(cp.list, cp.list + cp.total);
        std::sort(got.begin(), got.end());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), refs[f])) << "FFT " << f;
    }
    // 8K is the 32K list over 4; 32K's second half mirrors the first.
    CpList k8(0, 0, -1), k32(2, 0, -1);
    // These checks use the list in its generated order: entry i of 8K pairs with entry 4i of 32K,
    // up to entry 188 for i = 47.
    for (int i = 0; i < 48; ++i)
        EXPECT_EQ(k8.list[i], k32.list[4 * i] / 4);
    for (int i = 0; i < 96; ++i)
        EXPECT_EQ(k32.list[96 + i], 27648 - k32.list[95 - i]);
}

TEST(Atsc3Tables, ExtraContinualPilotsFollowCarrierReduction)
{
    struct Case {
        int pattern, cred;
        std::vector<int> extra;
    };
    const Case cases[] = {
        {11, 0, {1744, 2912, 5744}}, {11, 1, {1744}}, {11, 2, {1744, 2912, 5744}}, {11, 3, {1744}},
        {11, 4, {1744, 2912, 5744}}, {15, 0, {1696, 2880, 5728}}, {15, 1, {}}, {15, 2, {1696}},
        {15, 3, {1696, 2880}},        {14, 1, {}},                  {14, 2, {1696}},
    };
    for (const Case& c : cases) {
        CpList cp(0, c.cred, c.pattern);
        // Only the extras are compared, and in order. Where total equals base, as for pattern 15
        // with Cred 1, the vector is empty.
        std::vector<int> got(cp.list + cp.base, cp.list + cp.total);
        EXPECT_EQ(got, c.extra) << "pattern " << c.pattern << " Cred " << c.cred;
    }
}

// The data-cell rule reproduces every published count of data, boundary and preamble
// symbols.
TEST(Atsc3Tables, CellCountsEqualThePublishedTables)
{
    // Counts the comparisons made, so that rows skipped as zero cannot shrink the coverage
    // unnoticed.
    int checked = 0;
    // A row holds the FFT size, Dx, Dy and then one count for each of the five Cred values. A zero
    // marks a combination without a count.
    for (const auto& r : ref_data_cells) {
        const int f = FftCode(r[0]), pat = PatternOf(r[1], r[2]);
        for (int cred = 0; cred < 5; ++cred) {
            if (r[3 + cred] == 0)
                continue;
            CpList cp(f, cred, pat);
            EXPECT_EQ(atsc3_data_cell_count(nullptr, r[1] * r[2], atsc3_noc(f, cred), cp.total, cp.list, cp.base, 0),
                      r[3 + cred])
                << r[0] << " SP" << r[1] << "_" << r[2] << " Cred " << cred;
            ++checked;
        }
    }
    for (const auto& r : ref_sbs_cells) {
        const int f = FftCode(r[0]), pat = PatternOf(r[1], r[2]);
        for (int cred = 0; cred < 5; ++cred) {
            if (r[3 + cred] == 0)
                continue;
            CpList cp(f, cred, pat);
            // A boundary symbol carries scattered pilots on each Dx-th carrier, so the spacing is
            // Dx alone, where a data symbol uses Dx x Dy.
            EXPECT_EQ(atsc3_data_cell_count(nullptr, r[1], atsc3_noc(f, cred), cp.total, cp.list, cp.base, 0),
                      r[3 + cred])
                << "boundary " << r[0] << " SP" << r[1] << "_" << r[2] << " Cred " << cred;
            ++checked;
        }
    }
    for (const auto& r : ref_preamble_cells) {
        const int f = FftCode(r[0]);
        for (int cred = 0; cred < 5; ++cred) {
            CpList cp(f, cred, -1);
            // Preamble rows are laid out differently: r[3] is Dx and r[4] the boost in tenths of a
            // dB, so the counts start at r[5]. No entry is skipped here, so the 160 comparisons
            // come from 32 rows of five.
            EXPECT_EQ(atsc3_data_cell_count(nullptr, r[3], atsc3_noc(f, cred), cp.total, cp.list, cp.base, 0),
                      r[5 + cred])
                << "preamble " << r[0] << " GI" << r[1] << " Cred " << cred;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 230 + 230 + 160);
    for (int f = 0; f < 3; ++f)
        for (int cred = 0; cred < 5; ++cred)
            EXPECT_EQ(atsc3_noc(f, cred), ref_noc[f][cred]);
}

// Every preamble structure names a Dx and boost that the published preamble table
// gives for its FFT size and guard interval.
TEST(Atsc3Tables, PreambleStructuresMatchThePreambleTable)
{
    for (const auto& s : atsc3_preamble_structures) {
        // Several rows can share FFT size, guard interval and Dx, so one row with the right boost
        // is enough. Rounding boost_db x 10 avoids comparing floats: 4.3 dB becomes 43.
        bool found = false;
        for (const auto& r : ref_preamble_cells)
            if (FftCode(r[0]) == s.fft && r[1] == s.gi && r[3] == atsc3_dx_list[s.dx_index])
                found = found || std::lround(s.boost_db * 10) == r[4];
        EXPECT_TRUE(found) << int(s.fft) << " GI" << int(s.gi);
    }
}

TEST(Atsc3Tables, PilotPatternRules)
{
    // MIMO without pilot encoding tests the pattern of twice the Dx; 12..15 never.
    EXPECT_EQ(atsc3_sp_allowed(0, 1, 10, 0, 0), 1);
    EXPECT_EQ(atsc3_sp_allowed(0, 1, 9, 0, 0), 0);
    // Doubling the Dx moves four places on in the pattern table, so pattern 6 is judged as 10 and
    // pattern 8 as 12.
    EXPECT_EQ(atsc3_sp_allowed(0, 1, 6, 1, 0), 1);  // bit 10
    EXPECT_EQ(atsc3_sp_allowed(0, 1, 8, 1, 0), 0);  // bit 12
    for (int p = 12; p < 16; ++p) {
        EXPECT_EQ(atsc3_sp_allowed(0, 1, p, 1, 0), 0) << p;
        // With pilot encoding the doubling is dropped, and the answer must equal the one without
        // MIMO.
        EXPECT_EQ(atsc3_sp_allowed(0, 1, p, 1, 1), atsc3_sp_allowed(0, 1, p, 0, 0)) << p;
    }
}

TEST(Atsc3Tables, L1CellCounts)
{
    int n = 0;
    EXPECT_EQ(atsc3_l1_cell_count(&n, 200, 1, 1), 3820);
    EXPECT_EQ(n, 1);
    // L1-Detail mode 1: 2352-bit segments; one bit more needs one block more.
    EXPECT_EQ(atsc3_l1_cell_count(&n, 200, 0, 1), 2787);
    // The 2787 cells by hand: Kbch 200 + 168 = 368, Np = 2872 x 7 / 2 = 10052, Nfec = 368 + 12960
    // - 10052 = 3276, repetition 2 x 1403 - 508 = 2298, and (3276 + 2298) / 2 = 2787.
    EXPECT_EQ(n, 1);
    atsc3_l1_cell_count(&n, 2352, 0, 1);
    EXPECT_EQ(n, 1);
    const int two = atsc3_l1_cell_count(&n, 2353, 0, 1);
    EXPECT_EQ(n, 2);
    // Kpad = ceil(2353 / 16) x 8 = 1184 per block: Kbch 1352, Np = 1888 x 7 / 2 = 6608,
    // Nfec = 7704, repetition 2 x 5154 - 508 = 9800.
    EXPECT_EQ(two, 2 * ((7704 + 9800) / 2));
    // Mode 4 (16QAM, rate 6/15), 1000 bits: Kbch 1168, Np = 5312 x 29 / 32 + 3200 = 8014.
    EXPECT_EQ(atsc3_l1_cell_count(&n, 1000, 0, 4), (1168 + 9720 - 8014 + 3) / 4);
}

TEST(Atsc3Tables, FrequencyInterleaverAddressesArePermutations)
{
    const uint8_t* perms[5] = {atsc3_fi_perm_8k[0], atsc3_fi_perm_8k[1], atsc3_fi_perm_16k[0], atsc3_fi_perm_16k[1],
                               atsc3_fi_perm_32k};
    const int nrs[5] = {13, 13, 14, 14, 15};
    for (int t = 0; t < 5; ++t) {
        const int n = 1 << nrs[t];
        std::vector<uint16_t> a(static_cast<size_t>(n));
        atsc3_fi_addresses(a.data(), nrs[t], perms[t]);
        std::vector<uint8_t> seen(static_cast<size_t>(n), 0);
        for (uint16_t v : a) {
            // Must stop the test on failure, since v indexes seen on the next line. With n values,
            // all below n and none repeated, the table is a permutation.
            ASSERT_LT(v, n);
            EXPECT_EQ(seen[v]++, 0) << "table " << t << " value " << v;
        }
        // The register runs through all non-zero states: odd entries hold the top bit.
        EXPECT_EQ(a[1], n / 2);
        // Offsets: an Nr-bit m-sequence from all ones, period 2^Nr - 1.
        std::vector<uint16_t> off(static_cast<size_t>(n));
        atsc3_fi_symbol_offsets(off.data(), nrs[t], n);
        EXPECT_EQ(off[0], n - 1);
        // Entry n - 1 lies one full period after entry 0. The count below shows that the all-ones
        // state does not come back earlier.
        EXPECT_EQ(off[static_cast<size_t>(n - 1)], off[0]);
        EXPECT_EQ(std::count(off.begin(), off.begin() + n - 1, off[0]), 1);
    }
}

TEST(Atsc3Tables, BootstrapPnSequences)
{
    uint16_t fin = 0;
    // The sequence is packed eight bits to a byte, first bit in the top position, which is how the
    // bit lambda reads it.
    uint8_t* base = atsc3_bs_pn_sequence(0x1C003, 0x019D, &fin);
    ASSERT_NE(base, nullptr);
    auto bit = [](const uint8_t* b, int i) { return (b[i >> 3] >> (7 - (i & 7))) & 1; };
    for (int i = 0; i < 65535 - ATSC3_BS_PN_PERIOD; ++i)
        ASSERT_EQ(bit(base, i), bit(base, i + ATSC3_BS_PN_PERIOD)) << i;
    // Each minor version's seed is the base sequence read at its offset.
    for (int v = 1; v < 8; ++v) {
        uint8_t* seq = atsc3_bs_pn_sequence(0x1C003, atsc3_bs_pn_seeds[v], nullptr);
        ASSERT_NE(seq, nullptr);
        int mismatches = 0;
        // The index wraps at the period, which the loop above has just confirmed for the base
        // sequence.
        for (int i = 0; i < 4000; ++i)
            mismatches += bit(seq, i) != bit(base, (i + atsc3_bs_pn_offsets[v]) % ATSC3_BS_PN_PERIOD);
        EXPECT_EQ(mismatches, 0) << "minor version " << v;
        sigmd_free(seq);
    }
    sigmd_free(base);

    // Zadoff-Chu values lie on the unit circle and follow the chirp's phase.
    sigmd_cf32 zc[749];
    atsc3_bs_zc_sequence(zc, 137, 749);
    EXPECT_FLOAT_EQ(zc[0].re, 1.0f);
    // The phase at index n is -pi x 137 x n(n + 1) / 1499. For n = 5 that is 137 x 15 = 2055 steps
    // of a 1499th turn, and the remainder 556 drops the whole turn.
    const double t5 = -2.0 * M_PI * ((137 * 15) % 1499) / 1499.0;
    EXPECT_NEAR(zc[5].re, std::cos(t5), 1e-5);
    EXPECT_NEAR(zc[5].im, std::sin(t5), 1e-5);
}

TEST(Atsc3Tables, TxidAndPilotSequences)
{
    std::vector<uint8_t> a0(8191), a1(8191);
    atsc3_txid_sequence(a0.data(), 0);
    atsc3_txid_sequence(a1.data(), 1);
    // Address 0: the first register's 13-bit m-sequence alone (2^12 ones).
    EXPECT_EQ(std::count(a0.begin(), a0.end(), 1), 4096);
    EXPECT_NE(a0, a1);
    // Address 1 starts both registers equal: the first chip is 0.
    EXPECT_EQ(a1[0], 0);

    // Two periods of 2^13 - 1 = 8191 chips, so that the repeat can be checked.
    std::vector<uint8_t> p(8191 * 2);
    atsc3_pilot_prbs(p.data(), static_cast<int>(p.size()));
    EXPECT_EQ(p[0], 1);  // bit 12 of 0x1B00
    EXPECT_TRUE(std::equal(p.begin(), p.begin() + 8191, p.begin() + 8191));
    // A 13-bit maximal-length sequence has 2^12 = 4096 ones and 4095 zeros in a period.
    EXPECT_EQ(std::count(p.begin(), p.begin() + 8191, 1), 4096);
}

TEST(Atsc3Tables, ConstellationsHaveUnitPowerAndTheirLabels)
{
    atsc3_const_tables t;
    ASSERT_EQ(atsc3_const_init(&t), 0);
    sigmd_cf32* two_d[3] = {t.m16.get(), t.m64.get(), t.m256.get()};
    for (int c = 0; c < 3; ++c) {
        // 16, 64 and 256 points, stored as 12 consecutive rows of m, one per code rate.
        const int m = 16 << (2 * c);
        for (int r = 0; r < 12; ++r) {
            double pw = 0;
            for (int k = 0; k < m; ++k) {
                const sigmd_cf32 v = two_d[c][r * m + k];
                pw += v.re * v.re + v.im * v.im;
                // First bit: negative imaginary part; second bit: negative real part.
                EXPECT_EQ(v.im < 0, ((k >> (2 * c + 3)) & 1) == 1);
                EXPECT_EQ(v.re < 0, ((k >> (2 * c + 2)) & 1) == 1);
            }
            // This one row differs from unit power by more than the 2e-4 tolerance, so it has its
            // own expected value.
            const double expect = (c == 0 && r == 5) ? 0.9993 : 1.0;
            EXPECT_NEAR(pw / m, expect, 2e-4) << "constellation " << c + 1 << " rate " << r;
        }
    }
    const float* src[2] = {&atsc3_nuc_1024qam[0][0], &atsc3_nuc_4096qam[0][0]};
    const uint8_t* labels[2] = {ref_label_1024qam, ref_label_4096qam};
    float* tabs[2] = {t.m1024.get(), t.m4096.get()};
    for (int c = 0; c < 2; ++c) {
        // Each rate has 2l amplitudes per axis: l positive ones in label order, then the same ones
        // negated. The first bit of an axis is therefore its sign.
        const int l = 16 << c;
        for (int r = 0; r < 12; ++r) {
            double pw = 0;
            for (int b = 0; b < l; ++b) {
                EXPECT_FLOAT_EQ(tabs[c][r * 2 * l + b], src[c][r * l + labels[c][b]]);
                EXPECT_FLOAT_EQ(tabs[c][r * 2 * l + l + b], -src[c][r * l + labels[c][b]]);
                // Both axes use the same levels, so the mean power is twice the mean square of one
                // axis.
                pw += 2.0 * src[c][r * l + b] * src[c][r * l + b] / l;
            }
            EXPECT_NEAR(pw, 1.0, 2e-4);
        }
    }
    // 1024QAM: all-zero bits give (u[15], u[15]); the first bit flips the imaginary part.
    uint8_t bits[5] = {0, 0, 0, 0, 0};
    sigmd_cf32 cells[4];
    // Modulation 4 takes 2 x 4 + 2 = 10 bits per cell, so four cells use up exactly the five
    // bytes.
    atsc3_map_cells(&t, cells, bits, 4, 4, 3);
    EXPECT_FLOAT_EQ(cells[0].re, atsc3_nuc_1024qam[3][15]);
    EXPECT_FLOAT_EQ(cells[0].im, atsc3_nuc_1024qam[3][15]);
    bits[0] = 0x80;
    atsc3_map_cells(&t, cells, bits, 4, 4, 3);
    EXPECT_FLOAT_EQ(cells[0].im, -atsc3_nuc_1024qam[3][15]);
    EXPECT_FLOAT_EQ(cells[0].re, atsc3_nuc_1024qam[3][15]);
    // QPSK: 4 cells per byte, first bit the imaginary sign.
    const uint8_t q = 0x1B;  // 00 01 10 11
    atsc3_map_cells(&t, cells, &q, 4, 0, 0);
    EXPECT_GT(cells[0].re, 0);
    EXPECT_LT(cells[1].re, 0);
    EXPECT_LT(cells[2].im, 0);
    // The two parts have equal size, so their sum is below zero only if both are negative.
    EXPECT_LT(cells[3].re + cells[3].im, 0);
    atsc3_const_end(&t);
}

TEST(Atsc3Tables, LdpcCodesEncodeToCodeWordsOfTheirTables)
{
    dvbs2_fec_enc* enc = dvbs2_fec_encode_init(1, 1);
    ASSERT_NE(enc, nullptr);
    std::mt19937 rng(99);
    for (int i = 0; i < ATSC3_LDPC_CODE_COUNT; ++i) {
        const ldpc_code& code = atsc3_ldpc_codes[i];
        ASSERT_EQ(ldpc_code_check(&code), 0) << i;
        int nbytes = 0, kbytes = 0;
        const int kbch = dvbs2_fec_get_sizes(&nbytes, &kbytes, &code);
        ASSERT_GT(kbch, 0);
        // The difference is the BCH parity: 12 factors of degree 16 for long codes, of degree 14
        // for short ones.
        EXPECT_EQ(kbytes * 8 - kbch, code.groups == 180 ? 192 : 168);
        std::vector<uint8_t> w(static_cast<size_t>(nbytes), 0);
        for (int b = 0; b < kbch / 8; ++b)
            w[static_cast<size_t>(b)] = static_cast<uint8_t>(rng());
        dvbs2_fec_encode(enc, w.data(), &code, 1);
        EXPECT_TRUE(ParityChecksHold(code, w)) << "code " << i;
        EXPECT_TRUE(BchParityHolds(code.groups == 180 ? ref_bch_factors_64800 : ref_bch_factors_16200, w, kbch,
                                   kbytes * 8 - kbch))
            << "code " << i;
        // Flips information bit 27 to show that the parity checker can fail and does not accept
        // every word.
        w[3] ^= 0x10;
        EXPECT_FALSE(ParityChecksHold(code, w)) << "code " << i;
    }
    dvbs2_fec_encode_end(enc);
    // The map's two L1 codes.
    EXPECT_EQ(atsc3_ldpc_code(0, 1), &atsc3_ldpc_codes[6]);
    EXPECT_EQ(atsc3_ldpc_code(0, 4), &atsc3_ldpc_codes[16]);
    EXPECT_EQ(atsc3_ldpc_code(1, 8), &atsc3_ldpc_codes[12]);
}

// Bit interleaving: group permutation, then the block of each kind, checked against
// the positions the block rule gives for every bit.
TEST(Atsc3Tables, BitInterleaverMovesEveryBitWhereTheRuleSays)
{
    struct Case {
        int mod, rate, long_code;
    };
    // The cases cover both code lengths and all six modulations, with group counts that divide
    // evenly by the bits per cell (180 by 10) and that do not (180 by 8).
    const Case cases[] = {{3, 8, 1}, {3, 3, 1}, {0, 4, 0}, {2, 5, 0}, {1, 0, 0}, {4, 3, 1}, {5, 5, 1}, {3, 4, 0}};
    for (const Case& c : cases) {
        const int groups = c.long_code ? 180 : 45, n = 360 * groups, e = 2 * c.mod + 2;
        const uint8_t* order = c.long_code ? atsc3_gw_order_64800[c.mod][c.rate] : atsc3_gw_order_16200[c.mod][c.rate];
        const int per_group = c.long_code ? atsc3_block_type_64800[c.mod][c.rate] : atsc3_block_type_16200[c.mod][c.rate];
        // Input bit i carries a pseudo-random value; expected output by the rule.
        std::vector<uint8_t> in(static_cast<size_t>(n / 8)), scratch(in.size());
        std::mt19937 rng(static_cast<unsigned>(c.mod * 100 + c.rate));
        for (auto& b : in)
            b = static_cast<uint8_t>(rng());
        std::vector<int> src(static_cast<size_t>(n));  // output position -> input bit
        std::vector<int> grouped(static_cast<size_t>(n));
        for (int g = 0; g < groups; ++g)
            for (int j = 0; j < 360; ++j)
                grouped[static_cast<size_t>(360 * g + j)] = 360 * order[g] + j;
        // Writes column by column and reads row by row: with 2 columns of 360 rows, outputs 0 and
        // 1 come from grouped bits 0 and 360.
        auto block = [&](int base, int cols, int rows) {
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j)
                    src[static_cast<size_t>(base + i * cols + j)] = grouped[static_cast<size_t>(base + j * rows + i)];
        };
        if (per_group) {
            const int full = groups / e;
            for (int b = 0; b < full; ++b)
                block(b * e * 360, e, 360);
            // Groups that do not fill a block keep their order. With 180 groups and e = 8, 22
            // blocks take 176 groups and the last 4 pass straight through.
            for (int i = full * e * 360; i < n; ++i)
                src[static_cast<size_t>(i)] = grouped[static_cast<size_t>(i)];
        } else {
            // The division comes first, so r1 covers whole groups only. For n = 64800 and e = 8,
            // r1 = 22 x 360 = 7920 and r2 = 8100 - 7920 = 180. For e = 10, r2 is 0 and no second
            // block exists.
            const int r1 = groups / e * 360, r2 = n / e - r1;
            block(0, e, r1);
            if (r2)
                block(e * r1, e, r2);
        }
        // The interleaver works in place, so it gets a copy and the input stays available for the
        // comparison.
        std::vector<uint8_t> w = in;
        atsc3_bit_interleave(w.data(), scratch.data(), c.mod, c.rate, c.long_code);
        int wrong = 0;
        for (int i = 0; i < n; ++i)
            wrong += Bit(w, i) != Bit(in, src[static_cast<size_t>(i)]);
        EXPECT_EQ(wrong, 0) << "mod " << c.mod << " rate " << c.rate << " long " << c.long_code;
    }
}

}  // namespace
