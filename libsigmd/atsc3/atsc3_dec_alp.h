// ATSC 3.0 receiver: ALP packets cut out of a PLP's baseband packets, reassembled
// across packet boundaries.
#pragma once

#include <cstdint>

#include "atsc3/atsc3_owned.h"
#include "demod/sigmd_dec.h"

constexpr int ATSC3_ALP_MAX = 65802;

struct atsc3_alp_state {
    int32_t partial;  ///< bytes held in buf
    int32_t started;  ///< a packet start has been found since the last restart
    void* opaque;
    int32_t stream_id;
    sigmd_write_cb cb;
    uint64_t alp_error_count;
    uint64_t bbp_empty_count;
    time_stamp ts;
    int32_t no_signalling_header;
    atsc3_buf<uint8_t> buf;  ///< ATSC3_ALP_MAX bytes
};

/// Null when memory runs out.
atsc3_alp_state* atsc3_alp_init(void* opaque, int stream_id, sigmd_write_cb cb, int no_signalling_header);
void atsc3_alp_end(atsc3_alp_state* a);
/// Total length of the ALP packet starting at b (n bytes there), or -1 while more
/// bytes are needed to tell.
int atsc3_alp_length(const uint8_t* b, int n, int no_signalling_header);
/// One baseband packet of len bytes in FEC-block order.
void atsc3_alp_packet(atsc3_alp_state* a, const uint8_t* bbp, int len, int failed, const time_stamp* ts);
