// Systematic Reed-Solomon codes over GF(2^8) and GF(2^7): table-driven encoding
// and errors-and-erasures decoding of RS(2^m - 1, k) and its shortened forms.
//
// Symbols are bytes (only the low 7 bits for m = 7). Parity symbols come in order
// of decreasing degree: the first parity byte is the one transmitted first.
#pragma once

#include <cstdint>

struct rs_codec;

/// Codec of symbol size m (8 or 7), k information symbols of the full-length
/// code, primitive field polynomial with its x^m term (0x11D, 0x89, ...), and
/// generator roots alpha^(first + i * step), i = 0 .. 2^m - 2 - k.
/// Null for another symbol size, k outside 1 .. 2^m - 2, a field polynomial
/// that is not primitive of degree m, or when memory is short.
rs_codec* rs_init(int m, int k, uint32_t field_poly, int first, int step);

/// The 2^m - 1 - k parity symbols of `length` data symbols (length <= k; fewer is
/// the code shortened by leading zero symbols).
void rs_encode(const rs_codec* codec, uint8_t* parity, const uint8_t* data, int length);

/// Decodes the n-symbol block in place: n - nroots data symbols, then the parity.
/// Erasure positions index the block (0 .. n - 1). Returns the number of
/// corrected symbols (erasures included), 0 for a clean block, or -1 when the
/// block cannot be corrected or the call is malformed (n outside nroots .. 2^m - 1,
/// erasure count outside 0 .. nroots, a position out of range or repeated, a
/// symbol above 127 for m = 7); the block is then left unchanged. When the result
/// is positive and corrected_bits is not null it gets the number of flipped bits.
/// Decoding needs a root step of 1; the library creates no other.
int rs_decode(const rs_codec* codec, int* corrected_bits, uint8_t* data, int n, int erasure_count,
              const int* erasure_positions);

/// Writes to `out` the n-symbol block `in` with its nparity symbols at
/// `positions` replaced by the values that make the block a codeword (parity at
/// arbitrary places, as the ATSC-M/H frames need). in and out may be the same.
/// Returns 0, or -1 when n is outside nroots .. 2^m - 1, nparity is not the
/// codec's parity count, or a position is out of range or repeated.
int rs_encode_at_positions(const rs_codec* codec, uint8_t* out, const uint8_t* in, int n, int nparity,
                           const int* positions);

/// Number of parity symbols, 2^m - 1 - k.
int rs_get_nroots(const rs_codec* codec);

/// Field tables of the codec: the antilog table holds alpha^i for
/// i = 0 .. 2(2^m - 1) (so a sum of two logs needs no reduction); the log table
/// has 2^m entries, the log of 0 being the marker 2^m - 1.
const uint8_t* rs_get_antilog_table(const rs_codec* codec);
const uint8_t* rs_get_log_table(const rs_codec* codec);

void rs_end(rs_codec* codec);
