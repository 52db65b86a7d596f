// Baseband packets of the ATSC 3.0 modulator: input packets from read_input packed
// behind the base header, split across packets, padded when input runs out.
#include <algorithm>
#include <cstring>

#include "atsc3/atsc3_enc_internal.h"
#include "core/utils.h"

// Turns input that is pulled packet by packet into packets of a fixed length. atsc3_bbp_init
// clears the record, so callbacks, tap and clock must be set after it. atsc3_bbp_next builds
// packets until one falls inside the selection window. Raw mode puts one input packet into each
// output packet; normal mode joins and splits them, with fill and pos marking what is left for the
// next call. Missing input becomes padding.
int atsc3_bbp_init(atsc3_bbp_source* s, const atsc3_plp_params* plp, int global_index, int length)
{
    std::memset(s, 0, sizeof(*s));
    s->input_id = plp->input_id;
    s->global_index = global_index;
    s->length = length;
    s->raw = plp->raw_bbframe_input;
    s->counter_mode = plp->counter_mode;
    // Period 0 selects each packet. Otherwise a period of 4 with start 1 and number 2 keeps
    // packets 1 and 2 out of 0..3.
    if (plp->bbframe_select_period == 0) {
        s->period = 1, s->first = 0, s->end = 1;
    } else {
        s->period = plp->bbframe_select_period;
        s->first = plp->bbframe_select_start;
        s->end = plp->bbframe_select_start + plp->bbframe_select_num;
    }
    s->in = static_cast<uint8_t*>(sigmd_malloc(ATSC3_INPUT_BUFFER));
    return s->in ? 0 : -1;
}

void atsc3_bbp_end(atsc3_bbp_source* s)
{
    sigmd_free(s->in);
    s->in = nullptr;
}

