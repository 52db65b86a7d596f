/*
 * Generates the frequency-interleaver tables, the pilot bit sequence and the CRC-32. The
 * interleaver runs a shared shift-register address generator and permutes its bits, keeping the
 * addresses that fall inside the data cells. The functions keep no state between calls; the CRC
 * reads a constant table.
 */
#include "mod/t2_sequences.h"

namespace {

// Entry i is byte i carried through eight steps of the top-bit-first division, so t[0] is 0 and
// t[1] is the polynomial itself.
struct T2Crc32Table {
    uint32_t t[256];
    constexpr T2Crc32Table() : t()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int b = 0; b < 8; ++b)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[i] = c;
        }
    }
};
constexpr T2Crc32Table kT2Crc32;

}  // namespace

const int8_t dvbt2_fi_bitperm[6][2][14] = {
    {{8, 7, 6, 5, 0, 1, 2, 3, 4, -1, -1, -1, -1, -1}, {6, 8, 7, 4, 1, 0, 5, 2, 3, -1, -1, -1, -1, -1}},
    {{4, 3, 9, 6, 2, 8, 1, 5, 7, 0, -1, -1, -1, -1}, {6, 9, 4, 8, 5, 1, 0, 7, 2, 3, -1, -1, -1, -1}},
    {{6, 3, 0, 9, 4, 2, 1, 8, 5, 10, 7, -1, -1, -1}, {5, 9, 1, 4, 3, 0, 8, 10, 7, 2, 6, -1, -1, -1}},
    {{7, 1, 4, 2, 9, 6, 8, 10, 0, 3, 11, 5, -1, -1}, {11, 4, 9, 3, 1, 2, 5, 0, 6, 7, 10, 8, -1, -1}},
    {{9, 7, 6, 10, 12, 5, 1, 11, 0, 2, 3, 4, 8, -1}, {6, 8, 10, 12, 2, 0, 4, 1, 11, 3, 5, 9, 7, -1}},
    {{7, 13, 3, 4, 9, 2, 12, 11, 1, 8, 10, 0, 5, 6}, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
};

void dvbt2_build_freq_interleaver(uint16_t* first, uint16_t* second, int fft, int n_data)
{
    // Out-of-range arguments leave both tables untouched.
    if (fft < 0 || fft > 5 || n_data <= 0 || n_data > (1 << (fft + 10)))
        return;
    const int nr = fft + 10;
    for (int parity = 0; parity < (fft == 5 ? 1 : 2); ++parity) {
        const int8_t* perm = dvbt2_fi_bitperm[fft][parity];
        uint16_t* table = fft == 5 || parity == 1 ? second : first;
        // R' permuted a byte at a time: the bits each value of its low and high byte sets.
        uint32_t moved[2][256] = {};
        // Stops at nr - 1 because the entries after that are -1, which is no valid shift.
        for (int j = 0; j < nr - 1; ++j)
            for (uint32_t v = 0; v < 256; ++v)
                if ((v >> (j & 7)) & 1u)
                    moved[j >> 3][v] |= 1u << perm[j];
        int k = 0;
        sigmd_detail::t2_address_generator(nr, [&](uint32_t i, uint32_t r) {
            // The top address bit alternates with the step. For fft 0 and parity 0, steps 0 to 3
            // give 0, 512, 256 and 528; addresses from n_data up are skipped without using a table
            // slot.
            const uint32_t a = (i & 1u) << (nr - 1) | moved[0][r & 0xFFu] | moved[1][(r >> 8) & 0xFFu];
            if (a < static_cast<uint32_t>(n_data))
                table[k++] = static_cast<uint16_t>(a);
        });
    }
    // 32K has a single permutation, so first is free to hold its inverse, which needs second
    // complete.
    if (fft == 5)
        for (int q = 0; q < n_data; ++q)
            first[second[q]] = static_cast<uint16_t>(q);
}

int t2_pilot_prbs(uint8_t* out, int n)
{
    uint32_t r = 0x7FF;
    for (int i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(r & 1u);
        r = (r >> 1) | (((r ^ (r >> 2)) & 1u) << 10);
    }
    return n > 0 ? static_cast<int>(r) : 0;
}

uint32_t crc32_bits(const uint8_t* data, int bits)
{
    uint32_t crc = 0xFFFFFFFFu;
    const int bytes = bits > 0 ? bits / 8 : 0;
    for (int i = 0; i < bytes; ++i)
        crc = (crc << 8) ^ kT2Crc32.t[(crc >> 24) ^ data[i]];
    for (int b = 0; b < bits - 8 * bytes; ++b) {
        const uint32_t x = (data[bytes] >> (7 - b)) & 1u;
        // One-bit step for the bits after the last whole byte: the index is 0 or 1, so the
        // polynomial is applied or not. For 12 bits this takes the top 4 of data[1].
        crc = (crc << 1) ^ kT2Crc32.t[(crc >> 31) ^ x];
    }
    return crc;
}
