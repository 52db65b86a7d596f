/*
 * Works out where a DVB-T symbol carries pilots, signalling and data, and generates the pilot
 * sequence and the cell permutation. The 4K and 8K carrier lists come from repeating the 2K lists
 * two and four times, and dvbt_carrier_types merges them into one class per carrier. The functions
 * keep no state and write into arrays that the caller must have sized for the mode.
 */
#include "dvbt/dvbt_tables.h"

#include <cstring>

#include "core/sigmd_assert.h"

namespace {

// The 2K lists; the 4K and 8K ones repeat them every 1704 carriers.
constexpr uint16_t kContinual2k[45] = {
    0,    48,   54,   87,   141,  156,  192,  201,  255,  279,  282,  333,  432,  450,  483,
    525,  531,  618,  636,  714,  759,  765,  780,  804,  873,  888,  918,  939,  942,  969,
    984,  1050, 1101, 1107, 1110, 1137, 1140, 1146, 1206, 1269, 1323, 1377, 1491, 1683, 1704,
};
constexpr uint16_t kTps2k[17] = {34,  50,  209,  346,  413,  569,  595,  688, 790,
                                 901, 1073, 1219, 1262, 1286, 1469, 1594, 1687};

// R' bit n goes to R bit kPermutation[mode][n].
constexpr uint8_t kPermutation[3][12] = {
    {4, 3, 9, 6, 2, 8, 1, 5, 7, 0},
    {6, 3, 0, 9, 4, 2, 1, 8, 5, 10, 7},
    {7, 1, 4, 2, 9, 6, 8, 10, 0, 3, 11, 5},
};
// R' bits whose XOR becomes the new top bit.
constexpr unsigned kDvbtTablesTaps[3] = {(1u << 0) | (1u << 3), (1u << 0) | (1u << 2),
                               (1u << 0) | (1u << 1) | (1u << 4) | (1u << 6)};

} // namespace

const uint8_t dvbt_bit_interleaver_shift[6] = {0, 63, 105, 42, 21, 84};

const uint8_t dvbt_demux_order[3][6] = {
    {0, 1},
    {0, 2, 1, 3},
    {0, 3, 1, 4, 2, 5},
};

const uint8_t dvbt_tps_generator[15] = {1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 0, 0, 1};

int dvbt_continual_pilots(uint16_t* out, int mode)
{
    sigmd_assert(mode >= 0 && mode <= 2);
    int n = 0;
    // Each block takes 44 of the 45 entries, because carrier 1704 is also carrier 0 of the next
    // block; the very last one is added after the loop. 8K gives 4 x 44 + 1 = 177.
    for (int block = 0; block < (1 << mode); ++block)
        for (int i = 0; i < 44; ++i)
            out[n++] = static_cast<uint16_t>(kContinual2k[i] + 1704 * block);
    out[n++] = static_cast<uint16_t>(1704 << mode);
    return n;
}

int dvbt_tps_carriers(uint16_t* out, int mode)
{
    sigmd_assert(mode >= 0 && mode <= 2);
    int n = 0;
    for (int block = 0; block < (1 << mode); ++block)
        for (uint16_t k : kTps2k)
            out[n++] = static_cast<uint16_t>(k + 1704 * block);
    return n;
}

void dvbt_carrier_types(uint8_t* types, int mode, int phase)
{
    const int carriers = (1704 << mode) + 1;
    std::memset(types, DVBT_DATA, static_cast<size_t>(carriers));
    for (int k = 3 * (phase & 3); k < carriers; k += 12)
        types[k] = DVBT_SCATTERED;
    uint16_t list[DVBT_MAX_CARRIERS / 12];
    const int continual = dvbt_continual_pilots(list, mode);
    // Later classes overwrite earlier ones, so a carrier that is both scattered and continual ends
    // up as continual.
    for (int i = 0; i < continual; ++i)
        types[list[i]] = DVBT_CONTINUAL;
    const int tps = dvbt_tps_carriers(list, mode);
    for (int i = 0; i < tps; ++i)
        types[list[i]] = DVBT_TPS;
}

void dvbt_build_symbol_interleaver(int16_t* forward, int16_t* inverse, int mode)
{
    sigmd_assert(mode >= 0 && mode <= 2);
    const int nr = 11 + mode;
    const int nmax = 1512 << mode;
    const unsigned half = 1u << (nr - 1);
    unsigned reg = 0;  // R', nr - 1 bits
    int q = 0;
    for (int i = 0; q < nmax; ++i) {
        // The register is 0 for the first two steps and needs this seed, since the feedback alone
        // never leaves zero.
        if (i == 2)
            reg = 1;
        else if (i > 2)
            reg = (reg >> 1) | ((__builtin_popcount(reg & kDvbtTablesTaps[mode]) & 1u) << (nr - 2));
        unsigned r = 0;
        for (int n = 0; n < nr - 1; ++n)
            r |= ((reg >> n) & 1u) << kPermutation[mode][n];
        // Odd steps add the top address bit, so 2K starts 0, 1024, 16, 1025. Candidates from nmax
        // up are skipped without advancing q.
        const unsigned candidate = r + (i & 1) * half;
        if (candidate < static_cast<unsigned>(nmax)) {
            forward[q] = static_cast<int16_t>(candidate);
            inverse[candidate] = static_cast<int16_t>(q);
            ++q;
        }
    }
}

int dvbt_pilot_prbs(uint8_t* out)
{
    unsigned reg = 0x7FF;
    for (int k = 0; k < DVBT_MAX_CARRIERS; ++k) {
        out[k] = static_cast<uint8_t>(reg & 1);
        reg = (reg >> 1) | (((reg ^ (reg >> 2)) & 1) << 10);
    }
    return static_cast<int>(reg);
}
