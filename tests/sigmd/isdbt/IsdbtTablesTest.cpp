#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fec/dvb_outer.h"
#include "isdbt/isdbt_mod.h"
#include "isdbt/isdbt_tables.h"

namespace {

int Carriers(int mode)
{
    return 108 << (mode - 1);
}

// Register value at the first carrier of each band position of a 13-segment signal,
// read first bit first: the standard's table of initial values per segment.
constexpr int kSegmentStart[3][13] = {
    {2047, 1947, 982, 930, 1339, 756, 531, 264, 41, 111, 208, 1829, 1166},
    {2047, 982, 1339, 531, 41, 208, 1166, 288, 1220, 1254, 871, 1108, 1668},
    {2047, 1339, 41, 1166, 1220, 871, 1668, 1511, 1622, 605, 582, 1327, 456},
};

int First11(const uint8_t* bits)
{
    int v = 0;
    for (int i = 0; i < 11; ++i)
        v = v << 1 | bits[i];
    return v;
}

// Remainder of a polynomial over GF(2) (coefficients from degree 0) by the generator.
std::vector<uint8_t> Remainder(std::vector<uint8_t> poly, const uint8_t* g, int r)
{
    for (int d = static_cast<int>(poly.size()) - 1; d >= r; --d)
        if (poly[d])
            for (int i = 0; i <= r; ++i)
                poly[d - r + i] ^= g[i];
    poly.resize(r);
    return poly;
}

}  // namespace

TEST(IsdbtTablesTest, PilotBitsOfFullBandStartEachSegmentAtItsInitialValue)
{
    for (int mode = 1; mode <= 3; ++mode) {
        SCOPED_TRACE(mode);
        const int cs = Carriers(mode);
        std::vector<uint8_t> bits(13 * cs + 1, 7);
        ASSERT_EQ(isdbt_pilot_prbs(bits.data(), mode, 13, 22), 0);
        for (int p = 0; p < 13; ++p)
            EXPECT_EQ(First11(&bits[p * cs]), kSegmentStart[mode - 1][p]) << "position " << p;
        EXPECT_EQ(bits[13 * cs], mode == 1 ? 1 : 0);  // the band-edge pilot
        EXPECT_TRUE(std::all_of(bits.begin(), bits.end(), [](uint8_t b) { return b <= 1; }));
    }
}

TEST(IsdbtTablesTest, NarrowSignalsTakeThePositionsOfTheirSubchannel)
{
    // Position q of the 14-position sequence is band position q - 1 of the full band;
    // position 0 lies below it.
    const struct {
        int mode, segments, subchannel;
        int first_position;
    } cases[] = {
        {1, 1, 22, 7},   // the centre segment
        {2, 3, 40, 13},  // positions 13, 0, 1: wraps below the band
        {3, 1, 41, 0},
        {1, 3, 0, 0},
        {3, 3, 20, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.segments << " " << c.subchannel);
        const int cs = Carriers(c.mode);
        std::vector<uint8_t> full(13 * cs + 1);
        ASSERT_EQ(isdbt_pilot_prbs(full.data(), c.mode, 13, 0), 0);
        // The 14 positions: position 0 continues from position 13 of the sequence, whose
        // register wraps; take it from a 1-segment signal at sub-channel 41.
        std::vector<uint8_t> pos0(cs + 1);
        ASSERT_EQ(isdbt_pilot_prbs(pos0.data(), c.mode, 1, 41), 0);
        const int seeds[3] = {1319, 984, 1479};
        EXPECT_EQ(First11(pos0.data()), seeds[c.mode - 1]);
        EXPECT_EQ(pos0[cs], full[0]);  // its edge bit is the first of position 1

        std::vector<uint8_t> want;
        for (int s = 0; s <= c.segments; ++s) {
            const int q = (c.first_position + s) % 14;
            const uint8_t* from = q == 0 ? pos0.data() : &full[(q - 1) * cs];
            want.insert(want.end(), from, from + (s < c.segments ? cs : 1));
        }
        std::vector<uint8_t> got(c.segments * cs + 1);
        ASSERT_EQ(isdbt_pilot_prbs(got.data(), c.mode, c.segments, c.subchannel), 0);
        EXPECT_EQ(got, want);
    }
}

