// Cuts a byte stream into whole transport-stream packets that start with the 0x47
// sync byte, handing each to a callback that may refuse it for now.
#pragma once

#include <cstdint>

/// Receives one complete packet; a negative result refuses it (it is offered again
/// on the next write).
typedef int (*ts_writer_cb)(void* opaque, int value, const uint8_t* packet);

struct ts_writer {
    int32_t packet_size;  // 188 or 204
    int32_t fill;
    uint8_t packet[204];
    uint64_t discarded;
    ts_writer_cb callback;
    void* opaque;
    int32_t value;
};

/// Writer of 188-byte (format 8) or 204-byte (format 9) packets; null for another
/// format, a null callback or no memory.
ts_writer* ts_writer_init(int format, ts_writer_cb callback, void* opaque, int value);
/// Returns the bytes consumed: all of them unless the callback refused a packet.
int ts_writer_write(ts_writer* w, const uint8_t* data, int length);
/// Bytes skipped while looking for packet starts.
uint64_t ts_writer_get_count(const ts_writer* w);
void ts_writer_end(ts_writer* w);
