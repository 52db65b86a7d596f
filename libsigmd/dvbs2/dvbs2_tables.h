// DVB-S2 and DVB-S2X tables: the MODCOD table with its frame lengths, the
// constellations and the physical-layer scrambling sequence.
//
// A MODCOD number (0..132) names a frame type everywhere: 0 dummy frame; 2..57 DVB-S2
// (MODCOD x 2 + short-frame flag); 58..116 DVB-S2X; 117..128 VL-SNR frames; 129 the
// VL-SNR dummy frame.
#pragma once

#include <cstdint>

#include "dsp/fft.h"

enum {
    DVBS2_TYPE_INVALID = -1,
    DVBS2_TYPE_QPSK = 0,
    DVBS2_TYPE_8 = 1,  // 8PSK or 8APSK
    DVBS2_TYPE_16APSK = 2,
    DVBS2_TYPE_32APSK = 3,
    DVBS2_TYPE_64APSK = 4,
    DVBS2_TYPE_128APSK = 5,
    DVBS2_TYPE_256APSK = 6,
    DVBS2_TYPE_BPSK = 7,    // pi/2-BPSK
    DVBS2_TYPE_BPSK_S = 8,  // pi/2-BPSK with spreading factor 2
};

struct dvbs2_modcod_row {
    int8_t type;
    uint8_t code;     ///< index of the S2-family code list
    uint8_t variant;  ///< ring radii within the type
    uint8_t column_order[8];  ///< bit-interleaver column read order
    uint16_t shortening;      ///< leading codeword bits fixed to zero and not sent
    uint16_t puncturing_period;
    uint16_t punctured_bits;  ///< 0: no puncturing
};

extern const dvbs2_modcod_row (&dvbs2_modcod_table)[133];

/// BBFRAME bits (K_bch less the shortening; 0 for the dummy frames); the PL frame
/// length in symbols goes to length when it is not null. Invalid rows are not refused.
int dvbs2_modcod_info(int* length, int number, int pilots, int extended_header);
/// dvbs2_modcod_info in bytes.
int dvbs2_modcod_bbframe_bytes(int* length, int number, int pilots, int extended_header);

/// Offsets of the types in the S2X table, in points, and its size.
enum { DVBS2X_CONSTELLATION_POINTS = 2412 };
/// The 280-point DVB-S2 table (rotation groups of four) and its 56-byte label map;
/// norm 1 puts the 16APSK and 32APSK outer rings at radius 1, 0 gives unit mean power.
/// A null table builds the label map only.
void dvbs2_build_constellations(uint8_t label_map[56], sigmd_cf32* table, int norm);
/// The 2412-point DVB-S2/S2X table in label order and the start of each type.
void dvbs2x_build_constellations(sigmd_cf32* table, int offsets[7], int norm);
/// Ring-radius variants of each type in that table.
inline constexpr int dvbs2x_type_variants[7] = {1, 3, 15, 11, 4, 2, 5};
/// dvbs2_build_constellations without the label map.
void dvbs2_get_constellations(sigmd_cf32* table, int norm);

/// n points of radius r from angle step 2 pi / n (half a step for n = 4 and 12),
/// point k written at entry labels[k].
void dvbs2_build_ring(sigmd_cf32* table, int n, float r, const uint8_t* labels);
/// A ring of n points in rotation groups from entry base; records the entry of each
/// label in map when map is not null.
void dvbs2_build_ring_grouped(sigmd_cf32* table, int base, int n, float r, const uint8_t* labels, uint8_t* map);
/// A ring constellation of `bits` bits at unit mean power; outer_radii relative to
/// the innermost ring.
void dvbs2x_build_apsk(sigmd_cf32* table, int bits, int rings, const double* angle, const uint8_t* ring_index,
                       const float* outer_radii, int q0, int q1);

/// The PL header's start of frame, 26 bits from bit 25, and the scrambling sequence of
/// its PLS code, 64 bits from bit 63.
constexpr uint32_t DVBS2_PL_SOF = 0x18D2E82;
constexpr uint64_t DVBS2_PLS_SCRAMBLING = 0x719D83C953422DFAull;
/// Generator rows of the PLS code's (32, 7) code, first code bit at bit 31.
inline constexpr uint32_t dvbs2_pls_rows[7] = {0x90AC2DDD, 0x55555555, 0x33333333, 0x0F0F0F0F,
                                               0x00FF00FF, 0x0000FFFF, 0xFFFFFFFF};
/// The code word of bits 7..1 of a PLS code (bit 7 on the first row).
constexpr uint32_t dvbs2_pls_word(int pls)
{
    uint32_t word = 0;
    for (int j = 0; j < 7; ++j)
        if ((pls >> (7 - j)) & 1)
            word ^= dvbs2_pls_rows[j];
    return word;
}

/// R_n(i) for i < length, one byte (0..3) per symbol, of scrambling code n.
void dvbs2_pl_scrambling_init(uint8_t* out, int length, int n);
/// x^a modulo the 18-bit polynomial p over GF(2).
uint32_t gf2_poly_pow_mod(uint32_t a, uint32_t p);
