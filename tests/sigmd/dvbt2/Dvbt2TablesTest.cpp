/*
 * Checks the lookup tables and small helper routines behind the DVB-T2 modulator, either by
 * rebuilding a result independently or by comparing it with listed check vectors. The carrier test
 * fills a Carriers map with pilots and with reserved positions read through List, then compares
 * the carriers left over with dvbt2_get_cell_counts. The interleaver tests compare the start of a
 * sequence and leave the remainder to IsPermutation. The tests share constants but no state of
 * their own; t2_l1_scramble_table is a library global that t2_l1_scramble_prbs has to fill before
 * it is read.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "dvbt2/dvbt2_mod.h"
#include "dvbt2/dvbt2_tables.h"
#include "fec/dvbs2fec_enc.h"

namespace {

// Index of the highest carrier per FFT code 0 to 5 (1K to 32K), not the carrier count: 1K has 852
// + 1 = 853 carriers, which is why the loops run to k <= span.
constexpr int kSpan[6] = {852, 1704, 3408, 6816, 13632, 27264};
// Carriers added on each side in extended mode, so the span grows by twice this: 32K goes from
// 27264 to 27840. The first three sizes have no extended mode.
constexpr int kExt[6] = {0, 0, 0, 48, 144, 288};
// Modulus that folds the shared continual pilot positions into one FFT size. In 1K a position of
// 1700 would land on 1700 - 1632 = 68, while 1000 stays above carrier 852 and is dropped.
constexpr int kTablesMod[6] = {1632, 1632, 3264, 6528, 13056, 32768};
// Distance between pilot-bearing carriers for PP1 to PP8, indexed by pp - 1. kDy is the number of
// symbols after which the pattern repeats, so one symbol has a scattered pilot every dx * dy
// carriers, 3 * 4 = 12 for PP1.
constexpr int kDx[8] = {3, 6, 6, 12, 12, 24, 24, 6};
constexpr int kDy[8] = {4, 2, 4, 2, 4, 2, 4, 16};

// Carrier marks of one symbol: 0 data, 1 pilot, 2 reserved.
struct Carriers {
    std::vector<int> mark;
    explicit Carriers(int span) : mark(span + 1, 0) {}
    // Overlapping pilot kinds count once, since only a data carrier changes its mark. Positions
    // outside the map are ignored, and a reserved carrier stays reserved.
    void Pilot(int k)
    {
        if (k >= 0 && k < static_cast<int>(mark.size()) && mark[k] == 0)
            mark[k] = 1;
    }
    int Free() const { return static_cast<int>(std::count(mark.begin(), mark.end(), 0)); }
};

std::vector<int> List(const dvbt2_carrier_list& l, const uint16_t* flat)
{
    return std::vector<int>(flat + l.first, flat + l.first + l.count);
}

// If size() values are all in range and all different, they must cover every index, so no final
// scan is needed. The range test comes first because it protects the seen[x] access. An empty
// vector passes.
bool IsPermutation(const std::vector<uint16_t>& v)
{
    std::vector<bool> seen(v.size(), false);
    for (uint16_t x : v) {
        if (x >= v.size() || seen[x])
            return false;
        seen[x] = true;
    }
    return true;
}

}  // namespace

// Placing the scattered, edge, continual, P2 and frame-closing pilots and the reserved
// carriers of the tables, symbol by symbol, leaves exactly the tabulated cell counts.
TEST(Dvbt2TablesTest, CarrierMapRebuildsTheCellCounts)
{
    int checked = 0;
    for (int fft = 0; fft < 6; ++fft) {
        for (int ext = 0; ext < (fft >= 3 ? 2 : 1); ++ext) {
            const int kext = ext ? kExt[fft] : 0;
            const int span = kSpan[fft] + 2 * kext;
            const auto rc_data = List(dvbt2_rc_data[fft], dvbt2_rc_positions);
            for (int pp = 1; pp <= 8; ++pp) {
                SCOPED_TRACE(testing::Message() << "fft " << fft << " ext " << ext << " PP" << pp);
                int c_p2, c_data, n_fc, c_fc;
                // The closing count depends on the guard interval, and code 6 gives 0 for 32K in
                // the case list below, so N_FC is read from its table instead.
                dvbt2_get_cell_counts(&c_p2, &c_data, &n_fc, &c_fc, fft, 0, 6, 0, ext, pp);
                // 1K to 4K have one row each, the larger sizes two, normal before extended: 8K
                // takes rows 3 and 4, 32K rows 7 and 8.
                const int row = fft < 3 ? fft : 2 * fft - 3 + ext;
                const int table_n_fc = dvbt2_n_fc[row][pp - 1];
                if (c_data == 0)
                    continue;
                const int dx = kDx[pp - 1], dy = kDy[pp - 1];
                // The scattered pattern repeats after dy symbols, so these phases stand for all
                // data symbols, and the cell count must be the same in each.
                for (int l = 0; l < dy; ++l) {
                    Carriers c(span);
                    // PP1 in phase 1 picks carriers 3, 15, 27 and so on. In extended mode adding
                    // kext gives the same phase as subtracting it, because 2 * kext is a multiple
                    // of dx * dy for all sizes and patterns here.
                    for (int k = 0; k <= span; ++k)
                        if ((((k + kext) % (dx * dy)) + dx * dy) % (dx * dy) == dx * (l % dy))
                            c.Pilot(k);
                    c.Pilot(0);
                    c.Pilot(span);
                    // The groups accumulate: a size uses its own group and those of the smaller
                    // sizes, so 4K (code 2) takes groups 0, 1 and 2.
                    for (int g = 0; g <= fft; ++g)
                        for (int k : List(dvbt2_cp_groups[pp - 1][g], dvbt2_cp_positions))
                            if (k % kTablesMod[fft] <= span)
                                c.Pilot(k % kTablesMod[fft]);
                    // This list starts at 8K, hence fft - 3, and its positions are used as they
                    // stand, without the modulus.
                    if (ext)
                        for (int k : List(dvbt2_cp_extended[fft - 3][pp - 1], dvbt2_cp_positions))
                            c.Pilot(k);
                    ASSERT_EQ(c.Free(), c_data) << "phase " << l;
                    // Tone reservation takes data carriers only.
                    const int shift = dx * ((l + kext / dx) % dy);
                    for (int k : rc_data) {
                        // Has to come before the map is indexed, because an entry past the span
                        // would read outside the vector.
                        ASSERT_LE(k + shift, span);
                        ASSERT_EQ(c.mark[k + shift], 0) << k;
                        c.mark[k + shift] = 2;
                    }
                    int tr_data, unused;
                    // PAPR code 2 takes the reserved tones out of the data cells. Only the second
                    // output matters here, so the other three share one dummy.
                    dvbt2_get_cell_counts(&unused, &tr_data, &unused, &unused, fft, 0, 6, 2, ext, pp);
                    ASSERT_EQ(c.Free(), tr_data);
                }
                if (table_n_fc) {
                    Carriers c(span);
                    // The closing symbol has a pilot on each dx-th carrier, with no phase. For 1K
                    // PP1 that makes 285 pilots, and 853 - 285 = 568 is the N_FC of the first row
                    // in the case list below.
                    for (int k = 0; k <= span; ++k)
                        if ((k - kext) % dx == 0)
                            c.Pilot(k);
                    c.Pilot(0);
                    c.Pilot(span);
                    // In these three combinations the regular grid leaves an odd number of cells,
                    // and one more pilot makes it even: 1K PP4 has 853 - 72 = 781, so 780 remain.
                    if ((fft == 0 && (pp == 4 || pp == 5)) || (fft == 1 && pp == 7))
                        c.Pilot(span - 1);
                    EXPECT_EQ(c.Free(), table_n_fc);
                }
                ++checked;
            }
            for (int miso = 0; miso < 2; ++miso) {
                SCOPED_TRACE(testing::Message() << "P2 fft " << fft << " ext " << ext << " miso " << miso);
                Carriers c(span);
                const int step = fft == 5 && !miso ? 6 : 3;
                // Besides the regular grid, the kext carriers added at each end in extended mode
                // all hold pilots.
                for (int k = 0; k <= span; ++k)
                    if (k % step == 0 || k < kext || k > span - kext)
                        c.Pilot(k);
                if (miso) {
                    // MISO also fills the gap next to each edge of the normal band: without
                    // extension these are carriers 1, 2, span - 2 and span - 1, as 0 and span are
                    // pilots already.
                    const int e = ext ? kext + 1 : 1;
                    for (int k : {e, e + 1, span - e, span - e - 1})
                        c.Pilot(k);
                }
                const auto rc = List(dvbt2_rc_p2[fft], dvbt2_rc_positions);
                // Stored positions count from the start of the normal band, so kext moves them
                // into the extended one.
                for (int k : rc) {
                    ASSERT_EQ(c.mark[k + kext], 0) << k;
                    c.mark[k + kext] = 2;
                }
                // The other free carrier in the same group of three becomes a pilot: reserved 4
                // adds 5, and reserved 5 adds 4. This runs after all reserved marks are set, so a
                // neighbour that is itself reserved keeps mark 2.
                if (miso)
                    for (int k : rc)
                        c.Pilot(k + kext + (k % 3 == 1 ? 1 : -1));
                int c_p2, c_data, n_fc, c_fc;
                dvbt2_get_cell_counts(&c_p2, &c_data, &n_fc, &c_fc, fft, miso, 6, 3, ext, 1);
                EXPECT_EQ(c.Free(), c_p2);
            }
        }
    }
    // Nine size and mode combinations times eight patterns make 72, of which 57 have data cells.
    // The total catches a lookup that returns 0 too often, which the skip above would otherwise
    // hide.
    EXPECT_EQ(checked, 57);
}

TEST(Dvbt2TablesTest, CellCountsFollowPaprAndFrameClosing)
{
    struct Case {
        int fft, miso, guard, papr, ext, pp;
        int c_p2, c_data, n_fc, c_fc;
    };
    // Extended 32K PP6 has 27841 carriers and 1161 closing pilots, leaving 26680; the expected
    // N_FC of 26392 is 288 fewer because of tone reservation. The last two rows ask for an FFT
    // code and a pattern outside the tables and expect four zeros.
    const Case cases[] = {
        {0, 0, 6, 0, 0, 1, 558, 764, 568, 402},           // 1K PP1 1/4
        {5, 0, 1, 0, 0, 6, 22432, 26592, 26128, 23603},   // 32K PP6 1/32: frame closing
        {5, 0, 6, 0, 0, 2, 22432, 24886, 0, 0},           // 32K 1/4: never
        {5, 0, 1, 2, 1, 6, 22432, 26864, 26392, 23814},   // tone reservation: N_RT off, C_P2 kept
        {3, 1, 0, 0, 0, 7, 4398, 6698, 6532, 5585},       // MISO: every pattern but PP8
        {3, 1, 4, 3, 0, 8, 4398, 6626, 0, 0},
        {0, 0, 3, 0, 0, 4, 558, 804, 0, 0},               // 1K 19/256 has no closing symbol
        {6, 0, 0, 0, 0, 1, 0, 0, 0, 0},                   // no such FFT size
        {2, 0, 0, 0, 0, 9, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fft << " " << c.miso << " " << c.guard << " " << c.papr << " " << c.pp);
        // Starting from -1 shows that all four outputs are written, also where the expected value
        // is 0.
        int c_p2 = -1, c_data = -1, n_fc = -1, c_fc = -1;
        dvbt2_get_cell_counts(&c_p2, &c_data, &n_fc, &c_fc, c.fft, c.miso, c.guard, c.papr, c.ext, c.pp);
        EXPECT_EQ(c_p2, c.c_p2);
        EXPECT_EQ(c_data, c.c_data);
        EXPECT_EQ(n_fc, c.n_fc);
        EXPECT_EQ(c_fc, c.c_fc);
    }
}

TEST(Dvbt2TablesTest, CellInterleaverMatchesCheckVectors)
{
    const struct {
        // Cells per FEC block, which is frame bits over bits per cell: 16200 / 8 = 2025, 64800 / 2
        // = 32400.
        int n;
        std::vector<uint16_t> first;
    } cases[] = {
        {2025, {0, 1024, 1, 1536, 256, 1152, 64, 1056, 16, 1032, 516, 1282, 129, 1600, 288, 1168,
                72, 1572, 274, 1161, 68, 1058, 17, 1544, 772, 1410, 193, 1632, 304, 1176, 588, 1830}},
        {2700, {0, 2048, 1, 512, 2304, 128, 2112, 32, 2064, 8, 2052, 1026, 2561, 1280, 2688, 320,
                2208, 80, 2088, 20, 517, 2306, 129, 544, 2320, 136, 2116, 1058, 2577, 1288, 2692, 1346}},
        {4050, {0, 2048, 1, 3072, 512, 2304, 128, 2112, 32, 2064, 8, 2052, 1026, 2561, 1280, 2688,
                320, 2208, 80, 2088, 20, 3082, 517, 2306, 129, 3136, 544, 2320, 136, 2116, 1058, 2577}},
        {8100, {0, 4096, 1, 6144, 1024, 4608, 256, 4224, 64, 6176, 1040, 6664, 1284, 4738, 2369, 5280,
                592, 4392, 148, 6218, 1061, 6674, 1289, 6788, 1346, 4769, 2384, 5288, 596, 4394, 2197, 5194}},
        {10800, {0, 8192, 1, 2048, 2560, 9472, 640, 2208, 9296, 4648, 10516, 1162, 2338, 2632, 9508, 4754,
                 3236, 9810, 4905, 3274, 9829, 4914, 10649, 5324, 1331, 8857, 4428, 10406, 5203, 3348, 9866, 837}},
        {16200, {0, 8192, 1, 12288, 2048, 13312, 2560, 9472, 640, 12608, 2208, 9296, 4648, 10516, 1162, 12869,
                 2338, 13457, 2632, 9508, 4754, 14665, 3236, 9810, 4905, 14740, 3274, 9829, 4914, 10649, 5324,
                 10854}},
        {32400, {0, 16384, 1, 24576, 4096, 26624, 5120, 27136, 5376, 27264, 5440, 27296, 5456, 27304, 5460, 19114,
                 9557, 21162, 2389, 17578, 8789, 20778, 2197, 17482, 8741, 20754, 2185, 25668, 12834, 22801, 3208,
                 17988}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        std::vector<uint16_t> perm(c.n);
        build_cell_interleaver_perm(perm.data(), c.n);
        EXPECT_EQ(std::vector<uint16_t>(perm.begin(), perm.begin() + 32), c.first);
        EXPECT_TRUE(IsPermutation(perm));
    }
    // 1025 needs 11 bits, so 1023 of the 2048 possible values have to be skipped, while 32768
    // fills 15 bits exactly and leaves nothing to skip.
    for (int n : {1025, 32768}) {
        std::vector<uint16_t> perm(n);
        build_cell_interleaver_perm(perm.data(), n);
        EXPECT_TRUE(IsPermutation(perm)) << n;
    }
}

TEST(Dvbt2TablesTest, FrequencyInterleaverMatchesCheckVectors)
{
    // Indexed by FFT code, then by table. The first 32K entry is empty because that table is
    // checked as the inverse of the second.
    const std::vector<uint16_t> first32[6][2] = {
        {{0, 512, 256, 528, 8, 516, 2, 513, 48, 132, 17, 76, 259, 545, 112, 388,
          25, 78, 307, 244, 405, 85, 333, 323, 368, 396, 27, 126, 439, 229, 473, 342},
         {0, 512, 64, 520, 4, 544, 1, 514, 24, 288, 10, 540, 164, 67, 530, 152,
          352, 14, 165, 91, 440, 362, 170, 230, 195, 216, 356, 15, 189, 379, 434, 462}},
        {{0, 1024, 16, 1025, 128, 1056, 2, 4, 1088, 513, 48, 1027, 384, 1060, 66, 140,
          514, 20, 1089, 641, 50, 388, 579, 188, 898, 86, 525, 560, 1035, 400, 1061, 194},
         {0, 1024, 64, 1032, 4, 1, 1026, 32, 24, 192, 1033, 6, 257, 1050, 548, 17,
          96, 28, 193, 1035, 38, 281, 740, 23, 353, 568, 208, 70, 261, 549, 49, 120}},
        {{0, 2048, 64, 2176, 1024, 2080, 256, 2050, 4, 2064, 512, 2049, 136, 160, 34, 18,
          17, 1089, 2088, 320, 2178, 1028, 2096, 768, 2051, 140, 672, 170, 178, 51, 1107, 337},
         {0, 2048, 32, 2112, 4, 2176, 1024, 1, 2056, 16, 2050, 576, 2084, 192, 384, 264,
          2065, 10, 38, 1056, 5, 2184, 1040, 577, 2092, 208, 960, 456, 394, 302, 1066, 35}},
        {{0, 4096, 128, 4128, 2048, 4104, 1, 256, 4192, 2560, 4140, 2065, 417, 776, 4165, 1552,
          4390, 2256, 2181, 2307, 801, 792, 4167, 1712, 216, 3204, 4408, 2147, 2317, 3843, 2897, 917},
         {0, 4096, 2048, 4352, 1024, 4224, 64, 4097, 32, 4356, 1026, 1600, 4241, 2400, 162, 4172,
          515, 4408, 3588, 3144, 1136, 354, 674, 4188, 2819, 2692, 4434, 3081, 1364, 1256, 1139, 1638}},
        {{0, 8192, 512, 8448, 16, 8456, 20, 8201, 2052, 8451, 2096, 1316, 3208, 177, 1046, 8297,
          6532, 2168, 1829, 3226, 8814, 4517, 3402, 8438, 4777, 1347, 5002, 4185, 583, 6658, 4448, 1864},
         {0, 8192, 64, 8320, 512, 8352, 520, 10, 515, 8244, 4233, 4386, 2817, 8422, 4632, 398,
          1571, 8508, 6345, 4914, 2445, 5298, 2405, 7312, 500, 3620, 3160, 86, 1157, 5344, 3040, 8938}},
        {{}, {0, 16384, 128, 16448, 32, 16449, 1056, 16705, 1058, 18753, 5154, 18757, 5666, 18773, 5674, 5834,
              4747, 5064, 2697, 460, 2193, 21576, 8548, 17059, 3089, 21768, 8518, 19170, 6193, 21581, 10084,
              17331}},
    };
    for (int fft = 0; fft < 6; ++fft) {
        SCOPED_TRACE(fft);
        const int n = dvbt2_p2_cells[fft][0];
        std::vector<uint16_t> t[2] = {std::vector<uint16_t>(n), std::vector<uint16_t>(n)};
        dvbt2_build_freq_interleaver(t[0].data(), t[1].data(), fft, n);
        for (int p = 0; p < 2; ++p) {
            EXPECT_TRUE(IsPermutation(t[p]));
            if (!first32[fft][p].empty()) {
                EXPECT_EQ(std::vector<uint16_t>(t[p].begin(), t[p].begin() + 32), first32[fft][p]) << p;
            }
        }
        // The two 32K tables undo each other. The second starts 0, 16384, so t[0][16384] must be
        // 1.
        if (fft == 5) {
            for (int q = 0; q < n; ++q)
                ASSERT_EQ(t[0][t[1][q]], q);
        } else {
            EXPECT_NE(t[0], t[1]);
        }
    }
    // every table size the symbols use is a bijection, tone reservation included
    for (int fft = 0; fft < 6; ++fft)
        for (int n : {dvbt2_c_data[fft < 3 ? fft : 2 * fft - 2][6] - dvbt2_reserved_tone_count[fft],
                      dvbt2_n_fc[fft < 3 ? fft : 2 * fft - 3][1]}) {
            // A zero table entry less the reserved tones goes negative, and as a vector size that
            // would turn into a huge number.
            if (n <= 0)
                continue;
            std::vector<uint16_t> a(n), b(n);
            dvbt2_build_freq_interleaver(a.data(), b.data(), fft, n);
            EXPECT_TRUE(IsPermutation(a) && IsPermutation(b)) << fft << " " << n;
        }
}

TEST(Dvbt2TablesTest, ScramblingSequencesMatchCheckVectors)
{
    const std::vector<uint8_t> pilot = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1};
    // 2047 is 2^11 - 1, one full period of an 11-bit shift register; a maximal-length sequence
    // then holds 1024 ones and 1023 zeros.
    std::vector<uint8_t> w(2047);
    t2_pilot_prbs(w.data(), 2047);
    EXPECT_EQ(std::vector<uint8_t>(w.begin(), w.begin() + 32), pilot);
    EXPECT_EQ(std::count(w.begin(), w.end(), 1), 1024);  // a maximal-length sequence
    EXPECT_EQ(t2_pilot_prbs(w.data(), 0), 0);

    const std::vector<uint8_t> p1_first = {1, 0, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1,
                                           1, 1, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 0};
    const std::vector<uint8_t> p1_last = {1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0,
                                          1, 1, 0, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0};
    // The second call must leave the same table as the first; a generator that kept its register
    // between calls would fail the comparisons below.
    t2_l1_scramble_prbs();
    t2_l1_scramble_prbs();
    const std::vector<uint8_t> s(t2_l1_scramble_table, t2_l1_scramble_table + 384);
    EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.begin() + 32), p1_first);
    EXPECT_EQ(std::vector<uint8_t>(s.end() - 32, s.end()), p1_last);
    // The number of ones also covers the 320 bits between the two listed ends.
    EXPECT_EQ(std::count(s.begin(), s.end(), 1), 197);
}

TEST(Dvbt2TablesTest, BitReversedCounterSkipsValuesAboveN)
{
    std::vector<uint16_t> v(13);
    // Four-bit counts are reversed: 1 gives 8, 2 gives 4, 3 gives 12, which is not below 12 and is
    // skipped, 4 gives 2. Twelve values survive, so the thirteenth output starts over at 0.
    build_bitrev_sequence(v.data(), 12, 13);
    EXPECT_EQ(v, (std::vector<uint16_t>{0, 8, 4, 2, 10, 6, 1, 9, 5, 3, 11, 7, 0}));
    std::vector<uint16_t> full(16);
    build_bitrev_sequence(full.data(), 16, 16);
    EXPECT_EQ(full, (std::vector<uint16_t>{0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15}));
}

TEST(Dvbt2TablesTest, Crc32BitsMatchesABitSerialModel)
{
    auto serial = [](const std::vector<uint8_t>& d, int bits) {
        // The register starts at all ones and is not inverted at the end, so zero bits of input
        // give 0xFFFFFFFF.
        uint32_t crc = 0xFFFFFFFFu;
        for (int i = 0; i < bits; ++i) {
            // Bits are taken from the top of each byte: bit 0 is 0x80 of byte 0, bit 9 is 0x40 of
            // byte 1.
            const uint32_t x = (d[i / 8] >> (7 - i % 8)) & 1u;
            crc = ((crc >> 31) ^ x) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
        return crc;
    };
    std::mt19937 gen(9);
    std::vector<uint8_t> d(64);
    for (auto& b : d)
        b = static_cast<uint8_t>(gen());
    // Combines whole bytes with 0 to 7 leftover bits. The longest input, 63 * 8 + 7 = 511 bits,
    // still fits the 64-byte buffer.
    for (int bytes : {0, 1, 5, 63})
        for (int tail = 0; tail < 8; ++tail)
            EXPECT_EQ(crc32_bits(d.data(), 8 * bytes + tail), serial(d, 8 * bytes + tail)) << bytes << "+" << tail;

    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const uint32_t crc = crc32_bits(check, 72);
    EXPECT_EQ(crc, 0x0376E6E7u);
    std::vector<uint8_t> framed(check, check + 9);
    // Appending the checksum high byte first brings the CRC over data and checksum to 0, which
    // holds because there is no final inversion.
    for (int i = 3; i >= 0; --i)
        framed.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    EXPECT_EQ(crc32_bits(framed.data(), 8 * 13), 0u);
}

TEST(Dvbt2TablesTest, L1PostLayoutNeverPuncturesANegativeCount)
{
    dvbt2_l1_post_fec f;
    // Puncturing 15 bits would leave 16200 - 15 = 16185, and the next multiple of 16 is 16192, so
    // 16200 - 16192 = 8 bits are punctured.
    dvbt2_l1_post_fec_params(&f, 7032, 0, 16);  // BPSK over 16 P2 symbols: the lower bound acts
    EXPECT_EQ(f.blocks, 1);
    EXPECT_EQ(f.k_sig, 7032);
    EXPECT_EQ(f.n_punc, 15 - (f.n_post - (7032 + 9168 - 15)));
    EXPECT_GE(f.n_punc, 0);
    constexpr int kEta[4] = {1, 2, 4, 6};
    for (int mod = 0; mod < 4; ++mod)
        for (int np2 : {1, 2, 4, 8, 16})
            for (int k = 1; k <= 30000; k += 7) {
                dvbt2_l1_post_fec_params(&f, k, mod, np2);
                // n_post must be a multiple of this so that the cells divide evenly over the P2
                // symbols: 6 bits per cell over 4 symbols needs 24. A single P2 symbol uses twice
                // the bits per cell.
                const int m = np2 == 1 ? 2 * kEta[mod] : kEta[mod] * np2;
                ASSERT_GE(f.n_punc, 0) << mod << " " << np2 << " " << k;
                ASSERT_EQ(f.n_post % m, 0);
                ASSERT_EQ(f.n_post, f.k_sig + 9168 - f.n_punc);
                // Splitting k over the blocks can round k_sig up, so the blocks may hold more than
                // k bits but never fewer.
                ASSERT_GE(f.blocks * f.k_sig, k);
                ASSERT_EQ(f.cells, f.blocks * f.n_post / kEta[mod]);
            }
    dvbt2_l1_post_fec_params(&f, 0, 2, 2);
    EXPECT_EQ(f.blocks, 0);
    dvbt2_l1_post_fec_params(&f, 100, 4, 2);
    EXPECT_EQ(f.cells, 0);
}

TEST(Dvbt2TablesTest, CodesRatesAndBitTables)
{
    // Frame 0 is the 16200-bit code (2025 bytes), frame 1 the 64800-bit one (8100 bytes). Rate 6
    // is accepted for the first and refused for the second.
    const struct {
        int frame, rate, n_bytes, k_bch;
    } codes[] = {
        {0, 0, 2025, 7032},   {0, 1, 2025, 9552},   {0, 2, 2025, 10632}, {0, 6, 2025, 5232},
        {0, 7, 2025, 6312},   {1, 0, 8100, 32208},  {1, 2, 8100, 43040}, {1, 5, 8100, 53840},
    };
    for (const auto& c : codes) {
        const ldpc_code* code = dvbt2_get_ldpc_code(c.frame, c.rate);
        ASSERT_NE(code, nullptr);
        int n = 0;
        EXPECT_EQ(dvbs2_fec_get_sizes(&n, nullptr, code), c.k_bch) << c.frame << " " << c.rate;
        EXPECT_EQ(n, c.n_bytes);
    }
    EXPECT_EQ(dvbt2_get_ldpc_code(1, 6), nullptr);
    EXPECT_EQ(dvbt2_get_ldpc_code(2, 0), nullptr);

    // Both start uninitialised, so the null checks rely on the function writing them even when it
    // has no table to give.
    const int *twist, *demux;
    dvbt2_get_table_pair(&twist, &demux, 1, 1, 3);
    EXPECT_TRUE(!twist && !demux);  // QPSK is not bit-interleaved
    dvbt2_get_table_pair(&twist, &demux, 1, 0, 6);
    ASSERT_TRUE(twist && demux);    // except at the T2-Lite rates
    EXPECT_EQ(std::vector<int>(twist, twist + 2), (std::vector<int>{0, 0}));
    EXPECT_EQ(std::vector<int>(demux, demux + 2), (std::vector<int>{0, 1}));
    dvbt2_get_table_pair(&twist, &demux, 2, 1, 1);  // 16-QAM 64800 3/5 has its own demultiplexer
    EXPECT_EQ(std::vector<int>(demux, demux + 8), (std::vector<int>{0, 5, 1, 2, 4, 7, 3, 6}));
    dvbt2_get_table_pair(&twist, &demux, 2, 1, 2);  // 2/3 takes the common one
    EXPECT_EQ(std::vector<int>(demux, demux + 8), (std::vector<int>{7, 1, 4, 2, 5, 3, 6, 0}));
    EXPECT_EQ(std::vector<int>(twist, twist + 8), (std::vector<int>{0, 0, 2, 4, 4, 5, 7, 7}));
    dvbt2_get_table_pair(&twist, &demux, 4, 1, 2);
    EXPECT_EQ(demux[0], 7);
    dvbt2_get_table_pair(&twist, &demux, 4, 0, 7);
    EXPECT_EQ(std::vector<int>(demux, demux + 8), (std::vector<int>{4, 0, 5, 1, 2, 3, 6, 7}));
    EXPECT_EQ(std::vector<int>(twist, twist + 8), (std::vector<int>{0, 0, 0, 1, 7, 20, 20, 21}));
    dvbt2_get_table_pair(&twist, &demux, 5, 0, 0);
    EXPECT_TRUE(!twist && !demux);

    const struct {
        int code;
        int64_t num, den;
    } rates[] = {{0, 131000000, 71}, {1, 40000000, 7}, {2, 48000000, 7},
                 {3, 56000000, 7},   {4, 64000000, 7}, {5, 80000000, 7}};
    for (const auto& r : rates) {
        frac64 f;
        dvbt2_sample_rate(&f, r.code);
        // Cross-multiplying accepts an unreduced fraction, such as 128000000 / 14 for 64000000 /
        // 7, and avoids rounding.
        EXPECT_EQ(f.num * r.den, r.num * f.den) << r.code;
    }
}

TEST(Dvbt2TablesTest, MergeSortIsStable)
{
    // The sort key is w[2]; w[0] holds the original index, which makes a change of order among
    // equal keys visible.
    struct Rec {
        int32_t w[4];
    };
    std::mt19937 gen(4);
    std::vector<Rec> v(1001);
    // Keys run from -8 to 8, so 1001 records share 17 values and ties are certain, and the
    // negative ones need a signed comparison.
    for (int i = 0; i < 1001; ++i)
        v[i] = {{i, 0, static_cast<int32_t>(gen() % 17) - 8, 0}};
    ASSERT_EQ(merge_sort16(v.data(), 1001), 0);
    for (int i = 1; i < 1001; ++i) {
        ASSERT_LE(v[i - 1].w[2], v[i].w[2]);
        if (v[i - 1].w[2] == v[i].w[2]) {
            ASSERT_LT(v[i - 1].w[0], v[i].w[0]) << i;
        }
    }
    // The smallest tie: a merge that preferred the right-hand record on equal keys would swap
    // these two.
    Rec two[2] = {{{1, 0, 5, 0}}, {{2, 0, 5, 0}}};
    merge_sort16(two, 2);
    EXPECT_EQ(two[0].w[0], 1);
}
