// DVB-C (cable QAM of the A and C annexes) demodulator: the QAM receiver core, the
// differential demapping and the DVB outer decoder in byte mode.
#pragma once

#include <cstdint>

#include "demod/sigmd_dec.h"

struct dvbc_demod_params {
    sigmd_demod_params h;
    int32_t symbol_rate;
    float roll_off;
    int32_t constellation;  ///< 0 16-QAM, 1 32, 2 64, 3 128, 4 256-QAM
    int32_t spectral_inversion;
};

struct dvbc_demod_info {
    int32_t locked;
    int64_t search_bytes;
    int64_t packets;
    int64_t rs_uncorrectable;
    int64_t rs_corrected_bytes;
    int64_t rs_corrected_bits;
    float mer_db;  ///< this and the following only while locked
    int32_t mer_valid;
    float freq_offset_hz;
    float rate_offset;
};

extern const sigmd_demod_class* const dvbc_demodulator;

void dvbc_demod_get_info(sigmd_demod_instance* s, dvbc_demod_info* info);
