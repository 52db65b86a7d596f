// DVB-T demodulator (receive side; the class is dvbt_demodulator, the block
// dvbt_demod_params): the parameter block, the information record and its query.
//
// Complex baseband or IF samples of a 2K, 4K or 8K DVB-T channel (native or in-depth
// interleaver) to 188-byte transport packets on output 0, with lock state,
// transmission parameters from the TPS, MER and error counters. The mode, guard
// interval and transmission parameters are found in the signal; a hierarchical signal
// is decoded with the high-priority code rate over all bits (one output only). The
// codes are dvbt_codes.h's.
//
// Defaults: 8 MHz, complex float samples at 64/7 MHz, MER measured, one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "demod/sigmd_dec.h"
#include "dvbt/dvbt_codes.h"
#include "fec/dvb_outer_dec.h"

/// The class's parameter block (44 bytes in the 32-bit build).
struct dvbt_demod_params {
    sigmd_demod_params h;    ///< any SIGMD_SAMPLE_ format
    int32_t bandwidth;       ///< channel bandwidth in MHz, 1..1879 (5..8 in use); the working rate is bandwidth x 8/7 MHz
    int32_t reference_mode;  ///< must be 0 (a test mode without input)
};
static_assert(sizeof(void*) != 4 || sizeof(dvbt_demod_params) == 44);

/// Little-endian, fixed byte offsets in both builds. Flags are 0 or 1. The record is
/// zeroed, then filled by state: the mode with detected, the TPS fields, tps_bits and
/// the cell identifier with tps_locked; MER, offsets and counters always.
struct dvbt_demod_info {
    int32_t detected;       ///< flag: FFT mode and guard interval found
    int32_t freq_locked;    ///< flag: integer-carrier frequency offset found
    int32_t tps_locked;     ///< flag: a TPS word passed its checks since the last restart (the lock)
    int32_t fft_mode;       ///< dvbt_tx_mode, 0..2 = 2K, 4K, 8K
    int32_t guard_interval; ///< dvbt_guard_interval, 0..3 = 1/32 .. 1/4
    int32_t hierarchy;      ///< dvbt_hierarchy, 0..3 (TPS s28-s29)
    int32_t constellation;  ///< dvbt_constellation, 0..2 (TPS s25-s26)
    int32_t code_rate_hp;   ///< dvbt_code_rate, 0..4 (TPS s30-s32)
    int32_t code_rate_lp;   ///< dvbt_code_rate, 0..4 with a hierarchy, else 0
    int32_t interleaver_in_depth;  ///< flag: in-depth inner interleaver (TPS s27)
    uint8_t tps_bits[2][68];  ///< s0..s67 (one bit a byte) of the last word with s1 = 0, then with s1 = 1
    uint16_t cell_id;         ///< cell identifier: high byte from frames 1 and 3, low byte from 2 and 4
    uint8_t zero[2];
    int32_t cell_id_valid;    ///< flag: both halves of cell_id received
    float mer_pilots;         ///< dB, MER of the continual pilots
    int32_t mer_pilots_valid; ///< flag: mer_pilots holds a measurement
    float mer_data;           ///< dB, MER of the equalised data cells over the last 100 symbols (200: no error)
    int32_t mer_data_valid;   ///< flag: a first averaging period is over (only with h.mer_enable)
    float freq_offset;  ///< Hz, carrier frequency offset
    float rate_offset;  ///< relative sampling-rate offset applied to the input, -1e-4 .. 1e-4
    viterbi_stats viterbi;  ///< inner decoder's bit counts; zero until the outer decoder runs
    dvb_outer_stats ts;     ///< packet sync and RS counters; zero until the outer decoder runs
    uint8_t reserved[60];   ///< zero
};
static_assert(sizeof(dvbt_demod_info) == 328);
static_assert(offsetof(dvbt_demod_info, tps_bits) == 40 && offsetof(dvbt_demod_info, cell_id) == 176);
static_assert(offsetof(dvbt_demod_info, cell_id_valid) == 180 && offsetof(dvbt_demod_info, mer_pilots) == 184);
static_assert(offsetof(dvbt_demod_info, freq_offset) == 200 && offsetof(dvbt_demod_info, viterbi) == 208);
static_assert(offsetof(dvbt_demod_info, ts) == 224 && offsetof(dvbt_demod_info, reserved) == 268);

extern const sigmd_demod_class* const dvbt_demodulator;

/// Zeroes the record and fills what the demodulator knows.
void dvbt_demod_get_info(sigmd_demod_instance* s1, dvbt_demod_info* info);
