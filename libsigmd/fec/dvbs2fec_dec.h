// LDPC and BCH decoder of the S2 code family (360-bit circulants).
//
// A layered decoder processes the 360 checks of one circulant row at once in SIMD
// lanes with 8-bit saturating arithmetic and the corrected-minimum check
// operation; iterations stop as soon as a check (by default the outer BCH code)
// accepts the hard decisions. Modes 1..3 run a reference decoder instead.
//
// Soft bits are int8 log-likelihood ratios, positive for bit 0, in the scale
// where one unit is 12/31 nat; channel values are clamped to -15..+15.
#pragma once

#include <cstdint>

#include "fec/ldpc_code.h"
#include "fec/ldpc_dec.h"

enum {
    DVBS2_FEC_SIMD = 0,            ///< layered SIMD decoder, BCH-checked
    DVBS2_FEC_REF_FLOODING = 1,    ///< reference flooding integer decoder
    DVBS2_FEC_REF_FLOAT = 2,       ///< reference float belief propagation
    DVBS2_FEC_REF_LAYERED = 3,     ///< reference layered integer decoder
};

struct dvbs2_fec_dec;

/// Called with the hard decisions packed most significant bit first (45 bytes per
/// 360-bit group): the K information bits, or all n bits in internal order when
/// the decoder was asked for the full word. last is nonzero on the final call.
/// Returns 0 to accept (decoding stops), a positive count of corrected bits on a
/// final success, or -1. The check may correct the bits in place.
using dvbs2_fec_check_fn = int (*)(void* user, uint8_t* bits, int K, int last);

/// Decoder for one code, or null for a mode outside 0..3, a record that fails
/// ldpc_code_check, a row of fewer than 2 or more than 86 circulants, or short
/// memory. The kernels are chosen once here from the processor features.
dvbs2_fec_dec* dvbs2_fec_decode_init(int mode, const ldpc_code* code);
void dvbs2_fec_decode_end(dvbs2_fec_dec* dec);

/// Decodes n soft bits. internal_order 0: K information values then the parity in
/// natural order; nonzero: the parity already group-major (parity bit q s + t at
/// position K + 360 t + s), as demodulators of parity-interleaved signals deliver
/// it. Codes with a second parity part always take internal order.
/// Mode 0: the check sees the decisions before iteration i for every i from
/// min(max_iterations - 1, max(0, h - 4)) on, h the fewest iterations among the
/// last 16 codewords, and once more after max_iterations iterations with last set;
/// returns the last check's value. out receives K/8 bytes: the information part as
/// the check left it, or the final hard decisions when the result is negative.
/// Modes 1..3: the reference decoder's result (0 all checks satisfied, -1
/// otherwise) and the first K hard decisions; no check runs.
int dvbs2_fec_decode_cb(dvbs2_fec_dec* dec, uint8_t* out, int* iterations, const int8_t* soft, int max_iterations,
                        int internal_order, dvbs2_fec_check_fn check, void* user, int full_word);

/// dvbs2_fec_decode_cb with bch_check_cb on the decoder itself, information part only.
int dvbs2_fec_decode(dvbs2_fec_dec* dec, uint8_t* out, int* iterations, const int8_t* soft, int max_iterations,
                     int internal_order);

/// The default check: BCH test of the K bits, correction on the last call (user is
/// the decoder). 0 valid, corrected bits on a final correction, else -1.
int bch_check_cb(void* user, uint8_t* bits, int K, int last);

/// Float soft bits in nats. Mode 2 hands them to the float decoder unchanged;
/// other modes quantise each to round(x * 31 / 12) within -127..+127 (NaN to 0)
/// and call dvbs2_fec_decode.
int dvbs2_fec_decode_float(dvbs2_fec_dec* dec, uint8_t* out, int* iterations, const float* soft,
                           int max_iterations, int internal_order);

/// Bits of the 8 n reference bits (most significant first) whose soft value
/// decides otherwise.
int count_llr_bit_errors(const uint8_t* reference, const int8_t* soft, int n);

/// Builds the parity-check matrix of a code (rows in the decoder's row order,
/// check r + q j as row 360 r + j; parity columns group-major when group_major is
/// set or the code has a second parity part, else natural) and stores its
/// reference decoder, layered over the 360-check rows, in *slot. 0, or -1 for an
/// invalid record or short memory.
int ldpc_ref_init(ldpc_ref_dec** slot, const ldpc_code* code, int group_major);
