// DVB-T modulator (transmit side; the class is dvbt_modulator, the block
// dvbt_mod_params): the parameter block, the SFN counters and the class.
//
// One transport stream (two in hierarchical mode: stream 0 high priority, stream 1 low
// priority) to the complex baseband samples of a DVB-T signal in the 2K, 4K or 8K mode,
// native or in-depth symbol interleaving, with TPS, optional cell identifier and DVB-H
// signalling, and single-frequency-network operation driven by megaframe
// initialisation packets.
//
// Defaults: 8 MHz, 8K, 64-QAM, rate 7/8, guard interval 1/32, no hierarchy; 188-byte
// packets in, complex int16 out at RMS level 5000. Output: one write_cb call per OFDM
// symbol (N + G samples) at bandwidth x 8/7 MHz; the codes are dvbt_codes.h's.
// In hierarchical mode feed both streams in the ratio of their rates: a stream that is
// a whole interleaving period ahead of the other takes nothing (write returns less).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/fft.h"
#include "dvbt/dvbt_codes.h"
#include "mod/sigmd_mod.h"

/// The class's parameter block (136 bytes in the 32-bit build). Flags count as set
/// when non-zero.
struct dvbt_mod_params {
    sigmd_mod_header h;       ///< input 8 or 9 (188- or 204-byte packets), output 1 or 2
    int32_t tx_mode;          ///< dvbt_tx_mode, 0..2 = 2K, 4K, 8K
    int32_t constellation;    ///< dvbt_constellation, 0..2 = QPSK, 16-QAM, 64-QAM; not QPSK with a hierarchy
    int32_t hierarchy;        ///< dvbt_hierarchy, 0 none, 1..3 alpha 1, 2, 4; not with sfn_sync
    int32_t code_rate_hp;     ///< dvbt_code_rate, 0..4 = 1/2, 2/3, 3/4, 5/6, 7/8: of stream 0
    int32_t code_rate_lp;     ///< dvbt_code_rate of stream 1, read in hierarchical mode only
    int32_t guard_interval;   ///< dvbt_guard_interval, 0..3 = 1/32, 1/16, 1/8, 1/4
    int32_t indepth_interleaver;  ///< flag: in-depth symbol interleaver (changes 2K and 4K)
    int32_t cell_id_enabled;  ///< flag: the TPS carries cell_id (and the DVB-H bits with dvbh_signalling)
    int32_t cell_id;          ///< cell identifier, low 16 bits sent; with cell_id_enabled
    int32_t dvbh_signalling;  ///< flag, with cell_id_enabled: TPS length 33 and the DVB-H bits
    int32_t dvbh_bits_hp;     ///< dvbt_dvbh_bits of stream 0, 0..3; with dvbh_signalling
    int32_t dvbh_bits_lp;     ///< dvbt_dvbh_bits of stream 1, 0..3; with dvbh_signalling
    int32_t spectral_inversion;  ///< flag: the output is the complex conjugate
    int32_t zero_prefill;     ///< flag: the byte interleaver's delay lines start zeroed
    int32_t bandwidth;        ///< channel bandwidth in MHz, 5..8; the sample rate is bandwidth x 8/7 MHz
    int32_t sfn_sync;         ///< flag: single-frequency network (timed output); not with a hierarchy
};
static_assert(sizeof(void*) != 4 || sizeof(dvbt_mod_params) == 136);
static_assert(sizeof(void*) != 4 || offsetof(dvbt_mod_params, tx_mode) == 72);

/// Counters of the single-frequency-network synchronisation (sfn_sync), since open.
struct dvbt_mod_info {
    uint64_t sfn_time_corrections;  ///< times the output time was reset at a megaframe boundary
    uint64_t mip_pointer_errors;    ///< initialisation packets whose pointer disagreed with the packet count
    uint64_t mip_param_errors;      ///< initialisation packets announcing other parameters than the block's
};

extern const sigmd_mod_class dvbt_modulator;

/// 0, or -1 when the handle's class is not dvbt_modulator.
int dvbt_mod_get_info(const sigmd_mod_handle* handle, dvbt_mod_info* out);