TEST(IsdbtTablesTest, PilotBitsRefuseArgumentsOutOfRange)
{
    uint8_t out[14 * 432] = {};
    const int bad[][3] = {{0, 13, 0}, {4, 13, 0}, {1, 0, 0}, {1, 14, 0}, {1, 1, -1}, {1, 1, 42}};
    for (const auto& b : bad) {
        EXPECT_EQ(isdbt_pilot_prbs(out, b[0], b[1], b[2]), -1);
        EXPECT_EQ(out[0], 0);
    }
}

TEST(IsdbtTablesTest, TmccParityMakesCodewordsOfTheDifferenceSetCode)
{
    // The generator of a cyclic (273,191) code divides x^273 + 1.
    std::vector<uint8_t> x273(274);
    x273[0] = x273[273] = 1;
    EXPECT_EQ(Remainder(x273, isdbt_tmcc_generator, 82), std::vector<uint8_t>(82, 0));

    uint32_t state = 12345;
    for (int round = 0; round < 4; ++round) {
        uint8_t word[184];
        for (int i = 0; i < 102; ++i) {
            state = state * 1103515245u + 12345u;
            word[i] = round == 0 ? 0 : round == 1 ? 1 : state >> 20 & 1;
        }
        isdbt_tmcc_parity_encode(word + 102, word, 102, 273, 191, isdbt_tmcc_generator);
        // The word, highest degree first, is a multiple of g(x).
        std::vector<uint8_t> poly(184);
        for (int i = 0; i < 184; ++i)
            poly[183 - i] = word[i];
        EXPECT_EQ(Remainder(poly, isdbt_tmcc_generator, 82), std::vector<uint8_t>(82, 0)) << round;
        if (round == 0) {
            EXPECT_EQ(std::count(word, word + 184, 1), 0);
        }

        // A receiver re-encodes the information bits: a flipped bit anywhere in the
        // word shows as parity that disagrees with the received one.
        for (const int flip : {0, 101, 102, 183}) {
            uint8_t received[184], parity[82];
            std::copy(word, word + 184, received);
            received[flip] ^= 1;
            isdbt_tmcc_parity_encode(parity, received, 102, 273, 191, isdbt_tmcc_generator);
            EXPECT_FALSE(std::equal(parity, parity + 82, received + 102)) << flip;
        }
    }
}

TEST(IsdbtTablesTest, CopyOfTheDispersalSequenceWrapsAtItsPeriod)
{
    std::vector<uint8_t> seq(ISDBT_PRBS_PERIOD + 204);
    dvb_prbs_generate(seq.data(), static_cast<int>(seq.size()));
    // The generator's own period: the sequence repeats after 32767 bytes.
    EXPECT_TRUE(std::equal(seq.begin(), seq.begin() + 204, seq.begin() + ISDBT_PRBS_PERIOD));

    const int period = ISDBT_PRBS_PERIOD;
    for (const int n : {0, 1, period - 1, period, 2 * period + 5}) {
        std::vector<uint8_t> out(n + 1, 0xA5);
        isdbt_copy_prbs(out.data(), seq.data(), n);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(out[i], seq[i % ISDBT_PRBS_PERIOD]) << n << " at " << i;
        EXPECT_EQ(out[n], 0xA5);
    }
}

