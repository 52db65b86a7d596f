// DVB-S2 multi-stream mux: up to 256 transport streams, each with its own schedule
// of MODCODs, become one byte stream of framed baseband frames (4-byte prefix with a
// frame counter), paced in symbols: the input of the DVB-S2 modulator in its framed
// mode 2, which fills counter gaps with dummy PL frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod/sigmd_mod.h"

/// One schedule entry: frames of the MODCOD (2..132) with pilots or not; frames 0
/// keeps the entry for ever.
struct dvbs2_modcod_entry {
    int32_t modcod;
    int32_t pilots;
    int32_t frames;
};

struct dvbs2_mux_stream_params {
    int32_t hem;
    int32_t npd;
    int32_t issyi;
    int32_t bufs;       ///< receiver buffer in bits
    int32_t issy_long;  ///< 3-byte ISSY in normal mode
    int32_t delay;      ///< receiver delay in symbols
    frac64 rate;        ///< input bytes per second
    int32_t ccm;
    int32_t isi;
    int32_t modcod_count;
    const dvbs2_modcod_entry* modcods;
};

struct dvbs2_mux_params {
    sigmd_mod_header h;
    int32_t symbol_rate;  ///< time base of the schedule
    int32_t rolloff;      ///< 0..5, written into every BBHEADER
    int32_t ext_plh;      ///< the modulator behind sends 180-symbol headers
    int32_t vlsnr_dummy;  ///< dummy frames are VL-SNR dummies and always sent
    int32_t stream_count;  ///< 1..256
    const dvbs2_mux_stream_params* streams;
};
static_assert(sizeof(void*) != 4 || sizeof(dvbs2_mux_params) == 96);

extern const sigmd_mod_class dvbs2_mux_modulator;

/// Modelled receiver-buffer events of a mux instance (BUFSTAT clamped to BUFS,
/// BUFSTAT raised to 1) and the range of BUFSTAT values of one stream.
struct dvbs2_mux_status {
    int64_t bufstat_clamped;
    int64_t bufstat_raised;
    int32_t bufstat_valid;
    int32_t bufstat_min;
    int32_t bufstat_max;
};
/// 0, or -1 for a stream index out of range.
int dvbs2_mux_get_status(void* instance, int stream, dvbs2_mux_status* out);

/// The two event counters of a DVB-S2 mux handle: frames whose BUFSTAT was clipped to the
/// buffer size, and frames whose BUFSTAT was raised to 1. 0, or -1 for another class.
int multi_mod_get_info(sigmd_mod_handle* h, uint64_t out[2]);
