// DVB-T modulator: one transport stream (two in hierarchical mode) to the complex
// baseband samples of a DVB-T signal in the 2K, 4K or 8K mode, native or in-depth
// symbol interleaving, with TPS, optional cell identifier and DVB-H signalling, and
// single-frequency-network operation driven by megaframe initialisation packets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/fft.h"
#include "mod/sigmd_mod.h"

struct dvbt_mod_params {
    sigmd_mod_header h;
    int32_t tx_mode;          ///< 0 2K, 1 4K, 2 8K
    int32_t constellation;    ///< 0 QPSK, 1 16-QAM, 2 64-QAM
    int32_t hierarchy;        ///< 0 none, 1..3 alpha 1, 2, 4
    int32_t code_rate_hp;     ///< 0..4 = 1/2, 2/3, 3/4, 5/6, 7/8
    int32_t code_rate_lp;     ///< hierarchical mode only
    int32_t guard_interval;   ///< 0..3 = 1/32, 1/16, 1/8, 1/4
    int32_t indepth_interleaver;
    int32_t cell_id_enabled;
    int32_t cell_id;          ///< low 16 bits
    int32_t dvbh_signalling;  ///< with cell_id_enabled
    int32_t dvbh_bits_hp;     ///< bit 1 time slicing, bit 0 MPE-FEC
    int32_t dvbh_bits_lp;
    int32_t spectral_inversion;
    int32_t zero_prefill;     ///< the byte interleaver's delay lines start zeroed
    int32_t bandwidth;        ///< MHz, 5..8
    int32_t sfn_sync;         ///< single-frequency network (not with a hierarchy)
};
static_assert(sizeof(void*) != 4 || sizeof(dvbt_mod_params) == 136);
static_assert(sizeof(void*) != 4 || offsetof(dvbt_mod_params, tx_mode) == 72);

/// Counters of the single-frequency-network synchronisation.
struct dvbt_mod_info {
    uint64_t sfn_time_corrections;
    uint64_t mip_pointer_errors;
    uint64_t mip_param_errors;
};

extern const sigmd_mod_class dvbt_modulator;

/// 0, or -1 when the handle's class is not dvbt_modulator.
int dvbt_mod_get_info(const sigmd_mod_handle* handle, dvbt_mod_info* out);
