// J.83 annex B demodulator (64- and 256-QAM cable; receive side; the class is
// qamb_demodulator, the block qamb_demod_params): the parameter block, the
// information record and its query.
//
// The QAM receiver core (qam_rx.h), trellis decoding per axis, differential decoding,
// FEC frame sync, derandomising, de-interleaving with the control word the trailers
// carry, RS(128,122) and MPEG framing by the parity checksum: complex samples to
// 188-byte transport packets on output 0.
//
// Defaults: 64-QAM at 5056941 symbol/s, complex float samples at 6742588 Hz (the
// modulator's default rate), one thread. The codes are qamb_codes.h's.
#pragma once

#include <cstdint>

#include "demod/sigmd_dec.h"
#include "dsp/fft.h"
#include "j83b/qamb_codes.h"

/// The class's parameter block.
struct qamb_demod_params {
    sigmd_demod_params h;  ///< complex formats only (CS16, CF32); sample_rate symbol_rate .. 200 x symbol_rate
    int32_t qam_type;      ///< qamb_qam, 0 64-QAM, 1 256-QAM
    int32_t symbol_rate;   ///< symbols per second, 1..
    int32_t spectral_inversion;  ///< flag (non-zero): the signal is inverted
    int32_t interleave_level1;   ///< flag, 64-QAM: de-interleave with I = 128, J = 1 whatever the control word
};

/// Zeroed, then filled; everything after fec_sync only while fec_sync is 1. Counters
/// grow from open on.
struct qamb_demod_info {
    int32_t fec_sync;         ///< 1 while the FEC frame trailers are found, else 0
    float mer_db;             ///< dB, MER of the equalised symbols
    int32_t mer_valid;        ///< 1 when mer_db holds a measurement
    float freq_offset_hz;     ///< Hz, carrier offset the core tracks
    float rate_offset;        ///< relative symbol-rate offset
    int32_t interleave_mode;  ///< qamb_interleave_mode in use (from the trailers)
    int64_t rs_blocks;        ///< RS blocks decoded
    int64_t rs_uncorrectable; ///< RS blocks that could not be corrected
    int64_t rs_corrected_bits;     ///< bits the RS decoder corrected
    int64_t rs_corrected_symbols;  ///< 7-bit symbols the RS decoder corrected
    int32_t mpeg_sync;        ///< 1 while the packet checksums frame the stream, else 0
    int64_t packets;          ///< packets delivered
    int64_t checksum_errors;  ///< packets whose parity checksum failed
};

extern const sigmd_demod_class* const qamb_demodulator;

void qamb_demod_get_info(sigmd_demod_instance* s, qamb_demod_info* info);

/// The QAM core's sink: equalised symbols at unit mean energy; 1 asks the core to
/// acquire again (no FEC sync after 50 realignments).
int qamb_symbol_sink(void* instance, const sigmd_cf32* symbols, int n);
