// T2-MI (both directions: the encoder of the DVB-T2 modulator's T2-MI output and of
// the receiver's T2-MI output, the decoder of the modulator's T2-MI input): packets of
// the modulator interface carried in 188-byte transport-stream packets on one PID.
// The encoder builds packets (CRC-32 appended), packetises them with pointer fields,
// and can pad every T2 frame with null packets to a constant rate; the decoder filters
// a PID, follows continuity counters and pointer fields, reassembles and checks
// packets and hands them on.
#pragma once

#include <cstdint>

#include "stream/ts_writer.h"

struct crc_engine;

typedef void (*t2mi_ts_cb)(void* opaque, const uint8_t* packet, int length);
typedef void (*t2mi_packet_cb)(void* opaque, const uint8_t* packet, int length);
typedef void (*t2mi_event_cb)(void* opaque, int code, const void* data);

/// The largest payload the 16-bit payload_len describes, in whole bytes.
constexpr int T2MI_MAX_PAYLOAD = 8192;
/// Header, largest payload and CRC-32.
constexpr int T2MI_MAX_PACKET = 6 + T2MI_MAX_PAYLOAD + 4;

struct t2mi_encoder_settings {
    void* opaque;              ///< first argument of the callbacks
    t2mi_ts_cb ts_cb;          ///< every TS packet (188 bytes); required
    t2mi_packet_cb packet_cb;  ///< every T2-MI packet before packetisation; may be null
    int32_t pid;               ///< PID of the TS packets, 0..8190
    int32_t rate_control;  ///< pad each T2 frame to its packet budget with null packets
    int64_t rate_num;      ///< output rate in bytes per second, num / den
    int64_t rate_den;
};

/// Encoder state; callers read the counters and the frame fields.
struct t2mi_encoder {
    t2mi_encoder_settings s;
    int32_t cc;
    int32_t fill;     ///< bytes of the next TS payload staged, 0..182
    int32_t pointer;  ///< payload offset where a packet starts in the staged payload, -1 none
    int32_t frame_packets;  ///< TS packets of the current T2 frame
    uint8_t packet_count;
    int32_t budget_q;  ///< packets per frame: q + r / d
    int64_t budget_r;
    int64_t budget_d;
    int64_t budget_acc;
    int32_t target;  ///< packets of the current frame with rate control
    float factor;    ///< 188 / frame duration in seconds
    uint64_t overruns;  ///< frames that needed more packets than their budget
    uint64_t refused;   ///< packets refused for a payload beyond 16 bits
    float last_rate;    ///< bytes per second of the last frame
    crc_engine* crc;    ///< MPEG-2 CRC-32
    uint8_t staging[183];
    uint8_t ts[188];
    uint8_t packet[T2MI_MAX_PACKET];
};

/// Six words owned by the caller.
struct t2mi_timestamp {
    int32_t type;  ///< 1 relative, 2 absolute, other: none
    uint32_t seconds;
    uint32_t seconds_hi;  ///< bits 32..63 of the seconds counter (32..39 are sent)
    uint32_t subseconds;  ///< in 1 / sample rate of the bandwidth, 27 bits
    uint32_t utco;        ///< 13 bits
    int32_t bandwidth;    ///< 0..5
};

/// Null when memory is short.
t2mi_encoder* t2mi_encoder_init(const t2mi_encoder_settings* settings);
void t2mi_encoder_end(t2mi_encoder* e);

/// The T2 frame duration num / den seconds sets the packets per frame; 0, or -1
/// (nothing changed) for a duration or rate that is not positive or a budget of
/// 2^30 packets or more per frame.
int t2mi_set_frame_duration(t2mi_encoder* e, int64_t num, int64_t den);

/// Builds one packet (payload_len = 8 header bytes + payload bits; the payload is
/// copied in whole bytes) and packetises it. 0, or -1 when the payload would not fit
/// the 16-bit length (counted in refused) or a count is negative.
int t2mi_encode_raw_packet(t2mi_encoder* e, int packet_type, int superframe_idx, const uint8_t* header,
                           int header_bytes, const uint8_t* payload, int payload_bits, int stream_id);

/// The timestamp packet (type 0x20) of ts.
int t2mi_build_packet(t2mi_encoder* e, int superframe_idx, const t2mi_timestamp* ts, int stream_id);

/// Advances ts by n sample periods of its bandwidth, exactly; 0, or -1 for a
/// bandwidth outside 0..5 (ts unchanged).
int t2mi_timestamp_advance(t2mi_timestamp* ts, uint64_t n);

/// Ends a T2 frame: sends the staged payload, then, with rate control and no_padding
/// 0, pads the frame to its budget with null packets or counts an overrun.
void t2mi_frame_end(t2mi_encoder* e, int no_padding);

/// Sends the staged payload at once, with stuffing.
void t2mi_flush_ts_packet(t2mi_encoder* e);

struct t2mi_decoder_settings {
    int32_t ts_format;  ///< 8: 188-byte packets, 9: 204-byte packets
    int32_t pid;        ///< -1: every PID but 0x1FFF
    int32_t stream_id;  ///< -1: every stream
    void* opaque;
    t2mi_packet_cb packet_cb;  ///< every good packet, header first
    t2mi_event_cb event_cb;    ///< may be null
};

/// Events: continuity error (data: five words, received counter in the fourth,
/// previous in the fifth), CRC-32 error (no data), packet_count error (as 17).
enum {
    T2MI_EVENT_CRC = 14,
    T2MI_EVENT_PACKET_COUNT = 15,
    T2MI_EVENT_CONTINUITY = 17,
};

/// Decoder state; callers write their bytes into writer and read the counters.
struct t2mi_decoder {
    t2mi_decoder_settings s;
    ts_writer* writer;
    uint8_t* buffer;  ///< reassembly, T2MI_MAX_PACKET bytes
    int32_t fill;
    int32_t synced;
    int32_t last_cc;            ///< -1 none yet
    int32_t last_packet_count;  ///< -1 none yet
    uint64_t bytes;             ///< TS bytes seen, 188 per packet, before any filter
    uint64_t cc_errors;
    uint64_t packet_count_errors;
    uint64_t oversize;  ///< packets dropped for running past the reassembly buffer
    crc_engine* crc;    ///< MPEG-2 CRC-32
};

/// Null when the decoder, its writer or its buffer cannot be made, or for a format
/// other than 8 and 9.
t2mi_decoder* t2mi_decoder_init(const t2mi_decoder_settings* settings);
void t2mi_decoder_end(t2mi_decoder* d);

/// One transport packet (the first 188 bytes are read); returns 0. The decoder's
/// writer calls it for every whole packet.
int t2mi_decoder_ts_packet(t2mi_decoder* d, int unused, const uint8_t* packet);
