// Baseband frames of a generic stream: protocol data units pulled from a callback,
// each wrapped in one complete Generic Stream Encapsulation packet, laid end to end
// into high-efficiency-mode data fields and split where a frame ends.
//
// The shared CRC-8 engine must exist (dvbs2_crc8_once) before a framer is made.
#pragma once

#include <cstdint>

/// Fills buffer (capacity bytes) with one record and returns its length: bytes 0-1
/// the protocol type, bytes 2-7 the label right-aligned (6 or 3 bytes, by the
/// label type), then the PDU. A length outside 8..4095 means no more data.
typedef int (*gs_framer_read_cb)(void* opaque, uint8_t* buffer, int capacity);

struct gs_framer_settings {
    uint8_t sis;
    uint8_t isi;
    uint8_t ccm;
    uint8_t ext_code;  ///< 0..5 as for the baseband-frame builder
    uint8_t gse_lite;  ///< MATYPE-1 bit 2
    uint8_t label_type;  ///< 0: 6-byte label, 1: 3-byte label, 2: none
    void* opaque;
    gs_framer_read_cb read_cb;
};

struct gs_framer;

/// Null for a label type other than 0..2, an ext_code above 5, no read_cb, or no
/// memory.
gs_framer* gs_framer_init(const gs_framer_settings* settings);
void gs_framer_end(gs_framer* g);

/// Writes one frame of frame_bits bits (header included) into frame: 0, or -1 when
/// none was written (frame_bits outside 81..58192, or no data and pad 0, the frame
/// then untouched). With pad the data field ends in zero bits.
int gs_framer_write(gs_framer* g, uint8_t* frame, int frame_bits, int pad);
