// Generic Stream Encapsulation from high-efficiency-mode baseband frames: GSE
// packets are reassembled across frames, PDUs fragmented over several GSE
// packets are put back together and checked with their CRC-32, each label is
// resolved to six bytes, and (protocol type, label, PDU) goes to a callback.
#pragma once

#include <cstdint>

struct time_stamp;

/// Record output: (user, stream id, record, length, 0, null). The record is the
/// 2-byte protocol type as received, the 6-byte label, then the PDU.
typedef void (*gse_bb_packet_cb)(void* user, int stream_id, const uint8_t* record, int length, int zero,
                                 const time_stamp* ts);

struct gse_bb_params {
    void* user;
    int32_t stream_id;
    gse_bb_packet_cb packet_cb;
};

/// Counters, each two words, low first.
struct gse_bb_stats {
    uint32_t pdus[2];               // records delivered
    uint32_t header_crc_errors[2];  // baseband headers failing their CRC-8
    uint32_t framing_errors[2];     // lengths out of line with the frame or with each other
    uint32_t crc32_errors[2];       // reassembled PDUs dropped for their CRC-32
    uint32_t fragments_dropped[2];  // fragments without their start, overlong, or superseded
};

struct gse_bb;

/// Null when memory is short.
gse_bb* gse_bb_init(const gse_bb_params* params);
void gse_bb_end(gse_bb* gse);

/// One baseband frame, header included; fec_failed when the outer decoder could
/// not correct it. Lengths read from the frame are checked against it first.
void gse_bb_decode(gse_bb* gse, const uint8_t* frame, int frame_bytes, int fec_failed);

void gse_bb_get_stats(const gse_bb* gse, gse_bb_stats* stats);
