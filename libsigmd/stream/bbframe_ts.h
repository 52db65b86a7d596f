// Baseband frames of one PLP (or of one DVB-S2 stream) back to a transport
// stream: header check, normal and high-efficiency mode adaptation, null-packet
// re-insertion and, for DVB-T2/C2, an ISSY-timed packet ring that finds the
// output rate and merges a data PLP with its common PLP.
#pragma once

#include <cstdint>

struct time_stamp;

/// Packet output: (user, stream id, 188 bytes, 188, data flag, null).
typedef void (*bbframe_ts_packet_cb)(void* user, int stream_id, const uint8_t* packet, int length, int data_flag,
                                     const time_stamp* ts);
/// Rate output: has_rate 1 with packets per ISCR tick, or 0 with the user-packet
/// length in bytes of a stream without ISSY.
typedef void (*bbframe_ts_rate_cb)(void* rate_user, int has_rate, double packets_per_tick, int upl_bytes);

struct bbframe_ts_params {
    int32_t ring;      // nonzero: ISSY packet ring (DVB-T2, DVB-C2)
    int32_t c2_rules;  // 0: TTO is the timing reference, 1: BUFSTAT is
    int32_t spare;     // the owner's, not read
    void* user;
    int32_t stream_id;
    bbframe_ts_packet_cb packet_cb;
    void* rate_user;
    bbframe_ts_rate_cb rate_cb;  // may be null
};
static_assert(sizeof(void*) != 4 || sizeof(bbframe_ts_params) == 32, "eight words in the 32-bit build");

/// Decoder statistics, 15 words; the 64-bit counters are two words, low first.
struct bbframe_ts_stats {
    int32_t mode;     // of the last accepted header: 0 normal, 1 high efficiency
    int32_t npd;      // MATYPE-1 NPD bit of the last accepted header
    int32_t issyi;    // MATYPE-1 ISSYI bit of the last accepted header
    int32_t bufs;     // last BUFS, bits
    int32_t tto;      // last TTO, elementary periods
    int32_t bufstat;  // last BUFSTAT, bits
    int32_t issy_3;   // a 3-byte ISSY was seen
    uint32_t header_crc_errors[2];
    uint32_t packet_crc_errors[2];
    uint32_t framing_errors[2];  // DFL, SYNCD, UPL or continuation out of line with the frame
    uint32_t alignment_losses[2];
};
static_assert(sizeof(bbframe_ts_stats) == 60, "15 words");

struct bbframe_ts;

/// Null when memory is short (with a ring the decoder holds 1,152,000 bytes).
bbframe_ts* bbframe_ts_init(const bbframe_ts_params* params);
void bbframe_ts_end(bbframe_ts* dec);

/// Pairs a data-PLP decoder with its common-PLP decoder. -1 when either has no
/// ring or both are the same decoder; 0 otherwise.
int bbframe_ts_link(bbframe_ts* data_dec, bbframe_ts* common_dec);
/// Splits the pair the decoder belongs to: 0, or -1 when it is not in one.
int bbframe_ts_unlink(bbframe_ts* dec);

/// One baseband frame of frame_bytes bytes, header included; fec_failed when the
/// outer decoder could not correct it. Every length read from the frame is
/// checked against frame_bytes first: a frame that disagrees is counted and
/// dropped.
void bbframe_ts_decode(bbframe_ts* dec, const uint8_t* frame, int frame_bytes, int fec_failed);

/// Back to the initial state (partial packet, ring, start), statistics kept.
void bbframe_ts_reset(bbframe_ts* dec);

void bbframe_ts_get_stats(const bbframe_ts* dec, bbframe_ts_stats* stats);
/// Zeroes the four counters; the other words stay.
void bbframe_ts_reset_stats(bbframe_ts* dec);
