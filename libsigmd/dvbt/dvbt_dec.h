// DVB-T demodulator: complex baseband or IF samples of a 2K, 4K or 8K DVB-T channel
// (native or in-depth interleaver) to 188-byte transport packets, with lock state,
// transmission parameters from the TPS, MER and error counters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "demod/sigmd_dec.h"
#include "fec/dvb_outer_dec.h"

struct dvbt_demod_params {
    sigmd_demod_params h;
    int32_t bandwidth;       ///< MHz; the working rate is bandwidth x 8/7 MHz
    int32_t reference_mode;  ///< must be 0
};
static_assert(sizeof(void*) != 4 || sizeof(dvbt_demod_params) == 44);

/// Little-endian, fixed byte offsets in both builds.
struct dvbt_demod_info {
    int32_t detected;       ///< mode and guard interval found
    int32_t freq_locked;    ///< integer-carrier offset found
    int32_t tps_locked;     ///< a TPS word passed its checks since the last restart
    int32_t fft_mode;       ///< 0 2K, 1 4K, 2 8K
    int32_t guard_interval; ///< 0..3 = 1/32 .. 1/4
    int32_t hierarchy;
    int32_t constellation;
    int32_t code_rate_hp;
    int32_t code_rate_lp;
    int32_t interleaver_in_depth;
    uint8_t tps_bits[2][68];  ///< s0..s67 of the last word with s1 = 0, then with s1 = 1
    uint16_t cell_id;
    uint8_t zero[2];
    int32_t cell_id_valid;
    float mer_pilots;
    int32_t mer_pilots_valid;
    float mer_data;
    int32_t mer_data_valid;
    float freq_offset;  ///< Hz
    float rate_offset;  ///< relative
    viterbi_stats viterbi;
    dvb_outer_stats ts;
    uint8_t reserved[60];
};
static_assert(sizeof(dvbt_demod_info) == 328);
static_assert(offsetof(dvbt_demod_info, tps_bits) == 40 && offsetof(dvbt_demod_info, cell_id) == 176);
static_assert(offsetof(dvbt_demod_info, cell_id_valid) == 180 && offsetof(dvbt_demod_info, mer_pilots) == 184);
static_assert(offsetof(dvbt_demod_info, freq_offset) == 200 && offsetof(dvbt_demod_info, viterbi) == 208);
static_assert(offsetof(dvbt_demod_info, ts) == 224 && offsetof(dvbt_demod_info, reserved) == 268);

extern const sigmd_demod_class* const dvbt_demodulator;

/// Zeroes the record and fills what the demodulator knows.
void dvbt_demod_get_info(sigmd_demod_instance* s1, dvbt_demod_info* info);
