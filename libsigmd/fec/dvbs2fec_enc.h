// S2-family FEC encoder: outer BCH code and LDPC code of one FEC frame, written
// in place behind the information bits.
//
// Codeword layout (bits, most significant first in bytes): K_bch information
// bits, the BCH parity (K_ldpc - K_bch bits), the LDPC parity (N - K_ldpc bits).
#pragma once

#include <cstdint>

#include "fec/ldpc_code.h"

constexpr int S2_BCH_CODE_COUNT = 5;

/// One outer BCH code: GF(2^m) on the field polynomial prim_poly (x^m term
/// included), t errors, its parity size and generator (bit l of word l / 32 is the
/// coefficient of x^l, the x^parity_bits term included).
struct s2_bch_code {
    int32_t m;
    uint32_t prim_poly;
    int32_t t;
    int32_t parity_bits;
    uint32_t generator[7];
};

/// Indexed by ldpc_code::bch_code: 0 GF(2^14) t 12, 1 GF(2^16) t 8,
/// 2 GF(2^16) t 10, 3 GF(2^16) t 12, 4 GF(2^15) t 12. The medium frames' field
/// (index 4) is not the decoder's default one of its degree: give prim_poly to
/// bch_dec_init.
extern const s2_bch_code s2_bch_codes[S2_BCH_CODE_COUNT];

struct dvbs2_fec_enc;

/// Encoder, or null when memory is short. With bch_enabled 0 the caller supplies
/// all K_ldpc information bits (codes whose outer code is applied elsewhere).
/// second_part marks an encoder meant for codes with a second parity part; every
/// encoder holds room for both forms.
dvbs2_fec_enc* dvbs2_fec_encode_init(int bch_enabled, int second_part);

/// dvbs2_fec_encode_init(1, 0).
dvbs2_fec_enc* dvbs2_fec_encode_init_default(void);

/// Writes N / 8 and K_ldpc / 8 (each pointer may be null) and returns K_bch;
/// -1 (nothing written) for a record with an unknown BCH code or no room for it.
int dvbs2_fec_get_sizes(int* n_bytes, int* k_bytes, const ldpc_code* code);

/// Encodes one frame in place: frame holds K_bch information bits (K_ldpc without
/// BCH) and room for N bits. With interleave set the LDPC parity is written
/// group-major (output parity bit 360 t + s is code parity bit q s + t), the order
/// sent after parity interleaving; codes with a second parity part are always
/// written so. The record must pass ldpc_code_check (a broken record stops the
/// process: it is the library's own constant).
void dvbs2_fec_encode(dvbs2_fec_enc* enc, uint8_t* frame, const ldpc_code* code, int interleave);

/// Natural-order parity (360 q bits) to group-major order; out and parity must
/// not overlap.
void ldpc_parity_interleave(uint8_t* out, const uint8_t* parity, int q);

void dvbs2_fec_encode_end(dvbs2_fec_enc* enc);

/// Running XOR of a byte's bits from the most significant on: bit i of entry v is
/// the XOR of bits 7..i of v. Valid once ldpc_acc_table_once has returned; an
/// accumulator that works byte by byte inverts the entry when the last bit of the
/// byte before is 1.
extern uint8_t ldpc_acc_table[256];
/// Builds ldpc_acc_table, once per process; safe to call from any thread.
void ldpc_acc_table_once();
