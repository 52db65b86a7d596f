// DVB-S demodulator (receive side; the class is dvbs_demodulator, the block
// dvbs_demod_params): the parameter block, the information record and the queries.
//
// The PSK receiver core (psk_rx.h) for QPSK, soft bits, and the DVB outer decoder with
// its Viterbi stage: complex samples to 188-byte transport packets on output 0. It
// searches the code rate (unless given), the puncturing phase and the 90-degree
// ambiguity until transport-stream sync is found. Needs a processor with AVX2.
//
// Defaults: 27.5 Msymbol/s, code rate searched, 32 equaliser taps, complex float
// samples at 36666668 Hz (4/3 of the symbol rate), one thread.
#pragma once

#include <cstdint>

#include "demod/sigmd_dec.h"
#include "dvbs/dvbs_codes.h"

/// The class's parameter block.
struct dvbs_demod_params {
    sigmd_demod_params h;  ///< complex formats only (CS16, CF32); sample_rate symbol_rate .. 250 x symbol_rate
    int32_t spectral_inversion;  ///< flag (non-zero): the signal is inverted
    int32_t symbol_rate;   ///< symbols per second, 1..
    int32_t code_rate;     ///< dvbs_code_rate, 0..4 = 1/2 .. 7/8; -1 searches them all
    int32_t ffe_length;    ///< equaliser taps asked for; 16..64 in steps of 16 are used (default 32)
    float ffe_step;        ///< LMS step of the tracking equaliser, 0 or more; 0: the core's default
    float ffe_leak;        ///< leakage of the tracking equaliser, 0 or more (default 0.1)
};

/// Zeroed, then filled; the counters grow from open on.
struct dvbs_demod_info {
    int32_t locked;              ///< 1 while the outer decoder's packet sync holds, else 0
    int64_t search_bytes;        ///< bytes the packet synchroniser examined
    int64_t packets;             ///< packets decoded
    int64_t rs_uncorrectable;    ///< packets the RS decoder could not correct
    int64_t rs_corrected_bytes;  ///< bytes the RS decoder corrected
    int64_t rs_corrected_bits;   ///< bits the RS decoder corrected
    int64_t vit_bits;            ///< code bits compared after Viterbi decoding
    int64_t vit_bit_errors;      ///< of those, the bits found in error
    int32_t code_rate;           ///< dvbs_code_rate in use, 0..4; this and the following only while locked
    float mer_db;                ///< dB, MER of the equalised symbols
    int32_t mer_valid;           ///< 1 when mer_db holds a measurement
    float freq_offset_hz;        ///< Hz, carrier offset the core tracks
    float rate_offset;           ///< relative symbol-rate offset
};

extern const sigmd_demod_class* const dvbs_demodulator;

void dvbs_demod_get_info(sigmd_demod_instance* s1, dvbs_demod_info* info);
/// Index of the strongest equaliser tap (0 when all are 0).
int dvbs_demod_get_ffe_max_tap(sigmd_demod_instance* s1);
/// The core's loop states as one line of text, cut to size bytes (terminator included).
void dvbs_demod_get_debug_log(sigmd_demod_instance* s1, char* text, int size);

struct sigmd_cf32;

namespace sigmd_detail {

/// Two soft values a symbol for the outer decoder: round(6 v) within -6..6 (ties to
/// even, NaN 0), the imaginary part negated under inversion, then (a, b) -> (-b, a)
/// when rotated. The SSE2 variant gives the same values (the plain one without SSE2).
void dvbs_soft_values_plain(int8_t* p, const sigmd_cf32* z, int n, bool invert, bool rotate);
void dvbs_soft_values_sse2(int8_t* p, const sigmd_cf32* z, int n, bool invert, bool rotate);

} // namespace sigmd_detail
