// DVB-C2 receiver building blocks: the Reed-Muller decoders and header decoding of
// the preamble and FECFrame headers, and the soft demappers of the data cells.
#pragma once

#include <cstdint>

#include "dsp/fft.h"

/// Soft-decision Reed-Muller RM(r, m) decoder (m <= 5, r <= 2) of 2^m soft values
/// (positive for bit 0); the coefficient mask: bit 0 the all-ones word, bits 1..m the
/// first-order words, then the second-order pairs in lexicographic order.
uint32_t rm_decode_soft(int m, int r, const int8_t* soft);
/// Hard-decision twin of rm_decode_soft on bits 0/1 (not modified).
uint32_t rm_decode_hard(int m, int r, const uint8_t* bits);

/// 16-bit header from 32 QPSK cells (high_efficiency 0) or 16 16-QAM cells and their
/// weights: 0 with *header set, or -1 when the two branches do not agree enough.
int c2_header_decode(int* header, const sigmd_cf32* cells, const float* weights, int high_efficiency);

/// Soft bits (positive for 0; y0 of the real axis, y1 of the imaginary, ...) of count
/// unit-power square-QAM cells with their weights.
void demap_qam16(int8_t* soft, const sigmd_cf32* cells, const float* w, int count);
void demap_qam64(int8_t* soft, const sigmd_cf32* cells, const float* w, int count);
void demap_qam256(int8_t* soft, const sigmd_cf32* cells, const float* w, int count);
void demap_qam1024(int8_t* soft, const sigmd_cf32* cells, const float* w, int count);
void demap_qam4096(int8_t* soft, const sigmd_cf32* cells, const float* w, int count);
void demap_qam16k(int8_t* soft, const sigmd_cf32* cells, const float* w, int count);
void demap_qam64k(int8_t* soft, const sigmd_cf32* cells, const float* w, int count);
