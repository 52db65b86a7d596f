// Mode and stream adaptation of a transport stream into baseband frames (DVB-T2,
// DVB-C2, DVB-S2): normal and high-efficiency mode, null-packet deletion, the
// input stream synchroniser (ISCR, BUFS, BUFSTAT), user-packet and header CRC-8,
// pacing by an input-bit budget per period, and a window from input packet
// numbers to counts of sent packets.
//
// The shared CRC-8 engine must exist (dvbs2_crc8_once) before a builder is made.
#pragma once

#include <cstdint>

#include "core/utils.h"

/// Receives every finished frame (opaque, frame, length in bytes); the frame is the
/// builder's and valid during the call only.
typedef void (*bbframe_frame_cb)(void* opaque, const uint8_t* frame, int length);
/// Writes the first ISSY field after init or restart: (opaque, out, 2 or 3 bytes,
/// ISCR, fraction of the ISCR accumulator, its denominator).
typedef void (*bbframe_issy_cb)(void* opaque, uint8_t* out, int length, uint32_t iscr, int64_t fraction,
                                int64_t denominator);
typedef void (*bbframe_period_cb)(void* opaque);

/// Unused fields are zero.
struct bbframe_builder_settings {
    int32_t hem;        ///< high-efficiency mode; also XORed into the header CRC-8
    int32_t npd;        ///< null-packet deletion
    int32_t issyi;      ///< input stream synchroniser
    int32_t issy_long;  ///< normal mode: 3-byte ISSY instead of 2
    int32_t bufs;       ///< receiver buffer in bits
    frac64 iscr_step;   ///< ISCR ticks per input packet, positive with issyi
    int32_t bbframe_bytes;  ///< frame length with header, at most 7274
    uint8_t sis;
    uint8_t isi;
    uint8_t ccm;
    uint8_t ext_code;  ///< 0..5: 0..2 sent as they are, 3..5 alternate 3 and code - 3
    void* opaque;
    bbframe_frame_cb frame_cb;
    int32_t rate_mode;    ///< 0 no pacing; 1 budget counts sent packets; 2 every input packet (needs issyi)
    int32_t early_close;  ///< high-efficiency mode only
    int32_t first_frame_reserve;  ///< bits left free at the end of the first frame after init or restart
    frac64 period_budget;         ///< input bits per period, at least 1504 with a rate mode
    int32_t initial_budget_cap;   ///< positive: the first period's budget, at most its integer part
    bbframe_issy_cb issy_cb;      ///< may be null
    bbframe_period_cb period_cb;  ///< may be null
    int32_t lookup_len;           ///< input packets remembered by bbframe_builder_lookup; 0 none
};

struct bbframe_builder;

/// Null when memory is short or a setting is out of range: a frame length above
/// 7274 bytes or one that leaves no room for data after the reserve, an ext_code
/// above 5, a rate mode without issyi or outside 0..2, a non-positive ISCR step
/// with issyi, a period budget below 1504 bits or beyond 2^30, a negative reserve
/// or window.
bbframe_builder* bbframe_builder_init(const bbframe_builder_settings* settings);
/// Frees the builder; a partly filled frame is dropped.
void bbframe_builder_end(bbframe_builder* b);

/// One 188-byte packet (its sync byte is neither tested nor sent); frames that
/// fill up go to frame_cb before the call returns.
void bbframe_builder_write_packet(bbframe_builder* b, const uint8_t* packet);

/// Start of an interleaving frame: the frame count and the ISSY sequence start
/// over, and the frame being filled gets the reduced capacity.
void bbframe_builder_restart(bbframe_builder* b);

/// Length of the frames after the current one (call it from frame_cb for the next
/// frame); 0, or -1 for a length the builder cannot make (then nothing changes).
int bbframe_builder_set_length(bbframe_builder* b, int bytes);

/// Input bits (1528 per sent packet) before the first user packet of the frame
/// being delivered (called from frame_cb).
void bbframe_builder_get_counts(const bbframe_builder* b, int64_t* frame_start_count);

/// Sent packets among input packets 0 .. n (deleted nulls counted in the numbering
/// only), or -1 when n is outside the window.
int64_t bbframe_builder_lookup(const bbframe_builder* b, int64_t n);

/// Rewrites the buffer-status ISSY of a frame this builder emitted: the header
/// ISSY in high-efficiency mode, the first two user packets in normal mode (BUFS,
/// then BUFSTAT). bufstat in bits, or -1 for BUFS alone.
void bbheader_build(const bbframe_builder* b, uint8_t* frame, int bufstat);

/// BUFSTAT field of value bits for a receiver buffer of bufs bits, in length
/// (2 or 3) bytes.
void issy_encode_bufstat(int bufs, int length, uint8_t* out, int value);
