/*
 * Compares what the DVB-T table builders write with lists, permutation heads and counts spelled
 * out here, and with properties that any correct table must have. Each test hands a builder its
 * own buffer and checks the result, so the tests share nothing but constants and can run in any
 * order. Mode 0, 1 and 2 mean 2K, 4K and 8K, with (1704 << mode) + 1 active carriers. The last
 * test uses the TPS parity encoder twice, first to append parity and then, run over the whole
 * word, as a syndrome calculator.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "dvbt/dvbt_tables.h"

namespace {

// The 8K lists as the standard tabulates them (the 2K ones are their first entries).
const std::vector<uint16_t> kContinual8k = {
    0,    48,   54,   87,   141,  156,  192,  201,  255,  279,  282,  333,  432,  450,  483,  525,  531,  618,
    636,  714,  759,  765,  780,  804,  873,  888,  918,  939,  942,  969,  984,  1050, 1101, 1107, 1110, 1137,
    1140, 1146, 1206, 1269, 1323, 1377, 1491, 1683, 1704, 1752, 1758, 1791, 1845, 1860, 1896, 1905, 1959, 1983,
    1986, 2037, 2136, 2154, 2187, 2229, 2235, 2322, 2340, 2418, 2463, 2469, 2484, 2508, 2577, 2592, 2622, 2643,
    2646, 2673, 2688, 2754, 2805, 2811, 2814, 2841, 2844, 2850, 2910, 2973, 3027, 3081, 3195, 3387, 3408, 3456,
    3462, 3495, 3549, 3564, 3600, 3609, 3663, 3687, 3690, 3741, 3840, 3858, 3891, 3933, 3939, 4026, 4044, 4122,
    4167, 4173, 4188, 4212, 4281, 4296, 4326, 4347, 4350, 4377, 4392, 4458, 4509, 4515, 4518, 4545, 4548, 4554,
    4614, 4677, 4731, 4785, 4899, 5091, 5112, 5160, 5166, 5199, 5253, 5268, 5304, 5313, 5367, 5391, 5394, 5445,
    5544, 5562, 5595, 5637, 5643, 5730, 5748, 5826, 5871, 5877, 5892, 5916, 5985, 6000, 6030, 6051, 6054, 6081,
    6096, 6162, 6213, 6219, 6222, 6249, 6252, 6258, 6318, 6381, 6435, 6489, 6603, 6795, 6816};
const std::vector<uint16_t> kTps8k = {
    34,   50,   209,  346,  413,  569,  595,  688,  790,  901,  1073, 1219, 1262, 1286, 1469, 1594, 1687,
    1738, 1754, 1913, 2050, 2117, 2273, 2299, 2392, 2494, 2605, 2777, 2923, 2966, 2990, 3173, 3298, 3391,
    3442, 3458, 3617, 3754, 3821, 3977, 4003, 4096, 4198, 4309, 4481, 4627, 4670, 4694, 4877, 5002, 5095,
    5146, 5162, 5321, 5458, 5525, 5681, 5707, 5800, 5902, 6013, 6185, 6331, 6374, 6398, 6581, 6706, 6799};

// The builder fills a buffer of the largest size and returns how many entries it wrote. Cutting
// the vector to that count makes the later comparison cover the length as well as the values.
std::vector<uint16_t> Continual(int mode)
{
    std::vector<uint16_t> v(DVBT_MAX_CARRIERS);
    v.resize(dvbt_continual_pilots(v.data(), mode));
    return v;
}

std::vector<uint16_t> Tps(int mode)
{
    std::vector<uint16_t> v(DVBT_MAX_CARRIERS);
    v.resize(dvbt_tps_carriers(v.data(), mode));
    return v;
}

} // namespace

TEST(DvbtTablesTest, PilotAndTpsListsMatchTheTabulatedOnesInEveryMode)
{
    EXPECT_EQ(Continual(2), kContinual8k);
    EXPECT_EQ(Tps(2), kTps8k);
    // 2K and 4K are the entries within their band; 4K has no table of its own.
    for (int mode = 0; mode < 2; ++mode) {
        // Index of the last active carrier: 1704 for 2K, 3408 for 4K. The filters below include
        // it, because that edge carrier is itself a continual pilot.
        const int kmax = 1704 << mode;
        std::vector<uint16_t> c, t;
        for (uint16_t k : kContinual8k)
            if (k <= kmax)
                c.push_back(k);
        for (uint16_t k : kTps8k)
            if (k <= kmax)
                t.push_back(k);
        EXPECT_EQ(Continual(mode), c) << mode;
        EXPECT_EQ(Tps(mode), t) << mode;
        // 45 pilots in 2K and 89 in 4K. Doubling the band gives 2 * 44 + 1 and not 90, as the
        // carrier where the two halves meet is counted once.
        EXPECT_EQ(c.size(), static_cast<size_t>((44 << mode) + 1));
        EXPECT_EQ(t.size(), static_cast<size_t>(17 << mode));
    }
}

TEST(DvbtTablesTest, EverySymbolPhaseLeavesTheDataCellsOfItsMode)
{
    for (int mode = 0; mode < 3; ++mode)
        for (int phase = 0; phase < 4; ++phase) {
            std::vector<uint8_t> types((1704 << mode) + 1);
            dvbt_carrier_types(types.data(), mode, phase);
            // Indexed by the type value itself, so the four carrier types must have codes 0 to 3.
            int count[4] = {};
            for (uint8_t t : types)
                ++count[t];
            // The data count must not depend on the phase although the scattered pilots move. In
            // 2K, 1705 carriers less 1512 data, 17 TPS and 45 continual leave 131 that are
            // scattered only.
            EXPECT_EQ(count[DVBT_DATA], 1512 << mode) << mode << " " << phase;
            EXPECT_EQ(count[DVBT_TPS], 17 << mode);
            // The full count is expected in each phase, so a carrier that is both continual and
            // scattered has to be marked continual, for example carrier 0 in phase 0.
            EXPECT_EQ(count[DVBT_CONTINUAL], (44 << mode) + 1);
            // Phase 1 allows scattered pilots on carriers 3, 15, 27 and so on. The check runs one
            // way only, since a carrier on that grid may carry the continual mark instead.
            for (size_t k = 0; k < types.size(); ++k)
                ASSERT_TRUE(types[k] != DVBT_SCATTERED || k % 12 == static_cast<size_t>(3 * phase)) << k;
        }
}

TEST(DvbtTablesTest, SymbolInterleaverIsTheTabulatedPermutation)
{
    // H(0) .. H(31) of each mode.
    const std::vector<int> head[3] = {
        {0,  1024, 16, 1025, 128,  1056, 2,   1280, 4,   1088, 513,  1160, 48,  1027, 384,  1060,
         66, 140,  1136, 514, 1288, 20,   1089, 641, 1192, 50,  1283, 388,  1124, 579,  188,  1139},
        {0,    2048, 64,   2176, 1024, 2080, 256,  2050, 4,   2064, 512, 2049, 136,  160, 34,  2308,
         18,   2564, 17,   2696, 1089, 2088, 320,  2178, 1028, 2096, 768, 2051, 140,  672, 170, 178},
        {0,    4096, 128,  4128, 2048, 4104, 1,    5120, 256,  4192, 2560, 4140, 2065, 5130, 417,  776,
         4165, 1552, 4390, 2256, 4650, 2181, 5176, 2307, 5320, 801,  792,  4167, 1712, 216,  4643, 3204},
    };
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode);
        const int n = 1512 << mode;
        // The inverse starts at -1, which equals no q, so an entry the builder leaves unwritten
        // fails the round trip below.
        std::vector<int16_t> h(n), inv(n, -1);
        dvbt_build_symbol_interleaver(h.data(), inv.data(), mode);
        EXPECT_EQ(std::vector<int>(h.begin(), h.begin() + 32), head[mode]);
        for (int q = 0; q < n; ++q) {
            // The range is asserted before h[q] is used as an index into inv. Once all n values
            // are in range and each leads back to its own q, no value can occur twice, and h is a
            // permutation of 0 to n - 1.
            ASSERT_GE(h[q], 0);
            ASSERT_LT(h[q], n);
            ASSERT_EQ(inv[h[q]], q);
        }
    }
}

TEST(DvbtTablesTest, PilotSequenceStartsAllOnesAndRepeatsEvery2047)
{
    std::vector<uint8_t> w(DVBT_MAX_CARRIERS);
    dvbt_pilot_prbs(w.data());
    const std::vector<uint8_t> head = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1};
    EXPECT_EQ(std::vector<uint8_t>(w.begin(), w.begin() + 32), head);
    // 2047 is 2^11 - 1, the period of an 11-bit maximum-length shift register; the eleven ones at
    // the head are its starting state.
    for (int k = 0; k + 2047 < DVBT_MAX_CARRIERS; ++k)
        ASSERT_EQ(w[k], w[k + 2047]) << k;
    // One period of such a sequence has 1024 ones and 1023 zeros, so the sum over any 2047
    // consecutive entries is 1024.
    EXPECT_EQ(std::accumulate(w.begin(), w.begin() + 2047, 0), 1024);
}

TEST(DvbtTablesTest, TpsParityMakesWordsThatCheckAndCatchesDoubleErrors)
{
    // A linear code gives zero parity for zero information. The parity array is left
    // uninitialised, so the encoder has to write all 14 entries itself.
    uint8_t info[53] = {}, parity[14];
    dvbt_tps_bch_encode(parity, info, 53, 127, 113, dvbt_tps_generator);
    for (uint8_t p : parity)
        EXPECT_EQ(p, 0);

    // A TPS word: sync word 0x35EE, length 23, frame 1, 64-QAM, rate 2/3, guard 1/4, 8K.
    uint8_t word[67] = {};
    // Writes v most significant bit first, one bit per byte, at bit positions counted from 1:
    // put(17, 6, 23) stores 0 1 0 1 1 1 in word[16] to word[21]. Positions not written stay zero.
    auto put = [&](int first, int count, unsigned v) {
        for (int i = 0; i < count; ++i)
            word[first - 1 + i] = (v >> (count - 1 - i)) & 1;
    };
    put(1, 16, DVBT_TPS_SYNC_EVEN);
    put(17, 6, 23);
    put(23, 2, 1);
    put(25, 2, 2);
    put(30, 3, 1);
    put(36, 2, 3);
    put(38, 2, 1);
    dvbt_tps_bch_encode(word + 53, word, 53, 127, 113, dvbt_tps_generator);
    uint8_t syndrome[14];
    // With its parity attached the word is a multiple of the generator, so dividing all 67 bits
    // leaves no remainder.
    dvbt_tps_bch_encode(syndrome, word, 67, 127, 113, dvbt_tps_generator);
    EXPECT_EQ(std::vector<uint8_t>(syndrome, syndrome + 14), std::vector<uint8_t>(14, 0));
    // The shortened BCH code has distance 5: every pattern of one or two errors shows.
    for (int i = 0; i < 67; ++i)
        for (int j = i; j < 67; ++j) {
            uint8_t bad[67];
            std::memcpy(bad, word, sizeof bad);
            bad[i] ^= 1;
            // The pass with j == i stands for a single error. Flipping the same bit twice would
            // restore the valid word, and its zero syndrome would fail the assertion.
            if (j != i)
                bad[j] ^= 1;
            dvbt_tps_bch_encode(syndrome, bad, 67, 127, 113, dvbt_tps_generator);
            ASSERT_NE(std::accumulate(syndrome, syndrome + 14, 0), 0) << i << " " << j;
        }
}
