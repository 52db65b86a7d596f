// DVB-S demodulator: the PSK receiver core for QPSK, soft bits, and the DVB outer
// decoder with its Viterbi stage; searches code rate, puncturing phase and the
// 90-degree ambiguity until transport-stream sync is found.
#pragma once

#include <cstdint>

#include "demod/sigmd_dec.h"

struct dvbs_demod_params {
    sigmd_demod_params h;
    int32_t spectral_inversion;
    int32_t symbol_rate;
    int32_t code_rate;  ///< 0..4 = 1/2, 2/3, 3/4, 5/6, 7/8; -1 searches them all
    int32_t ffe_length;
    float ffe_step;  ///< 0: the core's default
    float ffe_leak;
};

struct dvbs_demod_info {
    int32_t locked;
    int64_t search_bytes;
    int64_t packets;
    int64_t rs_uncorrectable;
    int64_t rs_corrected_bytes;
    int64_t rs_corrected_bits;
    int64_t vit_bits;
    int64_t vit_bit_errors;
    int32_t code_rate;  ///< this and the following only while locked
    float mer_db;
    int32_t mer_valid;
    float freq_offset_hz;
    float rate_offset;
};

extern const sigmd_demod_class* const dvbs_demodulator;

void dvbs_demod_get_info(sigmd_demod_instance* s1, dvbs_demod_info* info);
int dvbs_demod_get_ffe_max_tap(sigmd_demod_instance* s1);
void dvbs_demod_get_debug_log(sigmd_demod_instance* s1, char* text, int size);

struct sigmd_cf32;

namespace sigmd_detail {

/// Two soft values a symbol for the outer decoder: round(6 v) within -6..6 (ties to
/// even, NaN 0), the imaginary part negated under inversion, then (a, b) -> (-b, a)
/// when rotated. The SSE2 variant gives the same values (the plain one without SSE2).
void dvbs_soft_values_plain(int8_t* p, const sigmd_cf32* z, int n, bool invert, bool rotate);
void dvbs_soft_values_sse2(int8_t* p, const sigmd_cf32* z, int n, bool invert, bool rotate);

} // namespace sigmd_detail
