// Bit interleaving of the T2 family: column-twist interleaving of an LDPC codeword
// into bit planes (one plane per cell-word bit, through a demultiplexer) and planes
// back to cell words.
#pragma once

#include <cstdint>

/// Copies nbits bits from bit src_bit of src into words (first bit in the top bit of
/// dst[0]), zero-filling to the word boundary.
void bits_align_copy(uint32_t* dst, const uint8_t* src, int src_bit, int nbits);
/// Column-twist interleaving and demultiplexing of a codeword into nc bit planes of
/// plane_words words each.
void bit_interleave_columns(uint32_t* planes, const uint8_t* codeword, int nc, int n_ldpc_bytes, const int* twist,
                            const int* demux);
void bit_interleave_rows(uint32_t* planes, int plane_words, const uint8_t* bits, int nc, int rows, const int* twist,
                         const int* demux);
/// Cell words of rows rows of nc planes: cells per row = nc / bits_per_cell.
void planes_to_words(uint8_t* words, const uint32_t* planes, int plane_words, int nc, int rows, int bits_per_cell);
int dvbt2_plane_words(int nc);
/// Inverse of bit_interleave_columns on soft values: in holds rows of columns cell-word
/// values, out the codeword's columns x rows values in code order.
void bit_deinterleave(int8_t* out, const int8_t* in, int columns, int n_ldpc_bytes, const int* twist,
                      const int* demux);
