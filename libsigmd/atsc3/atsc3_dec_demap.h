// Max-log soft demapping of the ATSC 3.0 PLP constellations. The constellation's own
// structure picks the search: points that are a product of two amplitude sets (QPSK,
// 1024QAM, 4096QAM) are searched per axis, points that repeat one quadrant by sign bits
// (16QAM to 256QAM) are searched in that quadrant; anything else over every point. Every
// form gives the distances of the search over every point, to the bit.
#pragma once

#include <cstdint>

#include "atsc3/atsc3_dec_l1.h"
#include "core/utils.h"

/// Demapper of one constellation (up to 12 bits per cell).
struct atsc3_demap {
    int32_t e, m;
    int32_t kind;  ///< 0 every point, 1 per axis, 2 one quadrant
    sigmd_cf32 points[4096];
    // Per axis: label bit (0 = first sent) of each axis bit, most significant first, and
    // the amplitude of each axis index.
    int32_t axis_bits[2];
    int32_t axis_j[2][6];
    float axis_val[2][64];
    // One quadrant: the label bits that flip the sign of re and of im, the points whose
    // sign bits are 0 with their labels.
    int32_t sign_j[2];
    int32_t nq;
    int32_t q_label[1024];
    alignas(32) float qx[1024];
    alignas(32) float qy[1024];
    int32_t vector;  ///< the quadrant search runs in the AVX2 kernel
};

typedef void (*atsc3_demap_quad_fn)(const atsc3_demap* d, float re, float im, float best[2][12]);

/// Builds the demapper of the e-bit constellation given by label (first sent bit most
/// significant); simd 0 keeps the portable kernels.
void atsc3_demap_init(atsc3_demap* d, const sigmd_cf32* points, int e, int simd);

/// Smallest squared distance to a point whose bit j is 0 (best[0][j]) and 1 (best[1][j]).
void atsc3_demap_best(const atsc3_demap* d, float re, float im, float best[2][12]);
/// The same over every point.
void atsc3_demap_best_exhaustive(const atsc3_demap* d, float re, float im, float best[2][12]);

/// Soft bits of n cells, e per cell in sent order: (best 1 - best 0) x w x scale,
/// rounded, within +-limit, 0 where undefined.
void atsc3_demap_cells(const atsc3_demap* d, const atsc3_soft_cell* cells, int n, float scale, int limit, int8_t* out);

#if defined(__x86_64__) || defined(__i386__)
void atsc3_demap_quad_avx2(const atsc3_demap* d, float re, float im, float best[2][12]);
#endif