TEST(IsdbtTablesTest, CarrierTablesLeaveExactlyTheDataCarriers)
{
    EXPECT_EQ(std::vector<int>(isdbt_segment_order, isdbt_segment_order + 13),
              (std::vector<int>{11, 9, 7, 5, 3, 1, 0, 2, 4, 6, 8, 10, 12}));
    for (int mode = 1; mode <= 3; ++mode) {
        const int cs = Carriers(mode), cd = 96 << (mode - 1);
        std::vector<uint16_t> r(isdbt_carrier_randomization[mode - 1], isdbt_carrier_randomization[mode - 1] + cd);
        std::vector<uint16_t> sorted = r;
        std::sort(sorted.begin(), sorted.end());
        for (int i = 0; i < cd; ++i)
            ASSERT_EQ(sorted[i], i) << "mode " << mode;
        for (int seg = 0; seg < 13; ++seg) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " segment " << seg);
            // Coherent: scattered pilots at 3 (n mod 4) + 12 i, AC, TMCC.
            for (int n = 0; n < 4; ++n) {
                std::vector<int> use(cs, 0);
                for (int c = 3 * n; c < cs; c += 12)
                    ++use[c];
                for (int i = 0; i < isdbt_ac_count(mode, false); ++i)
                    ++use[isdbt_coherent_ac[mode - 1][seg][i]];
                for (int i = 0; i < isdbt_tmcc_count(mode, false); ++i)
                    ++use[isdbt_coherent_tmcc[mode - 1][seg][i]];
                EXPECT_EQ(std::count(use.begin(), use.end(), 0), cd) << "symbol " << n;
                EXPECT_EQ(std::count(use.begin(), use.end(), 2), 0) << "symbol " << n;
            }
            // Differential: continual pilot at carrier 0, AC1 and AC2 ascending, TMCC.
            std::vector<int> diff(cs, 0);
            diff[0] = 1;
            const uint16_t* ac = isdbt_differential_ac[mode - 1][seg];
            const int acs = isdbt_ac_count(mode, true);
            EXPECT_TRUE(std::is_sorted(ac, ac + acs));
            for (int i = 0; i < acs; ++i)
                ++diff[ac[i]];
            for (int i = 0; i < isdbt_tmcc_count(mode, true); ++i)
                ++diff[isdbt_differential_tmcc[mode - 1][seg][i]];
            EXPECT_EQ(std::count(diff.begin(), diff.end(), 0), cd);
            EXPECT_EQ(std::count(diff.begin(), diff.end(), 2), 0);
            // AC1 of a differential segment is the coherent AC1.
            for (int i = 0; i < isdbt_ac_count(mode, false); ++i)
                EXPECT_TRUE(std::binary_search(ac, ac + acs, isdbt_coherent_ac[mode - 1][seg][i]));
        }
    }
}

TEST(IsdbtTablesTest, SpotValuesOfThePrintedTables)
{
    // R(0..3) and R^-1(0..3) per mode.
    const int r[3][4] = {{80, 93, 63, 92}, {98, 35, 67, 116}, {62, 13, 371, 11}};
    const int inverse[3][4] = {{32, 26, 69, 51}, {78, 120, 35, 91}, {249, 272, 269, 137}};
    for (int m = 0; m < 3; ++m)
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(isdbt_carrier_randomization[m][i], r[m][i]);
            EXPECT_EQ(isdbt_carrier_randomization[m][inverse[m][i]], i);
        }
    EXPECT_EQ(std::vector<int>(isdbt_differential_tmcc[0][0], isdbt_differential_tmcc[0][0] + 5),
              (std::vector<int>{49, 61, 96, 99, 104}));
    EXPECT_EQ(std::vector<int>(isdbt_differential_ac[0][11], isdbt_differential_ac[0][11] + 6),
              (std::vector<int>{3, 10, 28, 45, 59, 77}));  // AC2 3 45 59 77 merged with AC1 10 28
    EXPECT_EQ(isdbt_differential_tmcc[2][12][19], 429);
    const uint16_t* ac = isdbt_differential_ac[2][1];
    EXPECT_TRUE(std::binary_search(ac, ac + 27, 398));
    EXPECT_TRUE(std::binary_search(isdbt_differential_ac[2][0], isdbt_differential_ac[2][0] + 27, 216));
    EXPECT_EQ(isdbt_coherent_tmcc[0][0][0], 49);  // position 6 of the band list: carrier 697
    EXPECT_EQ(isdbt_coherent_ac[0][11][0], 10);
}
