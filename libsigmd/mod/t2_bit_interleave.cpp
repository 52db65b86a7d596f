/*
 * Writes a packed codeword column by column and reads it out by rows, as bit planes that are then
 * packed into cell words; the soft-value path undoes twist and demultiplexing in one pass. Packed
 * bits run first bit on top. An optional twist rotates each column and an optional demux picks its
 * plane; null means no rotation and plane i for column i.
 */
#include "mod/t2_bit_interleave.h"

#include <cstddef>
#include <cstring>

namespace {

// 32 bits from bit position pos on (first bit on top); reads 8 bytes from pos / 8.
inline uint32_t load_bits32(const uint8_t* src, int pos)
{
    // All 8 bytes must be readable, even where the wanted bits end sooner. Position 13 loads from
    // byte 1 and shifts out 5 bits.
    uint64_t v;
    std::memcpy(&v, src + (pos >> 3), sizeof v);
    v = __builtin_bswap64(v);
    return static_cast<uint32_t>((v << (pos & 7)) >> 32);
}

}  // namespace

void bits_align_copy(uint32_t* dst, const uint8_t* src, int src_bit, int nbits)
{
    const int words = (nbits + 31) / 32;
    if ((src_bit & 7) == 0) {
        const uint8_t* p = src + src_bit / 8;
        const int bytes = (nbits + 7) / 8;
        for (int w = 0; w < words; ++w) {
            uint32_t v = 0;
            for (int k = 0; k < 4; ++k)
                v = (v << 8) | (4 * w + k < bytes ? p[4 * w + k] : 0u);
            dst[w] = v;
        }
    } else {
        for (int w = 0; w < words; ++w)
            dst[w] = load_bits32(src, src_bit + 32 * w);
    }
    // Clears what was loaded past the end: nbits 40 gives two words, the last keeping its top 8
    // bits.
    if (nbits & 31)
        dst[words - 1] &= ~(0xFFFFFFFFu >> (nbits & 31));
}

int dvbt2_plane_words(int nc)
{
    // The stride is sized for 64800 bits whatever the codeword length: nc 16 gives 4050 rows, so
    // 127 words.
    return ((64800 + nc - 1) / nc + 31) / 32;
}

void bit_interleave_rows(uint32_t* planes, int plane_words, const uint8_t* bits, int nc, int rows, const int* twist,
                         const int* demux)
{
    for (int i = 0; i < nc; ++i) {
        const int t = twist ? twist[i] : 0;
        const int start = i * rows;
        uint32_t* plane = planes + static_cast<size_t>(demux ? demux[i] : i) * plane_words;
        // Plane bit j holds column bit j - t (mod rows): the write of column i starts at row t.
        uint32_t head = load_bits32(bits, start);
        // A twist of 32 has its own branch because shifting a 32-bit word by 32 is undefined. With
        // t 2 and 4050 rows, the word opens with column bits 4048 and 4049, then bit 0, and
        // plane[1] goes on from bit 30.
        if (t == 32)
            head = load_bits32(bits, start + rows - 32);
        else if (t > 0)
            head = (load_bits32(bits, start + rows - t) & ~(0xFFFFFFFFu >> t)) | (head >> t);
        plane[0] = head;
        if (rows > 32)
            bits_align_copy(plane + 1, bits, start + 32 - t, rows - 32);
    }
}

void bit_interleave_columns(uint32_t* planes, const uint8_t* codeword, int nc, int n_ldpc_bytes, const int* twist,
                            const int* demux)
{
    bit_interleave_rows(planes, dvbt2_plane_words(nc), codeword, nc, (8 * n_ldpc_bytes + nc - 1) / nc, twist, demux);
}

void planes_to_words(uint8_t* words, const uint32_t* planes, int plane_words, int nc, int rows, int bits_per_cell)
{
    const int per_row = nc / bits_per_cell;
    std::memset(words, 0, static_cast<size_t>(rows) * per_row);
    for (int e = 0; e < nc; ++e) {
        const uint32_t* plane = planes + static_cast<size_t>(e) * plane_words;
        // nc must be a multiple of bits_per_cell. With 8 bits per cell, plane 9 lands in cell 1 at
        // shift 6.
        const int cell = e / bits_per_cell, shift = bits_per_cell - 1 - e % bits_per_cell;
        uint8_t* out = words + cell;
        for (int w = 0; w * 32 < rows; ++w) {
            const uint32_t v = plane[w];
            const int end = rows - 32 * w < 32 ? rows - 32 * w : 32;
            for (int b = 0; b < end; ++b)
                out[(32 * w + b) * per_row] |= static_cast<uint8_t>(((v >> (31 - b)) & 1u) << shift);
        }
    }
}


void bit_deinterleave(int8_t* out, const int8_t* in, int columns, int n_ldpc_bytes, const int* twist,
                      const int* demux)
{
    const int rows = (8 * n_ldpc_bytes + columns - 1) / columns;
    for (int c = 0; c < columns; ++c) {
        const int t = twist ? twist[c] : 0;
        const int e = demux ? demux[c] : c;
        int8_t* o = out + static_cast<size_t>(c) * rows;
        // Code bit m sits at row (m + t) mod rows, so reading starts at the twist and wraps.
        int src = t % rows;
        for (int m = 0; m < rows; ++m) {
            o[m] = in[static_cast<size_t>(src) * columns + e];
            if (++src == rows)
                src = 0;
        }
    }
}
