// ALP extraction of the ATSC 3.0 receiver.
#include "atsc3/atsc3_dec_alp.h"

#include <cstring>

#include "core/utils.h"

namespace {

// Splits each baseband payload at the start pointer from its header: bytes before it complete the
// buffered packet, bytes after it are parsed as new packets. Whole packets go to the callback
// straight from the input, while a cut-off tail waits in buf for later payloads. After a failed
// packet the started flag holds delivery back until a pointer marks a fresh start, so packets must
// arrive in order.
constexpr int kAtsc3AlpNoStart = 8191;

void atsc3_alp_deliver(atsc3_alp_state* a, const uint8_t* p, int n)
{
    if (a->cb)
        a->cb(a->opaque, a->stream_id, p, n, 0, &a->ts);
}

// Appends n bytes to the partial packet, or counts an error when they do not fit.
void atsc3_alp_append(atsc3_alp_state* a, const uint8_t* p, int n)
{
    if (n <= 0)
        return;
    if (a->partial + n > ATSC3_ALP_MAX) {
        ++a->alp_error_count;
        return;
    }
    std::memcpy(a->buf.get() + a->partial, p, static_cast<size_t>(n));
    a->partial += n;
}

// Whole packets from p on, the rest kept as the partial packet.
void atsc3_alp_parse(atsc3_alp_state* a, const uint8_t* p, int n)
{
    a->started = 1;
    int at = 0;
    while (at < n) {
        // A length of -1 means the header itself is cut off. A known length is at least 2, so the
        // loop always advances.
        const int len = atsc3_alp_length(p + at, n - at, a->no_signalling_header);
        if (len < 0 || len > n - at)
            break;
        atsc3_alp_deliver(a, p + at, len);
        at += len;
    }
    atsc3_alp_append(a, p + at, n - at);
}

}  // namespace

atsc3_alp_state* atsc3_alp_init(void* opaque, int stream_id, sigmd_write_cb cb, int no_signalling_header)
{
    sigmd::Made<atsc3_alp_state> a{sigmd::Make<atsc3_alp_state>()};
    if (!a)
        return nullptr;
    // Room for the longest packet: 65535 length bytes, a 4-byte header, a 258-byte extension and 5
    // signalling bytes make 65802.
    a->buf = atsc3_alloc<uint8_t>(ATSC3_ALP_MAX);
    if (!a->buf)
        return nullptr;
    a->opaque = opaque;
    a->stream_id = stream_id;
    a->cb = cb;
    a->no_signalling_header = no_signalling_header;
    return a.release();
}

void atsc3_alp_end(atsc3_alp_state* a) { sigmd::Destroy(a); }

int atsc3_alp_length(const uint8_t* b, int n, int no_signalling_header)
{
    if (n < 2)
        return -1;
    const int t = b[0] >> 5;
    if (t == 7) {
        // A count field of 0 stands for 16. Transport stream packets travel without their sync
        // byte, so two take 1 + 2 * 187 = 375 bytes.
        const int count = ((b[0] >> 1) & 0xF) ? (b[0] >> 1) & 0xF : 16;
        if (!(b[0] & 1))
            return 1 + 187 * count;
        return (b[1] & 0x80) ? 184 * count + 5 : 2 + 187 * count;
    }
    int len = ((b[0] & 7) << 8) | b[1];
    int h = 2;
    const bool seg_concat = (b[0] >> 4) & 1, mode = (b[0] >> 3) & 1;
    if (seg_concat || mode) {
        if (n < 3)
            return -1;
        const int b2 = b[2];
        if (seg_concat && mode) {
            len += (b2 >> 4) << 11;
            // The count + 1 component lengths take 12 bits each, rounded up to bytes: a count
            // field of 2 gives 36 bits, (6 + 4) >> 1 = 5 bytes.
            h = 3 + (b2 & 1) + ((3 * ((b2 >> 1) & 7) + 4) >> 1);
        } else {
            if (!seg_concat)
                len += (b2 >> 3) << 11;
            h = (b2 & 2) ? 4 : 3;
            if (b2 & 1) {
                if (n < h + 2)
                    return -1;
                h += b[h + 1] + 3;
            }
        }
    }
    if (t == 4 && !no_signalling_header)
        h += 5;
    else if (t == 6)
        h += 2;
    return h + len;
}

void atsc3_alp_packet(atsc3_alp_state* a, const uint8_t* bbp, int len, int failed, const time_stamp* ts)
{
    if (ts)
        a->ts = *ts;
    if (failed) {
        a->partial = 0;
        a->started = 0;
        return;
    }
    // Baseband packet header.
    if (len < 1) {
        ++a->alp_error_count;
        return;
    }
    int pointer = bbp[0] & 0x7F, header = 1;
    if (bbp[0] & 0x80) {
        if (len < 2) {
            ++a->alp_error_count;
            return;
        }
        // The second byte supplies pointer bits 7 to 12: 0x85 0x0C gives 384 + 5 = 389, and 0xFF
        // 0xFC gives 8191, meaning no packet starts here.
        pointer = ((bbp[1] << 5) & 0x1F80) | (bbp[0] & 0x7F);
        const int ext = bbp[1] & 3;
        if (ext == 0) {
            header = 2;
        } else if (ext == 1) {
            if (len < 3) {
                ++a->alp_error_count;
                return;
            }
            header = 3 + (bbp[2] & 0x1F);
        } else {
            if (len < 4) {
                ++a->alp_error_count;
                return;
            }
            header = 4 + ((bbp[2] & 0x1F) | (bbp[3] << 5));
        }
    }
    if (header > len) {
        ++a->alp_error_count;
        return;
    }
    if (header == len) {
        ++a->bbp_empty_count;
        return;
    }
    const uint8_t* pay = bbp + header;
    const int n = len - header;
    const bool none = pointer == kAtsc3AlpNoStart || pointer > n;
    if (!a->started) {
        if (!none)
            atsc3_alp_parse(a, pay + pointer, n - pointer);
        return;
    }
    if (pointer == 0) {
        atsc3_alp_parse(a, pay, n);
        return;
    }
    if (!none) {
        atsc3_alp_append(a, pay, pointer);
        if (a->partial > 0)
            atsc3_alp_deliver(a, a->buf.get(), a->partial);
        a->partial = 0;
        atsc3_alp_parse(a, pay + pointer, n - pointer);
        return;
    }
    atsc3_alp_append(a, pay, n);
    // A packet ending exactly with this payload must go out now, because a following pointer of 0
    // goes straight to parsing without delivering the buffer.
    const int need = atsc3_alp_length(a->buf.get(), a->partial, a->no_signalling_header);
    if (need >= 0 && a->partial >= need) {
        atsc3_alp_deliver(a, a->buf.get(), a->partial);
        a->partial = 0;
    }
}
