// DVB-S2 multi-stream mux (transmit side; a modulator class that does not modulate:
// dvbs2_mux_modulator, the block dvbs2_mux_params): the parameter block, its stream
// and schedule records, and the status queries.
//
// Up to 256 transport streams, each with its own schedule of MODCODs, become one byte
// stream of framed baseband frames (output format 7: 0xB8, the MODCOD byte, 0xFF, a
// frame counter, then the frame), paced in symbols: the input of the DVB-S2 modulator
// in input mode 2 (DVBS2_INPUT_FRAMED4), which fills counter gaps with dummy PL frames.
// Each stream's packets go out at its rate; a stream whose frames wait takes nothing
// (write returns less).
//
// Defaults: one stream of QPSK 2/5 frames without pilots at 27.5 Msymbol/s, roll-off
// 0.20; 188-byte packets in. The stream and its schedule are the library's,
// read-only: point streams at your own array to change them. The codes are
// dvbs2_codes.h's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dvbs2/dvbs2_codes.h"
#include "mod/sigmd_mod.h"

/// One schedule entry: frames of the MODCOD with pilots or not, then the next entry
/// (after the last the first again).
struct dvbs2_modcod_entry {
    int32_t modcod;  ///< MODCOD number of a data frame, 2..128 (not a dummy, a row that exists)
    int32_t pilots;  ///< 0 or 1
    int32_t frames;  ///< frames before the next entry, 0..; 0 keeps the entry for ever
};

/// One input stream. Flags count as set when non-zero.
struct dvbs2_mux_stream_params {
    int32_t hem;        ///< flag: high-efficiency mode of the baseband header
    int32_t npd;        ///< flag: null-packet deletion
    int32_t issyi;      ///< flag: input stream synchroniser
    int32_t bufs;       ///< receiver buffer in bits, 0.. (BUFS, and the clamp of BUFSTAT); with issyi
    int32_t issy_long;  ///< flag: 3-byte ISSY in normal mode
    int32_t delay;      ///< receiver delay in symbols: packets leave the buffer this long after their time
    frac64 rate;        ///< input bytes per second, a positive fraction
    int32_t ccm;        ///< the baseband header's CCM/ACM bit, 0 or 1
    int32_t isi;        ///< input stream identifier, 0..255 (MATYPE-2 with several streams)
    int32_t modcod_count;  ///< schedule entries, 1..
    const dvbs2_modcod_entry* modcods;  ///< modcod_count entries, read during open only
};

/// The class's parameter block (96 bytes in the 32-bit build).
struct dvbs2_mux_params {
    sigmd_mod_header h;    ///< input 8 or 9; output 7 only (the framed records)
    int32_t symbol_rate;   ///< symbols per second, 1..: the time base of the schedule
    int32_t rolloff;       ///< dvbs2_rolloff, 0..5, written into every baseband header
    int32_t ext_plh;       ///< flag: the modulator behind sends 180-symbol headers (frames count 90 symbols more)
    int32_t vlsnr_dummy;   ///< flag: dummy frames are VL-SNR dummies (16686 symbols) and always sent
    int32_t stream_count;  ///< 1..256; the class's input streams
    const dvbs2_mux_stream_params* streams;  ///< stream_count entries, read during open only
};
static_assert(sizeof(void*) != 4 || sizeof(dvbs2_mux_params) == 96);

extern const sigmd_mod_class dvbs2_mux_modulator;

/// Modelled receiver-buffer events of a mux instance and the range of BUFSTAT values
/// of one stream (with issyi).
struct dvbs2_mux_status {
    int64_t bufstat_clamped;  ///< frames of any stream whose BUFSTAT was clamped to BUFS
    int64_t bufstat_raised;   ///< frames of any stream whose BUFSTAT was raised to 1
    int32_t bufstat_valid;    ///< 1 once the stream computed a BUFSTAT, else 0
    int32_t bufstat_min;      ///< bits, the smallest BUFSTAT of the stream
    int32_t bufstat_max;      ///< bits, the largest
};
/// 0, or -1 for a stream index out of range.
int dvbs2_mux_get_status(void* instance, int stream, dvbs2_mux_status* out);

/// The two event counters of a DVB-S2 mux handle: frames whose BUFSTAT was clipped to the
/// buffer size, and frames whose BUFSTAT was raised to 1. 0, or -1 for another class.
int multi_mod_get_info(sigmd_mod_handle* h, uint64_t out[2]);
