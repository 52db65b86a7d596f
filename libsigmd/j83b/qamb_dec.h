// J.83 annex B (64- and 256-QAM) demodulator: the QAM receiver core, trellis
// decoding per axis, differential decoding, FEC frame sync, derandomising,
// de-interleaving, RS(128,122) and MPEG framing by the parity checksum.
#pragma once

#include <cstdint>

#include "demod/sigmd_dec.h"
#include "dsp/fft.h"

struct qamb_demod_params {
    sigmd_demod_params h;
    int32_t qam_type;  ///< 0 64-QAM, 1 256-QAM
    int32_t symbol_rate;
    int32_t spectral_inversion;
    int32_t interleave_level1;  ///< 64-QAM: I = 128, J = 1 whatever the control word
};

struct qamb_demod_info {
    int32_t fec_sync;
    float mer_db;  ///< this and everything below only with fec_sync
    int32_t mer_valid;
    float freq_offset_hz;
    float rate_offset;
    int32_t interleave_mode;
    int64_t rs_blocks;
    int64_t rs_uncorrectable;
    int64_t rs_corrected_bits;
    int64_t rs_corrected_symbols;
    int32_t mpeg_sync;
    int64_t packets;
    int64_t checksum_errors;
};

extern const sigmd_demod_class* const qamb_demodulator;

void qamb_demod_get_info(sigmd_demod_instance* s, qamb_demod_info* info);

/// The QAM core's sink: equalised symbols at unit mean energy; 1 asks the core to
/// acquire again (no FEC sync after 50 realignments).
int qamb_symbol_sink(void* instance, const sigmd_cf32* symbols, int n);
