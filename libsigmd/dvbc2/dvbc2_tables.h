// DVB-C2 tables both ends use: the Reed-Muller (32,16) generator of the FECFrame and
// L1 headers and the bit interleaver of the data PLPs.
#pragma once

#include <cstdint>

/// Generator rows, first header bit first.
extern const uint32_t dvbc2_rm_generator[16];
/// The scrambling word XORed into the second copy of a header codeword.
constexpr uint32_t DVBC2_HEADER_XOR = 0x1D8D3BF3u;

/// Bit interleaver of a PLP (modulation 1..7, fec_type 0 16200 / 1 64800, code rate
/// 1..5): bit planes (columns), column twist and demultiplexer (column i to cell-word
/// bit demux[i]); twist and demux are null for the identity (16384-, 65536-QAM).
/// 0, or -1 for codes out of range.
int dvbc2_bit_tables(int* planes, const int** twist, const int** demux, int modulation, int fec_type, int code_rate);
