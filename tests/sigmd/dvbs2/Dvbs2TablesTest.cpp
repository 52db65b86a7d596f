/*
 * Checks the MODCOD table, the constellation builders and the PL scrambling generator against
 * references worked out here. The label tables and radius ratios from the .inc file, together with
 * closed-form PSK phases, are turned into label-indexed points that Expected() picks for a table
 * row, and the built tables are compared with them point by point. Code sizes come from the FEC
 * encoder's own lookup and are compared as exact fractions. The scrambling sequence is compared
 * with two shift registers run one bit at a time. The tests share only these helpers and
 * constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "dvbs2/dvbs2_tables.h"
#include "fec/dvbs2fec_enc.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// A point on a ring: rings count from 1 at the inside, and the phase is num / den in units of pi.
// Both structs have to stand before the include below, whose arrays are made of them.
struct LabelPoint {
    int label, ring, num, den;
};
// A point given by its coordinates, which are used as they stand: no radius ratio or scaling is
// applied to them.
struct PrintedPoint {
    int label;
    double re, im;
};

#include "dvbs2_label_files.inc"

// Column 0 of a row holds the index into dvbs2_ldpc_codes and the other W - 1 columns hold the
// ratios, so the array's width sets how many come back.
template <size_t N, size_t W>
std::vector<double> RatiosFor(const double (&rows)[N][W], int code)
{
    for (const auto& r : rows)
        if (static_cast<int>(r[0]) == code)
            return std::vector<double>(r + 1, r + W);
    // With no row for the code the result is empty, and ratios.at() in FromLabels then throws for
    // a ring past the first instead of giving a wrong constellation.
    return {};
}

// A ring constellation of the label files at unit mean power, or outer radius 1.
std::vector<sigmd_cf32> FromLabels(const LabelPoint* points, int n, const std::vector<double>& ratios, bool outer_one)
{
    // Ring 1 is the unit that the ratios refer to and has no entry of its own, so ring 3 reads
    // ratios[1].
    auto radius = [&](int ring) { return ring == 1 ? 1.0 : ratios.at(ring - 2); };
    double power = 0, outer = 0;
    for (int i = 0; i < n; ++i) {
        power += radius(points[i].ring) * radius(points[i].ring) / n;
        outer = std::max(outer, radius(points[i].ring));
    }
    // For 4 + 12 points with ratio 3.15 the mean power is (4 + 12 * 9.9225) / 16 = 7.692, so the
    // scale is 0.3606 and the outer ring lies at 1.136. With outer_one the scale is 1 / 3.15 and
    // the outer ring lies at 1.
    const double scale = outer_one ? 1.0 / outer : 1.0 / std::sqrt(power);
    std::vector<sigmd_cf32> v(n);
    for (int i = 0; i < n; ++i) {
        const double a = kPi * points[i].num / points[i].den, r = radius(points[i].ring) * scale;
        // Stored by label, not in the order of the source table, so that callers can compare label
        // for label. The labels must be 0..n-1, each once.
        v[points[i].label] = {static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a))};
    }
    return v;
}

std::vector<sigmd_cf32> FromPrinted(const PrintedPoint* points, int n)
{
    std::vector<sigmd_cf32> v(n);
    for (int i = 0; i < n; ++i)
        v[points[i].label] = {static_cast<float>(points[i].re), static_cast<float>(points[i].im)};
    return v;
}

// 8PSK as DVB-S2 labels it: phase of each label in units of pi / 4.
std::vector<sigmd_cf32> Psk8()
{
    const int eighth[8] = {1, 0, 4, 5, 2, 7, 3, 6};
    std::vector<sigmd_cf32> v(8);
    for (int l = 0; l < 8; ++l)
        v[l] = {static_cast<float>(std::cos(kPi / 4 * eighth[l])), static_cast<float>(std::sin(kPi / 4 * eighth[l]))};
    return v;
}

// The high label bit is the sign of the real part and the low bit that of the imaginary part:
// label 1 at 315 degrees has re > 0 and im < 0.
std::vector<sigmd_cf32> Qpsk()
{
    const int quarter[4] = {0, 3, 1, 2};  // labels 0, 1, 2, 3 at 45, 315, 135, 225 degrees
    std::vector<sigmd_cf32> v(4);
    for (int l = 0; l < 4; ++l)
        v[l] = {static_cast<float>(std::cos(kPi / 4 + kPi / 2 * quarter[l])),
                static_cast<float>(std::sin(kPi / 4 + kPi / 2 * quarter[l]))};
    return v;
}

// What a MODCOD row's constellation must be, from the label files and the radius
// ratios of its code.
std::vector<sigmd_cf32> Expected(const dvbs2_modcod_row& r, bool outer_one)
{
    // The variant picks the ring layout and the code picks the ratios within it. The variant tests
    // run upwards and each relies on the ones before it having returned, so a new variant has to
    // go in at its place in the order.
    const int code = r.code;
    switch (r.type) {
    case DVBS2_TYPE_QPSK:
        return Qpsk();
    case DVBS2_TYPE_8:
        return r.variant == 0 ? Psk8() : FromLabels(k8apsk_2_4_2_labels, 8, RatiosFor(k8apsk_2_4_2_radius_ratios, code), false);
    case DVBS2_TYPE_16APSK:
        // Only this layout and the 4 + 12 + 16 one below take outer_one; the others have unit mean
        // power under both normalisations.
        if (r.variant <= 11)
            return FromLabels(ks2_16apsk_4_12_labels, 16, RatiosFor(ks2_16apsk_4_12_radius_ratios, code), outer_one);
        if (r.variant == 12)
            return FromLabels(k16apsk_8_8_labels, 16, RatiosFor(k16apsk_8_8_radius_ratios, code), false);
        return FromPrinted(r.variant == 13 ? k16apsk_8_8_18_30_points : k16apsk_8_8_20_30_points, 16);
    case DVBS2_TYPE_32APSK:
        if (r.variant <= 4)
            return FromLabels(ks2_32apsk_4_12_16_labels, 32, RatiosFor(ks2_32apsk_4_12_16_radius_ratios, code),
                              outer_one);
        if (r.variant <= 7)
            return FromLabels(k32apsk_4_12_16rb_labels, 32, RatiosFor(k32apsk_4_12_16rb_radius_ratios, code), false);
        return FromLabels(k32apsk_4_8_4_16_labels, 32, RatiosFor(k32apsk_4_8_4_16_radius_ratios, code), false);
    case DVBS2_TYPE_64APSK:
        if (r.variant == 0)
            return FromLabels(k64apsk_16_16_16_16_labels, 64, RatiosFor(k64apsk_16_16_16_16_radius_ratios, code), false);
        if (r.variant <= 2)
            return FromLabels(k64apsk_8_16_20_20_labels, 64, RatiosFor(k64apsk_8_16_20_20_radius_ratios, code), false);
        return FromLabels(k64apsk_4_12_20_28_labels, 64, RatiosFor(k64apsk_4_12_20_28_radius_ratios, code), false);
    case DVBS2_TYPE_128APSK:
        return FromLabels(k128apsk_labels, 128, RatiosFor(k128apsk_radius_ratios, code), false);
    case DVBS2_TYPE_256APSK:
        if (r.variant <= 2)
            return FromLabels(k256apsk_labels, 256, RatiosFor(k256apsk_radius_ratios, code), false);
        return FromPrinted(r.variant == 3 ? k256apsk_20_30_points : k256apsk_22_30_points, 256);
    default:
        // The BPSK types have no points in these tables; the caller asserts that the result is not
        // empty.
        return {};
    }
}

// Compares each coordinate by itself, so two points may lie up to tol * sqrt(2) apart. A NaN fails
// the comparison.
bool Near(const sigmd_cf32& a, const sigmd_cf32& b, double tol)
{
    return std::fabs(a.re - b.re) <= tol && std::fabs(a.im - b.im) <= tol;
}

}  // namespace

TEST(Dvbs2TablesTest, ModcodRowsFollowTheirCodes)
{
    // Among rows 2..57 the gaps 23, 35, 47 and 57 are the short frames of rate 9/10, which is why
    // kShortK below needs no entry for that rate.
    const std::set<int> invalid = {0, 1, 23, 35, 47, 57, 80, 86, 88, 90, 123, 124, 125, 129, 130, 131, 132};
    // DVB-S2 MODCOD k = 1..28: its code rate.
    const int rate[29][2] = {{0, 0},  {1, 4}, {1, 3}, {2, 5}, {1, 2}, {3, 5}, {2, 3}, {3, 4}, {4, 5}, {5, 6},
                             {8, 9},  {9, 10}, {3, 5}, {2, 3}, {3, 4}, {5, 6}, {8, 9}, {9, 10}, {2, 3}, {3, 4},
                             {4, 5},  {5, 6}, {8, 9}, {9, 10}, {3, 4}, {4, 5}, {5, 6}, {8, 9}, {9, 10}};
    // S2X and VL-SNR rows: {number, type, variant, N, K/N}.
    const struct {
        int number, type, variant, n, num, den;
    } s2x[] = {
        {58, 0, 0, 64800, 13, 45},  {59, 0, 0, 64800, 9, 20},   {60, 0, 0, 64800, 11, 20},  {61, 1, 1, 64800, 5, 9},
        {62, 1, 2, 64800, 26, 45},  {63, 1, 0, 64800, 23, 36},  {64, 1, 0, 64800, 25, 36},  {65, 1, 0, 64800, 13, 18},
        {66, 2, 12, 64800, 1, 2},   {67, 2, 12, 64800, 8, 15},  {68, 2, 12, 64800, 5, 9},   {69, 2, 6, 64800, 26, 45},
        {70, 2, 6, 64800, 3, 5},    {71, 2, 13, 64800, 3, 5},   {72, 2, 8, 64800, 28, 45},  {73, 2, 11, 64800, 23, 36},
        {74, 2, 14, 64800, 2, 3},   {75, 2, 11, 64800, 25, 36}, {76, 2, 1, 64800, 13, 18},  {77, 2, 7, 64800, 7, 9},
        {78, 2, 10, 64800, 77, 90}, {79, 3, 5, 64800, 2, 3},    {81, 3, 8, 64800, 32, 45},  {82, 3, 9, 64800, 11, 15},
        {83, 3, 10, 64800, 7, 9},   {84, 4, 0, 64800, 32, 45},  {85, 4, 3, 64800, 11, 15},  {87, 4, 1, 64800, 7, 9},
        {89, 4, 1, 64800, 4, 5},    {91, 4, 2, 64800, 5, 6},    {92, 5, 0, 64800, 3, 4},    {93, 5, 1, 64800, 7, 9},
        {94, 6, 0, 64800, 29, 45},  {95, 6, 3, 64800, 2, 3},    {96, 6, 0, 64800, 31, 45},  {97, 6, 1, 64800, 32, 45},
        {98, 6, 4, 64800, 11, 15},  {99, 6, 2, 64800, 3, 4},    {100, 0, 0, 16200, 11, 45}, {101, 0, 0, 16200, 4, 15},
        {102, 0, 0, 16200, 14, 45}, {103, 0, 0, 16200, 7, 15},  {104, 0, 0, 16200, 8, 15},  {105, 0, 0, 16200, 32, 45},
        {106, 1, 0, 16200, 7, 15},  {107, 1, 0, 16200, 8, 15},  {108, 1, 0, 16200, 26, 45}, {109, 1, 0, 16200, 32, 45},
        {110, 2, 9, 16200, 7, 15},  {111, 2, 8, 16200, 8, 15},  {112, 2, 6, 16200, 26, 45}, {113, 2, 6, 16200, 3, 5},
        {114, 2, 1, 16200, 32, 45}, {115, 3, 6, 16200, 2, 3},   {116, 3, 7, 16200, 32, 45}, {117, 0, 0, 64800, 2, 9},
        {118, 7, 0, 32400, 1, 5},   {119, 7, 0, 32400, 11, 45}, {120, 7, 0, 32400, 1, 3},   {121, 8, 0, 16200, 1, 5},
        {122, 8, 0, 16200, 11, 45}, {126, 7, 0, 16200, 1, 5},   {127, 7, 0, 16200, 4, 15},  {128, 7, 0, 16200, 1, 3},
    };
    // The sizes come back in bytes. K here is the LDPC information length, BCH parity included;
    // the function's return value, the shorter K_bch, is not used.
    auto sizes = [](const dvbs2_modcod_row& r, int* n_bits, int* k_bits) {
        int n, k;
        dvbs2_fec_get_sizes(&n, &k, &dvbs2_ldpc_codes[r.code]);
        *n_bits = 8 * n;
        *k_bits = 8 * k;
    };
    int valid = 0;
    for (int number = 0; number < 133; ++number) {
        SCOPED_TRACE(number);
        const dvbs2_modcod_row& r = dvbs2_modcod_table[number];
        // Checks both directions, a gap that is filled and a row that is missing, and ends the
        // test before a wrong row's code is used as an index.
        ASSERT_EQ(r.type == DVBS2_TYPE_INVALID, invalid.count(number) == 1);
        if (r.type == DVBS2_TYPE_INVALID)
            continue;
        ++valid;
        int n, k;
        sizes(r, &n, &k);
        if (number <= 57) {
            // Short frames carry the K of their nominal rate's short code, not N x rate.
            static const std::map<std::pair<int, int>, int> kShortK = {
                {{1, 4}, 3240}, {{1, 3}, 5400},   {{2, 5}, 6480},   {{1, 2}, 7200},   {{3, 5}, 9720},
                {{2, 3}, 10800}, {{3, 4}, 11880}, {{4, 5}, 12600}, {{5, 6}, 13320}, {{8, 9}, 14400}};
            // Rows up to 57 are 2 * MODCOD + short. Row 8 is MODCOD 4 at rate 1/2 with K = 32400
            // of 64800; row 9 is its short frame with K = 7200, not 8100.
            const int mc = number / 2;
            EXPECT_EQ(n, number & 1 ? 16200 : 64800);
            if (number & 1)
                EXPECT_EQ(k, kShortK.at({rate[mc][0], rate[mc][1]}));
            else
                EXPECT_EQ(int64_t(k) * rate[mc][1], int64_t(n) * rate[mc][0]);
            EXPECT_EQ(r.type, mc <= 11 ? 0 : mc <= 17 ? 1 : mc <= 23 ? 2 : 3);
        }
        const int bits = r.type <= 6 ? r.type + 2 : 1;
        // The column order has to be a permutation: with a column named twice, two label bits
        // would share one part of the codeword and another part would never be sent.
        std::vector<int> cols(r.column_order, r.column_order + bits);
        std::sort(cols.begin(), cols.end());
        for (int c = 0; c < bits; ++c)
            EXPECT_EQ(cols[c], c);
    }
    EXPECT_EQ(valid, 133 - static_cast<int>(invalid.size()));
    for (const auto& x : s2x) {
        SCOPED_TRACE(x.number);
        const dvbs2_modcod_row& r = dvbs2_modcod_table[x.number];
        EXPECT_EQ(r.type, x.type);
        EXPECT_EQ(r.variant, x.variant);
        int n, k;
        sizes(r, &n, &k);
        EXPECT_EQ(n, x.n);
        // Multiplied out so that no rate is rounded: for row 78, 55440 * 90 = 64800 * 77.
        EXPECT_EQ(int64_t(k) * x.den, int64_t(n) * x.num);
    }
    const auto cols = [](int number, int bits) {
        const auto& c = dvbs2_modcod_table[number].column_order;
        return std::vector<int>(c, c + bits);
    };
    // The permutation check above passes for any order of the columns, so a few orders are pinned
    // here in full.
    EXPECT_EQ(cols(24, 3), (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(cols(27, 3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(cols(64, 3), (std::vector<int>{1, 0, 2}));
    EXPECT_EQ(cols(99, 8), (std::vector<int>{5, 0, 7, 4, 3, 6, 1, 2}));
    const dvbs2_modcod_row& v = dvbs2_modcod_table[121];
    // In this row 560 information bits are known zeros and one bit in each of the first 250 groups
    // of 30 parity bits is not sent. That leaves 16200 - 560 - 250 = 15390 bits, each sent twice:
    // the 30780 data symbols DecodeVlsnrFrame collects.
    EXPECT_EQ(v.shortening, 560);
    EXPECT_EQ(v.punctured_bits, 250);
    EXPECT_EQ(v.puncturing_period, 30);
}

TEST(Dvbs2TablesTest, FrameLengthsInSymbolsAndBits)
{
    // Row 8 takes 90 + 32400 symbols, and pilots add 22 blocks of 36, giving 33282. Row 92 needs
    // 9258 symbols for 64800 bits at 7 each and is filled up to 9270, a multiple of 90. Numbers
    // outside the table give the 3330 symbols of a frame without data, as 0 does, and ext adds 90.
    const struct {
        int number, pilots, ext, symbols, bits;
    } cases[] = {
        {8, 0, 0, 32490, 32208},  {8, 1, 0, 33282, 32208},  {0, 0, 0, 3330, 0},      {0, 0, 1, 3420, 0},
        {133, 1, 0, 3330, 0},     {-4, 0, 0, 3330, 0},      {129, 0, 0, 16686, 0},   {129, 1, 1, 16776, 0},
        {92, 0, 0, 9270 + 90, 48600 - 192}, {9, 0, 0, 8100 + 90, 7032},            {118, 1, 0, 33282, 6480 - 180 - 640},
        {126, 0, 0, 16686, 3240 - 168},   {117, 0, 1, 33282 + 90, 14400 - 192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.number << " pilots " << c.pilots << " ext " << c.ext);
        // Starts at a value no case expects, so a length that is not written fails.
        int symbols = -1;
        EXPECT_EQ(dvbs2_modcod_info(&symbols, c.number, c.pilots, c.ext), c.bits);
        EXPECT_EQ(symbols, c.symbols);
        // The byte count rounds down: row 118 has 5660 bits and so 707 whole bytes. The length
        // pointer may be null.
        EXPECT_EQ(dvbs2_modcod_bbframe_bytes(nullptr, c.number, c.pilots, c.ext), c.bits / 8);
    }
}

TEST(Dvbs2TablesTest, S2xConstellationsMatchTheLabelTables)
{
    // Variants per type, from QPSK to 256APSK. Times the points of each they give the offsets
    // below: 4 * 1 = 4, then 8 * 3 more make 28, then 16 * 15 more make 268.
    static constexpr int kVariants[7] = {1, 3, 15, 11, 4, 2, 5};
    for (int norm : {0, 1}) {
        SCOPED_TRACE(norm);
        std::vector<sigmd_cf32> table(DVBS2X_CONSTELLATION_POINTS);
        int offsets[7];
        dvbs2x_build_constellations(table.data(), offsets, norm);
        EXPECT_EQ(std::vector<int>(offsets, offsets + 7), (std::vector<int>{0, 4, 28, 268, 620, 876, 1132}));
        std::set<std::pair<int, int>> seen;
        for (int number = 2; number <= 117; ++number) {
            const dvbs2_modcod_row& r = dvbs2_modcod_table[number];
            // Leaves out the gaps and the BPSK types; the type also indexes offsets and kVariants,
            // which have seven entries.
            if (r.type < 0 || r.type > 6)
                continue;
            SCOPED_TRACE(number);
            // The outer radius is 1 only for these two ring layouts; the other rows must keep unit
            // mean power even when norm is 1.
            const bool flagged = norm && ((r.type == 2 && r.variant <= 11) || (r.type == 3 && r.variant <= 4));
            const auto want = Expected(r, flagged);
            ASSERT_FALSE(want.empty());
            const int size = 1 << (r.type + 2);
            ASSERT_LT(r.variant, kVariants[r.type]);
            const sigmd_cf32* got = table.data() + offsets[r.type] + size * r.variant;
            double power = 0, outer = 0;
            for (int l = 0; l < size; ++l) {
                ASSERT_TRUE(Near(got[l], want[l], 2e-4)) << "label " << l << ": " << got[l].re << " " << got[l].im
                                                         << " want " << want[l].re << " " << want[l].im;
                // Squared radius: outer therefore holds a square too, which is just as well
                // compared with 1.
                const double p = double(got[l].re) * got[l].re + double(got[l].im) * got[l].im;
                power += p / size;
                outer = std::max(outer, p);
            }
            EXPECT_NEAR(flagged ? outer : power, 1.0, 1e-3);
            seen.insert({r.type, r.variant});
        }
        // Each variant was asserted to be below its type's count, so 41 distinct pairs can only be
        // the full set.
        EXPECT_EQ(seen.size(), 1u + 3 + 15 + 11 + 4 + 2 + 5);  // every variant is some row's
    }
}

// The 280 points are QPSK twice at 0, 8PSK at 8, five 16APSK variants at 16, five 32APSK variants
// at 96, QPSK twice again at 256 and the sixth 16APSK variant at 264. The map has 8 + 16 + 32
// entries, one for each label of the three larger constellations.
TEST(Dvbs2TablesTest, S2TableHoldsRotationGroupsAndItsLabelMap)
{
    for (int norm : {0, 1}) {
        SCOPED_TRACE(norm);
        std::vector<sigmd_cf32> t(280);
        uint8_t map[56], only_map[56];
        dvbs2_build_constellations(map, t.data(), norm);
        // Without a point buffer the call still fills the label map, and with the same bytes.
        dvbs2_build_constellations(only_map, nullptr, norm);
        EXPECT_EQ(std::memcmp(map, only_map, 56), 0);
        std::vector<sigmd_cf32> plain(280);
        dvbs2_get_constellations(plain.data(), norm);
        EXPECT_EQ(std::memcmp(plain.data(), t.data(), sizeof(sigmd_cf32) * 280), 0);
        for (int g = 0; g < 70; ++g) {
            // Entries 0 to 3 of a group are p turned by 0, 270, 90 and 180 degrees, the order in
            // which the QPSK labels run.
            const sigmd_cf32 p = t[4 * g];
            EXPECT_TRUE(Near(t[4 * g + 2], {-p.im, p.re}, 1e-6)) << g;  // 90 degrees
            EXPECT_TRUE(Near(t[4 * g + 3], {-p.re, -p.im}, 1e-6)) << g;
            EXPECT_TRUE(Near(t[4 * g + 1], {p.im, -p.re}, 1e-6)) << g;
        }
        const auto qpsk = Qpsk();
        for (int copy : {0, 4, 256, 260})
            for (int l = 0; l < 4; ++l)
                EXPECT_TRUE(Near(t[copy + l], qpsk[l], 1e-6)) << copy;
        const auto psk = Psk8();
        // The 8PSK entries of the map index the whole table, while the 16APSK and 32APSK entries
        // are relative to their variant's base.
        for (int l = 0; l < 8; ++l)
            EXPECT_TRUE(Near(t[map[l]], psk[l], 1e-6)) << l;
        // 16APSK variants 0..5 are the rows of MODCOD 18..23, 32APSK 0..4 those of 24..28.
        for (int v = 0; v < 6; ++v) {
            const auto want = Expected(dvbs2_modcod_table[2 * (18 + v)], norm);
            // Five variants fill 16..95 and the 32APSK points begin at 96, so the sixth lies at
            // the end, in 264..279.
            const int base = v < 5 ? 16 + 16 * v : 264;
            for (int l = 0; l < 16; ++l)
                EXPECT_TRUE(Near(t[base + map[8 + l]], want[l], 2e-4)) << v << " " << l;
        }
        for (int v = 0; v < 5; ++v) {
            const auto want = Expected(dvbs2_modcod_table[2 * (24 + v)], norm);
            for (int l = 0; l < 32; ++l)
                EXPECT_TRUE(Near(t[96 + 32 * v + map[24 + l]], want[l], 2e-4)) << v << " " << l;
        }
    }
    std::vector<sigmd_cf32> t(280);
    dvbs2_get_constellations(t.data(), 0);
    // Entry 16 is on the inner ring of the first 16APSK variant. Unit mean power puts that ring at
    // 1 / sqrt((4 + 12 * 3.15^2) / 16) = 0.3606, here checked more tightly than the 2e-4 above.
    EXPECT_NEAR(std::hypot(t[16].re, t[16].im), 4 / std::sqrt(4 + 12 * 3.15 * 3.15), 1e-6);
}

// The code number n is only a shift of the x sequence against y, so one run of each register
// serves every n.
TEST(Dvbs2TablesTest, PlScramblingEqualsABitSerialGoldGenerator)
{
    constexpr int kPeriod = (1 << 18) - 1, kLength = 3000;
    std::vector<uint8_t> x(kPeriod + 18), y(131072 + kLength + 18);
    x[0] = 1;
    for (int i = 0; i + 18 < static_cast<int>(x.size()); ++i)
        x[i + 18] = x[i + 7] ^ x[i];
    for (int i = 0; i < 18; ++i)
        y[i] = 1;
    // The taps at 10, 7, 5 and 0 are the low bits of 0x404A1, as those of x at 7 and 0 are of
    // 0x40081.
    for (int i = 0; i + 18 < static_cast<int>(y.size()); ++i)
        y[i + 18] = y[i + 10] ^ y[i + 7] ^ y[i + 5] ^ y[i];
    // Only x wraps: y is read no further than 131072 + 2999, well inside one period.
    auto z = [&](int n, int i) { return x[(i + n) % kPeriod] ^ y[i]; };
    // Covers both ends of the code range. With n = 131071 the upper bit starts exactly at the
    // wrap, as 131071 + 131072 = kPeriod.
    for (int n : {0, 1, 7, 1000, 131071, kPeriod - 1}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> r(kLength);
        dvbs2_pl_scrambling_init(r.data(), kLength, n);
        // Each value is 0..3, the quarter turns of a symbol: the low bit comes from z at i and the
        // high bit from z 131072 places on.
        for (int i = 0; i < kLength; ++i)
            ASSERT_EQ(r[i], 2 * z(n, i + 131072) + z(n, i)) << i;
    }
    EXPECT_EQ(gf2_poly_pow_mod(18, 0x40081), 0x81u);  // x^18 = x^7 + 1
    // x to the power of the period is 1, so a shift by a whole period changes nothing.
    EXPECT_EQ(gf2_poly_pow_mod(kPeriod, 0x40081), 1u);
    EXPECT_EQ(gf2_poly_pow_mod(0, 0x404A1), 1u);
}
