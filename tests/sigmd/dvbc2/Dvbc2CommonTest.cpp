/*
 * Checks the DVB-C2 helpers for signalling layout, frequency interleaving, pilots and data slice
 * mapping, and the peak reduction and vector kernels. Expected results come from fixed vectors,
 * from rules recomputed inside the tests, or from comparing two implementations. The mapping tests
 * chain the helpers: interleavers and pilot sequences are built first, handed to a
 * dvbc2_dslice_map, and the resulting table is checked cell by cell. Arrays returned by the
 * library go into owners that release them with sigmd_free, and these must outlive the maps that
 * borrow their pointers. Random input uses fixed seeds, so runs repeat.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/owned.h"
#include "core/utils.h"
#include "dvbc2/dvbc2_common.h"
#include "dvbt2/dvbt2_mod.h"
#include "dvbt2/dvbt2_tables.h"
#include "mod/papr.h"

namespace {

using Table = sigmd::COwned<uint16_t, &sigmd_free>;
using Bytes = sigmd::COwned<uint8_t, &sigmd_free>;

// Builds and owns the two tables for n carriers: even serves symbols 0, 2, 4 and so on, odd the
// ones between. Failure is reported with EXPECT because a constructor cannot contain the return
// statement inside ASSERT.
struct Interleavers {
    Table even, odd;
    explicit Interleavers(int n)
    {
        uint16_t* pair[2];
        EXPECT_EQ(dvbc2_build_freq_interleaver(pair, n), 0);
        even.reset(pair[0]);
        odd.reset(pair[1]);
    }
};

// Fills in the geometry only. The other fields stay zero, meaning no notches, no reserved tones
// and counting without building a table. Tune and offsets are in steps of dx = 12 carriers:
// Map(142, -100, 100, 0) starts at carrier 217824 + 12 * 42 and spans 12 * 200 = 2400.
dvbc2_dslice_map Map(int tune, int left, int right, int ti_depth)
{
    dvbc2_dslice_map m{};
    m.dx = 12;
    m.start_frequency = 217824;
    m.tune_pos = tune;
    m.offset_left = left;
    m.offset_right = right;
    m.ti_depth = ti_depth;
    return m;
}

// The result is unscaled in both directions: an inverse followed by a forward transform returns
// the input times its length, which callers must divide out. The copy gives fft_calc a writable
// input.
std::vector<sigmd_cf32> Transform(const std::vector<sigmd_cf32>& x, unsigned flags)
{
    sigmd::COwned<fft_context, &fft_end> f(fft_init(static_cast<int>(x.size()), flags | FFT_FLAG_OUT_OF_PLACE));
    std::vector<sigmd_cf32> in = x, out(x.size());
    fft_calc(f.get(), out.data(), in.data(), nullptr);
    return out;
}

// The peak is a squared magnitude, not an amplitude; an empty signal gives 0.
float PeakPower(const std::vector<sigmd_cf32>& x)
{
    float p = 0;
    for (const auto& s : x)
        p = std::max(p, s.re * s.re + s.im * s.im);
    return p;
}

}  // namespace

TEST(Dvbc2CommonTest, L1Part2LayoutSplitsBlocksAt4759Bits)
{
    struct Case {
        int bits, ti_mode, status;
        dvbc2_l1part2_layout want;
    };
    // From 4760 bits on, the data splits into blocks: two of 2380 here. In mode 0, 2380 + 9168 -
    // 5580 = 5968, a quarter of which is 1492 cells per block and 2984 in total. Modes 2 and 3
    // spread the total over 4 and 8 symbols, and fewer bits are punctured so that it divides
    // evenly: 2992 / 4 = 748 and 3008 / 8 = 376.
    const Case cases[] = {
        {4758, 0, 0, {4758, 2726, 1, 1, 2800, 2800, 2800}},
        {4760, 0, 0, {2380, 5580, 2, 2, 1492, 2984, 1492}},
        {4760, 2, 0, {2380, 5564, 2, 4, 1496, 2992, 748}},
        {4760, 3, 0, {2380, 5532, 2, 8, 1504, 3008, 376}},
        {4759, 0, -1, {}},   // odd lengths stay refused
        {32800, 0, -1, {}},
        {0, 0, -1, {}},
        {4758, 4, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " mode " << c.ti_mode);
        dvbc2_l1part2_layout l{};
        ASSERT_EQ(dvbc2_dslice_layout(&l, c.bits, c.ti_mode), c.status);
        if (c.status == 0) {
            EXPECT_EQ(l.k_sig, c.want.k_sig);
            EXPECT_EQ(l.n_punc, c.want.n_punc);
            EXPECT_EQ(l.nb_blocks, c.want.nb_blocks);
            EXPECT_EQ(l.nb_preamble_symbols, c.want.nb_preamble_symbols);
            EXPECT_EQ(l.cells_per_block, c.want.cells_per_block);
            EXPECT_EQ(l.total_cells, c.want.total_cells);
            EXPECT_EQ(l.cells_per_symbol, c.want.cells_per_symbol);
        }
    }
    // Too many cells for the four preamble symbols of mode 2: refused, layout written.
    dvbc2_l1part2_layout l{};
    EXPECT_EQ(dvbc2_dslice_layout(&l, 20384, 2), -1);
    EXPECT_EQ(l.nb_blocks, 5);
    EXPECT_GT(l.cells_per_symbol, 2808);
    // The step of 94 keeps the length even, as odd ones are refused. The status is ignored on
    // purpose: a layout with too many cells is refused but still written, and its arithmetic must
    // hold as well.
    for (int bits = 2; bits <= 32798; bits += 94) {
        for (int mode = 0; mode < 4; ++mode) {
            dvbc2_dslice_layout(&l, bits, mode);
            ASSERT_GE(l.n_punc, 0) << bits;
            ASSERT_EQ(4 * l.cells_per_block, l.k_sig + 9168 - l.n_punc) << bits;
        }
    }
}

TEST(Dvbc2CommonTest, FrequencyInterleaversMatchCheckVectors)
{
    // The first 32 entries of each table, by size and then by even or odd symbol. The smaller size
    // drops what does not fit: 136 is followed by 160 for 2840 carriers, but by 3136 and then 160
    // for 3408.
    const std::vector<uint16_t> want[2][2] = {
        {{0, 2048, 64, 2176, 1024, 2080, 256, 2050, 4, 2064, 512, 2049, 136, 160, 34, 2308,
          18, 2564, 17, 2696, 1089, 2088, 320, 2178, 1028, 2096, 768, 2051, 140, 672, 170, 178},
         {0, 2048, 32, 2112, 4, 2176, 1024, 2304, 1, 2056, 16, 2050, 576, 2084, 192, 384,
          264, 2065, 10, 2640, 38, 2688, 1056, 2368, 5, 2184, 1040, 2306, 577, 2092, 208, 960}},
        {{0, 2048, 64, 2176, 1024, 2080, 256, 2050, 4, 2064, 512, 2049, 136, 3136, 160, 3328,
          34, 2308, 18, 2564, 17, 2696, 1089, 2088, 320, 2178, 1028, 2096, 768, 2051, 140, 3152},
         {0, 2048, 32, 2112, 4, 2176, 1024, 2304, 1, 2056, 16, 2050, 576, 2084, 192, 3076,
          384, 3073, 264, 2065, 10, 2640, 38, 2688, 1056, 2368, 5, 2184, 1040, 2306, 577, 2092}},
    };
    const int sizes[2] = {2840, 3408};
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(sizes[s]);
        Interleavers fi(sizes[s]);
        const uint16_t* t[2] = {fi.even.get(), fi.odd.get()};
        for (int p = 0; p < 2; ++p) {
            EXPECT_EQ(std::vector<uint16_t>(t[p], t[p] + 32), want[s][p]);
            std::vector<bool> seen(sizes[s], false);
            // As many entries as carriers, all in range and none repeated, make the table a
            // permutation. A repeat would put two cells on one carrier.
            for (int i = 0; i < sizes[s]; ++i) {
                ASSERT_LT(t[p][i], sizes[s]);
                ASSERT_FALSE(seen[t[p][i]]);
                seen[t[p][i]] = true;
            }
        }
    }
    uint16_t* pair[2];
    EXPECT_EQ(dvbc2_build_freq_interleaver(pair, 0), -1);
    EXPECT_EQ(dvbc2_build_freq_interleaver(pair, 4097), -1);
}

TEST(Dvbc2CommonTest, PilotSequenceDoesNotDependOnWhereItStarts)
{
    const int first = 217824, count = 1200;
    uint8_t *w, *pn, *seq;
    ASSERT_EQ(dvbc2_build_pilot_sequences(&w, &pn, &seq, first, count), 0);
    Bytes ow(w), opn(pn), oseq(seq);
    std::vector<uint8_t> prbs(2047);
    // The first sequence must equal the pilot PRBS of the DVB-T2 modulator, which serves as the
    // reference here.
    t2_pilot_prbs(prbs.data(), 2047);
    EXPECT_EQ(std::vector<uint8_t>(w, w + 2047), prbs);
    EXPECT_EQ(std::count(pn, pn + 1023, 1), 512);  // a maximal-length sequence
    EXPECT_EQ(std::vector<uint8_t>(pn, pn + 12), (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}));
    // Entries are 6 carriers apart, so starting 6 * skip carriers higher must give the same
    // sequence without its first skip entries. The bit then depends on the absolute carrier, not
    // on the start of the range.
    for (int skip : {1, 17, 500}) {
        uint8_t *w2, *pn2, *seq2;
        ASSERT_EQ(dvbc2_build_pilot_sequences(&w2, &pn2, &seq2, first + 6 * skip, count - skip), 0);
        Bytes a(w2), b(pn2), c(seq2);
        EXPECT_EQ(std::vector<uint8_t>(seq2, seq2 + count - skip), std::vector<uint8_t>(seq + skip, seq + count))
            << skip;
    }
    // At the start of an L1 block the bit is that carrier's alone, then it accumulates.
    const int k0 = (first / 3408 + 1) * 3408, i0 = (k0 - first) / 6;
    EXPECT_EQ(seq[i0], prbs[k0 % 2047] ^ pn[0]);
    EXPECT_EQ(seq[i0 + 1], seq[i0] ^ prbs[(k0 + 6) % 2047] ^ pn[1]);
    // w, pn and seq can be reused here because ow, opn and oseq already hold the earlier arrays.
    EXPECT_EQ(dvbc2_build_pilot_sequences(&w, &pn, &seq, -6, 10), -1);
}

TEST(Dvbc2CommonTest, DataSliceMapPlacesPilotsNotchesAndInterleavedCells)
{
    Interleavers fi(3408);
    uint8_t *w, *pn, *seq;
    ASSERT_EQ(dvbc2_build_pilot_sequences(&w, &pn, &seq, 217824, 3408 / 6 + 1), 0);
    Bytes ow(w), opn(pn), oseq(seq);
    // Start and width are in units of 12 carriers. The first notch runs from offset 720 to 768,
    // with pilots on both edges and 47 empty carriers between them. The second has no width and
    // must leave no trace, so the checks below have no case for it.
    const dvbc2_notch_params notches[2] = {{60, 4}, {100, 0}};
    for (int ti : {0, 1, 3}) {
        for (int at_start : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "ti " << ti << " at start " << at_start);
            // Map(100, -100, ...) begins exactly at the start frequency, where the first carrier
            // is a pilot in every symbol. The other slice begins 504 carriers higher and has no
            // such edge.
            dvbc2_dslice_map m = at_start ? Map(100, -100, 50, ti) : Map(142, -100, 100, ti);
            m.nb_notches = 2;
            m.notches = notches;
            m.pilot_seq = seq;
            // The copy runs without build_table, which yields the counts but no table and needs no
            // interleavers. The full build must then arrive at the same number of data cells.
            dvbc2_dslice_map count = m;
            ASSERT_EQ(dvbc2_build_dslice_interleave_table(&count), 0);
            EXPECT_EQ(count.table, nullptr);
            m.build_table = 1;
            m.freq_interleaver[0] = fi.even.get();
            m.freq_interleaver[1] = fi.odd.get();
            ASSERT_EQ(dvbc2_build_dslice_interleave_table(&m), 0);
            Table owner(m.table);
            EXPECT_EQ(m.nb_data_cells, count.nb_data_cells);
            // Depth 0 still covers 4 symbols, the period of the scattered pilots; depth 1 gives 4
            // and depth 3 gives 16.
            EXPECT_EQ(m.nb_symbols, ti ? 4 << (ti - 1) : 4);
            const int n = m.nb_carriers, p = m.nb_symbols;
            EXPECT_EQ(n, 12 * (m.offset_right - m.offset_left));
            const int64_t a = 217824 + 12 * (m.tune_pos + m.offset_left);
            std::vector<bool> seen(m.nb_data_cells, false);
            for (int s = 0; s < p; ++s)
                for (int c = 0; c < n; ++c) {
                    const uint16_t e = m.table[s * n + c];
                    const int64_t k = a + c;
                    const int64_t notch_lo = 217824 + 12 * 60, notch_hi = notch_lo + 48;
                    // The order of these cases matters: a notch overrides a pilot inside it, and
                    // known pilots are ruled out before an entry is read as a data cell number.
                    // Scattered pilots move by 12 carriers per symbol: carrier 217824 has k / 12 =
                    // 18152, a multiple of 4, so it is a pilot in symbols 0, 4, 8 and so on.
                    if (k > notch_lo && k < notch_hi) {
                        ASSERT_EQ(e, DVBC2_CELL_NULL) << c;
                    } else if (k == notch_lo || k == notch_hi || (k % 12 == 0 && (k / 12) % 4 == s % 4) ||
                               (c == 0 && at_start)) {
                        // A pilot entry carries its sign bit in the lowest bit. Dividing by 6 is
                        // exact because the carriers reaching this case are multiples of 12.
                        ASSERT_EQ(e, DVBC2_CELL_PILOT + seq[(k - 217824) / 6]) << s << " " << c;
                    } else if (e < DVBC2_CELL_PILOT) {
                        ASSERT_FALSE(seen[e]);
                        seen[e] = true;
                    } else {
                        ASSERT_EQ(e & 0xFFFE, DVBC2_CELL_PILOT);  // a continual pilot
                        ASSERT_EQ((k % 3408) % 6, 0);
                    }
                }
            // Together with the duplicate check, this shows that the numbers 0 to nb_data_cells -
            // 1 are all used exactly once.
            EXPECT_EQ(std::count(seen.begin(), seen.end(), true), m.nb_data_cells);
        }
    }
}

// With identity interleavers the numbering is the time interleaver's order; the
// frequency interleaver then permutes each symbol's numbers among its data cells.
TEST(Dvbc2CommonTest, CellNumbersFollowDiagonalOrderThenTheFrequencyInterleaver)
{
    std::vector<uint16_t> identity(3408);
    for (int i = 0; i < 3408; ++i)
        identity[i] = static_cast<uint16_t>(i);
    Interleavers fi(3408);
    for (int ti : {0, 2}) {
        SCOPED_TRACE(ti);
        dvbc2_dslice_map plain = Map(142, -40, 40, ti), mixed = Map(142, -40, 40, ti);
        plain.build_table = mixed.build_table = 1;
        plain.freq_interleaver[0] = plain.freq_interleaver[1] = identity.data();
        mixed.freq_interleaver[0] = fi.even.get();
        mixed.freq_interleaver[1] = fi.odd.get();
        ASSERT_EQ(dvbc2_build_dslice_interleave_table(&plain), 0);
        ASSERT_EQ(dvbc2_build_dslice_interleave_table(&mixed), 0);
        Table a(plain.table), b(mixed.table);
        const int n = plain.nb_carriers, p = plain.nb_symbols;
        int expect = 0;
        for (int j = 0; j < p; ++j)
            for (int c = 0; c < n; ++c) {
                // Cells are numbered along diagonals that step one symbol per carrier and wrap.
                // With depth 2 there are 8 symbols, so diagonal 3 at carrier 6 lands in symbol (3
                // + 6) % 8 = 1. Depth 0 numbers symbol by symbol.
                const int s = ti ? (j + c) % p : j;
                const uint16_t e = plain.table[s * n + c];
                if (e < DVBC2_CELL_PILOT) {
                    ASSERT_EQ(e, expect++);
                }
            }
        for (int s = 0; s < p; ++s) {
            std::vector<uint16_t> nums, got;
            for (int c = 0; c < n; ++c)
                if (plain.table[s * n + c] < DVBC2_CELL_PILOT) {
                    nums.push_back(plain.table[s * n + c]);
                    got.push_back(mixed.table[s * n + c]);
                }
            const uint16_t* perm = s % 2 ? fi.odd.get() : fi.even.get();
            size_t i = 0;
            // The table is made for 3408 carriers, so entries beyond this symbol's data cells are
            // skipped, and the i-th one left picks the number for the i-th data cell. The even
            // table starts 0, 2048, 64, 2176, 1024, 2080, 256; with fewer than 960 cells, the
            // first three take nums[0], nums[64] and nums[256].
            for (int q = 0; q < 3408; ++q)
                if (perm[q] < nums.size()) {
                    ASSERT_EQ(got[i++], nums[perm[q]]);
                }
            EXPECT_EQ(i, nums.size());
        }
    }
}

TEST(Dvbc2CommonTest, DataSliceMapRefusals)
{
    dvbc2_dslice_map m = Map(142, 10, 10, 0);
    ASSERT_EQ(dvbc2_build_dslice_interleave_table(&m), 0);  // no carriers: no map
    EXPECT_EQ(m.table, nullptr);
    EXPECT_EQ(m.nb_data_cells, 0);
    m = Map(142, -150, 150, 0);  // 3600 carriers
    EXPECT_EQ(dvbc2_build_dslice_interleave_table(&m), -1);
    m = Map(142, -100, 100, 0);
    // Reserved tones are refused even when only counting.
    m.reserved_tones = 1;
    EXPECT_EQ(dvbc2_build_dslice_interleave_table(&m), -1);
    m = Map(142, -100, 100, 0);
    m.build_table = 1;  // no interleavers
    EXPECT_EQ(dvbc2_build_dslice_interleave_table(&m), -1);
    const dvbc2_notch_params empty{60, 0};
    dvbc2_dslice_map with = Map(142, -100, 100, 0), without = with;
    with.nb_notches = 1;
    with.notches = &empty;
    ASSERT_EQ(dvbc2_build_dslice_interleave_table(&with), 0);
    ASSERT_EQ(dvbc2_build_dslice_interleave_table(&without), 0);
    EXPECT_EQ(with.nb_data_cells, without.nb_data_cells);  // a notch of width 0 marks nothing
}

TEST(Dvbc2CommonTest, ToneReservationTouchesOnlyReservedBinsAndLowersThePeak)
{
    const int n = 8192, span = 6816;
    std::vector<int> tones;
    // Tone positions are relative to the lowest used carrier, and the spectrum has its centre at
    // bin n / 2, hence the shift.
    for (int i = 0; i < dvbt2_rc_data[3].count; ++i)
        tones.push_back(n / 2 - span / 2 + dvbt2_rc_positions[dvbt2_rc_data[3].first + i]);
    std::mt19937 gen(2);
    std::vector<sigmd_cf32> spectrum(n, sigmd_cf32{0, 0});
    for (int k = n / 2 - span / 2; k <= n / 2 + span / 2; ++k)
        spectrum[k] = {gen() & 1 ? 1.0f : -1.0f, gen() & 1 ? 1.0f : -1.0f};
    for (int k : tones)
        spectrum[k] = {0, 0};
    const auto x0 = Transform(spectrum, FFT_FLAG_INVERSE);
    // Each data bin has power 1 + 1 = 2 and the inverse transform is unscaled, so the mean power
    // in time is the sum over the bins. The clip levels are set relative to this.
    const float rms = std::sqrt(2.0f * (span - tones.size()));
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        sigmd::COwned<papr_tr, &papr_tr_end> tr(papr_tr_init(n, static_cast<int>(tones.size()), tones.data(),
                                                              2.5f * rms, 10, 5.0f, mode));
        ASSERT_TRUE(tr);
        auto x = x0;
        papr_tr_process(tr.get(), x.data());
        EXPECT_LT(PeakPower(x), PeakPower(x0));
        const auto out = Transform(x, 0);
        std::vector<bool> reserved(n, false);
        for (int k : tones)
            reserved[k] = true;
        double moved = 0;
        for (int k = 0; k < n; ++k) {
            const double dr = out[k].re / n - spectrum[k].re, di = out[k].im / n - spectrum[k].im;
            if (reserved[k])
                moved += dr * dr + di * di;
            else
                ASSERT_LT(dr * dr + di * di, 1e-8) << k;
        }
        EXPECT_GT(moved, 0.0);
    }
    // Below the clip level nothing changes.
    sigmd::COwned<papr_tr, &papr_tr_end> tr(
        papr_tr_init(n, static_cast<int>(tones.size()), tones.data(), 100.0f * rms, 10, 5.0f, 1));
    auto x = x0;
    papr_tr_process(tr.get(), x.data());
    EXPECT_EQ(std::memcmp(x.data(), x0.data(), sizeof(sigmd_cf32) * n), 0);
    EXPECT_EQ(papr_tr_init(1000, 1, tones.data(), 1.0f, 1, 1.0f, 0), nullptr);
}

TEST(Dvbc2CommonTest, AceMovesMaskedComponentsOutwardWithinTheLimit)
{
    const int n = 2048;
    const float limit = 1.4f;
    std::mt19937 gen(5);
    std::vector<sigmd_cf32> cells(n, sigmd_cf32{0, 0});
    // Two words per cell, one for re and one for im; zero means the component must not change. The
    // 200 empty cells at each end stay masked off too.
    std::vector<uint32_t> mask(2 * n, 0);
    for (int i = 200; i < n - 200; ++i) {
        cells[i] = {gen() & 1 ? 1.0f : -1.0f, gen() & 1 ? 1.0f : -1.0f};
        if (i % 7 != 0)  // every 7th cell stays (a pilot)
            mask[2 * i] = mask[2 * i + 1] = 0xFFFFFFFFu;
    }
    const auto before = cells;
    sigmd::COwned<papr_ace, &papr_ace_end> ace(papr_ace_init(n, 1.6f * std::sqrt(2.0f * (n - 400)), 2.0f, limit, 4));
    ASSERT_TRUE(ace);
    papr_ace_process(ace.get(), cells.data(), mask.data());
    int moved = 0;
    for (int i = 0; i < n; ++i) {
        const float old[2] = {before[i].re, before[i].im}, now[2] = {cells[i].re, cells[i].im};
        for (int c = 0; c < 2; ++c) {
            if (!mask[2 * i + c]) {
                ASSERT_EQ(now[c], old[c]) << i;
                continue;
            }
            if (now[c] != old[c]) {
                ++moved;
                // Growth away from zero keeps the sign and widens the distance to the decision
                // boundary, so the data still reads the same. Components start at 1 and may reach
                // 1.4.
                ASSERT_TRUE(old[c] > 0 ? now[c] > old[c] : now[c] < old[c]) << i;
                ASSERT_LE(std::fabs(now[c]), limit) << i;
            }
        }
    }
    // Guards against a pass in which nothing was moved at all, which the checks above would
    // accept.
    EXPECT_GT(moved, 50);
    EXPECT_EQ(papr_ace_init(n, 1.0f, 1.0f, 1.0f, 5), nullptr);
}

TEST(Dvbc2CommonTest, PeakSearchAndComplexMultiplyAdd)
{
    std::vector<sigmd_cf32> x(16, sigmd_cf32{0.1f, 0});
    // The search keeps one maximum for each of four lanes, index modulo 4, so the answer is 9,
    // where a plain scan from the left would give 6. The value returned is the power, 2 * 2 = 4.
    x[6] = x[9] = x[13] = {2, 0};  // lanes 2, 1, 1: lane 1 wins the tie, at its first maximum
    float p;
    EXPECT_EQ(papr_find_peak(&p, x.data(), 16), 9);
    EXPECT_FLOAT_EQ(p, 4.0f);
    for (int len : {0, 1, 7, 8, 9}) {
        std::vector<sigmd_cf32> dst(len + 1, sigmd_cf32{1, 2}), src(len + 1);
        for (int i = 0; i <= len; ++i)
            src[i] = {float(i), float(-i)};
        vec_cmadd_const(dst.data() + 1, len, src.data() + 1, 0.5f, 2.0f);  // unaligned
        EXPECT_EQ(dst[0].re, 1.0f);
        for (int i = 1; i <= len; ++i) {
            // The two constants form the complex factor 0.5 + 2j. For i = 3 the source is 3 - 3j,
            // the product 7.5 + 4.5j, and the result 8.5 + 6.5j.
            EXPECT_FLOAT_EQ(dst[i].re, 1 + 0.5f * i + 2.0f * i);
            EXPECT_FLOAT_EQ(dst[i].im, 2 - 0.5f * i + 2.0f * i);
        }
    }
}

TEST(Dvbc2CommonTest, Sse2KernelsEqualThePortableOnes)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_SSE2))
        GTEST_SKIP() << "no SSE2 on this processor";
    std::mt19937 gen(12);
    std::normal_distribution<float> d;
    for (int len : {0, 1, 7, 8, 9, 1023}) {
        // Only the destination is shifted while the source always starts at element 1, so the two
        // are tried at different and at equal offsets. The two spare elements keep the shifted
        // range in bounds.
        for (int skew : {0, 1}) {
            SCOPED_TRACE(testing::Message() << len << " skew " << skew);
            std::vector<sigmd_cf32> a(len + 2), src(len + 2);
            for (int i = 0; i < len + 2; ++i) {
                a[i] = {d(gen), d(gen)};
                src[i] = {d(gen), d(gen)};
            }
            auto b = a;
            sigmd_detail::vec_cmadd_const_plain(a.data() + skew, len, src.data() + 1, 0.3f, -1.7f);
            sigmd_detail::vec_cmadd_const_sse2(b.data() + skew, len, src.data() + 1, 0.3f, -1.7f);
            // Comparing the whole buffers also shows a write outside the range. Bit equality means
            // both kernels must round in the same order.
            EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(sigmd_cf32) * a.size()), 0);
        }
    }
    // Lengths are multiples of four, one sample per lane.
    for (int len : {4, 8, 12, 1024}) {
        std::vector<sigmd_cf32> x(len);
        for (auto& v : x)
            v = {std::round(d(gen)), std::round(d(gen))};  // many equal powers: ties decide
        float p1, p2;
        EXPECT_EQ(sigmd_detail::papr_find_peak_plain(&p1, x.data(), len),
                  sigmd_detail::papr_find_peak_sse2(&p2, x.data(), len))
            << len;
        EXPECT_EQ(p1, p2);
    }
}
