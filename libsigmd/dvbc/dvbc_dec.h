// DVB-C demodulator (cable QAM of the J.83 A and C annexes; receive side; the class is
// dvbc_demodulator, the block dvbc_demod_params): the parameter block, the
// information record and its query.
//
// The QAM receiver core (qam_rx.h), the differential demapping and the DVB outer
// decoder in byte mode: complex samples to 188-byte transport packets on output 0.
// The constellation, symbol rate and inversion are given, not searched.
//
// Defaults: 64-QAM at 6.89 Msymbol/s, roll-off 0.15, complex float samples at
// 9186667 Hz (the DVB-C modulator's default rate), one thread.
#pragma once

#include <cstdint>

#include "demod/sigmd_dec.h"
#include "dvbc/dvbc_codes.h"

/// The class's parameter block.
struct dvbc_demod_params {
    sigmd_demod_params h;  ///< complex formats only (CS16, CF32); sample_rate symbol_rate .. 200 x symbol_rate
    int32_t symbol_rate;   ///< symbols per second, 1..
    float roll_off;        ///< of the transmitter's shaping, 0..1
    int32_t constellation; ///< dvbc_constellation, 0..4 = 16-, 32-, 64-, 128-, 256-QAM
    int32_t spectral_inversion;  ///< flag (non-zero): the signal is inverted
};

/// Zeroed, then filled; the counters grow from open on.
struct dvbc_demod_info {
    int32_t locked;              ///< 1 while the outer decoder's packet sync holds, else 0
    int64_t search_bytes;        ///< bytes the packet synchroniser examined
    int64_t packets;             ///< packets decoded
    int64_t rs_uncorrectable;    ///< packets the RS decoder could not correct
    int64_t rs_corrected_bytes;  ///< bytes the RS decoder corrected
    int64_t rs_corrected_bits;   ///< bits the RS decoder corrected
    float mer_db;                ///< dB; this and the following only while locked
    int32_t mer_valid;           ///< 1 when mer_db holds a measurement
    float freq_offset_hz;        ///< Hz, carrier offset the core tracks
    float rate_offset;           ///< relative symbol-rate offset
};

extern const sigmd_demod_class* const dvbc_demodulator;

void dvbc_demod_get_info(sigmd_demod_instance* s, dvbc_demod_info* info);