namespace {

// The next input packet into the buffer; false when there is none now. Results that
// are not a length the buffer could hold count as no data.
bool atsc3_bbp_read(atsc3_bbp_source* s, int capacity)
{
    if (!s->read_input)
        return false;
    const int n = s->read_input(s->read_opaque, s->input_id, s->in, capacity, s->time);
    if (n <= 0 || n > capacity)
        return false;
    s->fill = n;
    s->pos = 0;
    return true;
}

void atsc3_bbp_raw(atsc3_bbp_source* s, uint8_t* pkt, int len)
{
    if (atsc3_bbp_read(s, len)) {
        std::memcpy(pkt, s->in, static_cast<size_t>(s->fill));
        std::memset(pkt + s->fill, 0, static_cast<size_t>(len - s->fill));
    } else {
        // The same header that normal mode writes for a packet of padding alone: pointer 8191
        // gives 0xFF and 0xFE, then the length less 4 is split into 5 low bits and the rest. For
        // len = 1000, 996 becomes 0xE4 and 31.
        pkt[0] = 0xFF;
        pkt[1] = 0xFE;
        pkt[2] = static_cast<uint8_t>(0xE0 | ((len - 4) & 0x1F));
        pkt[3] = static_cast<uint8_t>((len - 4) >> 5);
        std::memset(pkt + 4, 0, static_cast<size_t>(len - 4));
    }
    s->fill = s->pos = 0;
}

void atsc3_bbp_normal(atsc3_bbp_source* s, uint8_t* pkt, int len)
{
    int pointer = s->fill - s->pos;  // bytes still pending from a split packet
    const int ofi = s->counter_mode ? 1 : 0;
    int head;
    // A one-byte header has its top bit clear and so holds a pointer up to 127; the two-byte form
    // has 13 bits and room for the counter flag.
    if (pointer < len - 2 && !s->counter_mode && pointer <= 127)
        head = 1;
    else
        head = 2;
    const int ext = s->counter_mode ? 3 : 0;
    const int room = len - head - ext;
    // 8191 says that no input packet starts in this payload, as the pending bytes fill it.
    if (pointer >= room)
        pointer = 8191;
    // Payload first, at its place after the header; the header is written last.
    uint8_t* pay = pkt + head + ext;
    int n = 0;
    bool started = false, starved = false;
    while (n < room) {
        if (s->pos == s->fill) {
            if (!atsc3_bbp_read(s, ATSC3_INPUT_BUFFER)) {
                starved = true;
                break;
            }
            if (s->tap)
                s->tap(s->tap_opaque, 0, s->global_index, s->in, s->fill, 0, 1.0f, 0);
            started = true;
        }
        const int take = std::min(room - n, s->fill - s->pos);
        std::memcpy(pay + n, s->in + s->pos, static_cast<size_t>(take));
        s->pos += take;
        n += take;
    }
    if (!starved) {
        if (head == 1) {
            pkt[0] = static_cast<uint8_t>(pointer);
        } else {
            // A pointer of 300 is split into 44 and 2, giving bytes 0xAC and 0x08 before the flag.
            pkt[0] = static_cast<uint8_t>(0x80 | (pointer & 0x7F));
            pkt[1] = static_cast<uint8_t>(((pointer >> 7) << 2) | ofi);
        }
        if (s->counter_mode) {
            pkt[2] = 0x02;
            pkt[3] = static_cast<uint8_t>(s->counter >> 8);
            pkt[4] = static_cast<uint8_t>(s->counter);
        }
        return;
    }
    // Input ran out: the payload moves to the end, the gap becomes padding.
    if (!started)
        pointer = 8191;
    // Moved before the header is written, which would overwrite it; the two ranges can overlap.
    std::memmove(pkt + len - n, pay, static_cast<size_t>(n));
    const int pad = len - n;
    uint8_t* h = pkt;
    h[0] = static_cast<uint8_t>(0x80 | (pointer & 0x7F));
    const int hi = (pointer >> 7) << 2;
    if (s->counter_mode) {
        // Up to 34 the length less 3 fits in 5 bits; from 35 on a second length byte is used. At
        // least 6 bytes are free here, so the fill sizes stay positive.
        if (pad <= 34) {
            h[1] = static_cast<uint8_t>(hi | 1);
            h[2] = static_cast<uint8_t>(pad - 3);
            h[3] = static_cast<uint8_t>(s->counter >> 8);
            h[4] = static_cast<uint8_t>(s->counter);
            std::memset(h + 5, 0, static_cast<size_t>(pad - 5));
        } else {
            h[1] = static_cast<uint8_t>(hi | 2);
            h[2] = static_cast<uint8_t>((pad - 4) & 0x1F);
            h[3] = static_cast<uint8_t>((pad - 4) >> 5);
            h[4] = static_cast<uint8_t>(s->counter >> 8);
            h[5] = static_cast<uint8_t>(s->counter);
            std::memset(h + 6, 0, static_cast<size_t>(pad - 6));
        }
    } else if (pad == 2) {
        // Just the two header bytes fill the gap, so no padding length is needed.
        h[1] = static_cast<uint8_t>(hi);
    } else if (pad <= 34) {
        h[1] = static_cast<uint8_t>(hi | 1);
        h[2] = static_cast<uint8_t>(0xE0 | (pad - 3));
        std::memset(h + 3, 0, static_cast<size_t>(pad - 3));
    } else {
        h[1] = static_cast<uint8_t>(hi | 2);
        h[2] = static_cast<uint8_t>(0xE0 | ((pad - 4) & 0x1F));
        h[3] = static_cast<uint8_t>((pad - 4) >> 5);
        std::memset(h + 4, 0, static_cast<size_t>(pad - 4));
    }
}

}  // namespace

uint8_t* atsc3_bbp_next(atsc3_bbp_source* s, uint8_t* dst, int length)
{
    for (;;) {
        if (s->raw)
            atsc3_bbp_raw(s, dst, length);
        else
            atsc3_bbp_normal(s, dst, length);
        ++s->counter;
        const uint32_t c = s->count;
        // Packets outside the selection are built all the same, so they use up input and counter
        // values before dst is overwritten. The window must hold at least one packet per period,
        // as the loop ends only on a selected one.
        s->count = (s->count + 1) % s->period;
        if (c >= s->first && c < s->end)
            return dst;
    }
}
