/*
 * Turns the data fields of successive baseband frames into records. gse_bb_decode checks the
 * header, completes the packet held over from earlier frames, cuts out the packets that lie whole
 * in this one and holds the tail for the next. deliver_packet passes whole PDUs straight on and
 * sends pieces to first_fragment and next_fragment, which collect them by fragment id until the
 * CRC-32 can be compared. Frames must arrive in order, since the held bits, the last label and the
 * fragment table persist between calls.
 */
#include "stream/gse_bb.h"

#include <cstdlib>
#include <cstring>

#include "core/owned.h"
#include "core/utils.h"
#include "fec/crc.h"

namespace {

constexpr int kMaxPacketBits = 32776;  // GSE_Length 4095 plus the 2-byte header
constexpr int kAhead = 6;              // room to put protocol type and label in front of a PDU

inline void gse_bb_count_up(uint32_t c[2])
{
    if (++c[0] == 0)
        ++c[1];
}

inline int label_length(int type)
{
    static const int len[4] = {6, 3, 0, 0};
    return len[type];
}

// Bytes of the GSE packet whose header starts at bit pos: GSE_Length + 2.
inline int packet_length(const uint8_t* buf, int pos)
{
    // Only the low 12 bits count as length: header bytes C0 0A give 10 + 2 = 12 bytes. The caller
    // makes sure that 16 bits can be read at pos.
    uint8_t h[2] = {};
    bit_copy(h, buf, 0, pos, 16);
    return ((h[0] & 0x0F) << 8 | h[1]) + 2;
}

// A PDU in reassembly: protocol type and resolved label in front, then the PDU.
struct Fragments {
    uint8_t* buf;
    int capacity;
    int active;
    int total_length;  // as announced: protocol type, label and PDU
    int have;          // of those, received so far
    int pdu_bytes;
    uint32_t crc;
};

} // namespace

struct gse_bb {
    void* user;
    int stream_id;
    gse_bb_packet_cb packet_cb;
    uint8_t* alloc;
    uint8_t* packet;  // kAhead bytes into alloc
    int bits_held;
    // Set once a packet start has been seen; without it the bits of a frame without a start cannot
    // be placed and are not collected.
    int in_progress;
    uint8_t label[6];
    int label_valid;
    crc_engine* crc32;
    gse_bb_stats stats;
    Fragments frag[256];
};

namespace {

void deliver_record(gse_bb* g, const uint8_t* record, int length)
{
    gse_bb_count_up(g->stats.pdus);
    if (g->packet_cb)
        g->packet_cb(g->user, g->stream_id, record, length, 0, nullptr);
}

// The 6-byte label of a packet with a start, or false for a re-use without a
// label to re-use.
bool resolve_label(gse_bb* g, int type, const uint8_t* raw, uint8_t* out)
{
    switch (type) {
    case 0:
        std::memcpy(out, raw, 6);
        break;
    case 1:
        // A short label is filled up in front with FF bytes, and type 2, which carries none,
        // becomes six of them, so that records have one layout.
        std::memset(out, 0xFF, 3);
        std::memcpy(out + 3, raw, 3);
        break;
    case 2:
        std::memset(out, 0xFF, 6);
        break;
    default:
        if (!g->label_valid)
            return false;
        std::memcpy(out, g->label, 6);
        break;
    }
    std::memcpy(g->label, out, 6);
    g->label_valid = 1;
    return true;
}

void drop_fragments(gse_bb* g, Fragments& f)
{
    if (f.active)
        gse_bb_count_up(g->stats.fragments_dropped);
    f.active = 0;
}

void first_fragment(gse_bb* g, const uint8_t* pkt, int bytes, int type)
{
    const int llen = label_length(type);
    // Header 2, fragment id 1, total length 2 and protocol type 2 make the 7 bytes besides the
    // label.
    if (bytes < 7 + llen) {
        gse_bb_count_up(g->stats.framing_errors);
        return;
    }
    Fragments& f = g->frag[pkt[2]];
    const int total = pkt[3] << 8 | pkt[4];
    const int data = bytes - 7 - llen;
    if (total < 2 + llen + data) {
        gse_bb_count_up(g->stats.framing_errors);
        drop_fragments(g, f);
        return;
    }
    uint8_t label[6];
    if (!resolve_label(g, type, pkt + 7, label))
        return;
    drop_fragments(g, f);  // a start supersedes an unfinished PDU of the same id
    // total covers the protocol type, the label as sent and the PDU, so this is enough for the PDU
    // behind its 8 bytes of type and resolved label.
    const int need = 8 + total;
    if (f.capacity < need) {
        sigmd_free(f.buf);
        f.buf = static_cast<uint8_t*>(sigmd_malloc(need));
        // Zero until the allocation succeeds, so a failure leaves an inactive slot that the next
        // start tries to fill again.
        f.capacity = 0;
        if (!f.buf)
            return;
        f.capacity = need;
    }
    std::memcpy(f.buf, pkt + 5, 2);
    std::memcpy(f.buf + 2, label, 6);
    std::memcpy(f.buf + 8, pkt + 7 + llen, data);
    f.crc = crc_calc(g->crc32, pkt + 3, 4 + llen, 0xFFFFFFFF);  // total length, protocol type, label as sent
    f.crc = crc_calc(g->crc32, pkt + 7 + llen, data, f.crc);
    f.total_length = total;
    f.have = 2 + llen + data;
    f.pdu_bytes = data;
    f.active = 1;
}

void next_fragment(gse_bb* g, const uint8_t* pkt, int bytes, bool last)
{
    const int trailer = last ? 4 : 0;
    if (bytes < 3 + trailer) {
        gse_bb_count_up(g->stats.framing_errors);
        return;
    }
    Fragments& f = g->frag[pkt[2]];
    if (!f.active) {
        gse_bb_count_up(g->stats.fragments_dropped);
        return;
    }
    const int data = bytes - 3 - trailer;
    // This bound also keeps the memcpy inside f.buf, which was sized from total_length.
    if (f.have + data > f.total_length) {
        drop_fragments(g, f);
        return;
    }
    std::memcpy(f.buf + 8 + f.pdu_bytes, pkt + 3, data);
    f.crc = crc_calc(g->crc32, pkt + 3, data, f.crc);
    f.have += data;
    f.pdu_bytes += data;
    if (!last)
        return;
    if (f.have != f.total_length) {
        drop_fragments(g, f);
        return;
    }
    f.active = 0;
    const uint8_t* c = pkt + bytes - 4;
    const uint32_t sent = static_cast<uint32_t>(c[0]) << 24 | c[1] << 16 | c[2] << 8 | c[3];
    if (f.crc != sent) {
        gse_bb_count_up(g->stats.crc32_errors);
        return;
    }
    deliver_record(g, f.buf, 8 + f.pdu_bytes);
}

// One whole GSE packet at the working start of the packet buffer.
void deliver_packet(gse_bb* g, int bits)
{
    uint8_t* pkt = g->packet;
    // A packet pieced together from several frames must end exactly where its own length field
    // says, or the pieces do not belong together.
    if (bits % 8 || bits < 16 || bits / 8 != packet_length(pkt, 0)) {
        gse_bb_count_up(g->stats.framing_errors);
        return;
    }
    const int bytes = bits / 8;
    const bool start = pkt[0] & 0x80, end = pkt[0] & 0x40;
    const int type = (pkt[0] >> 4) & 3;
    if (start && !end) {
        first_fragment(g, pkt, bytes, type);
        return;
    }
    if (!start) {
        next_fragment(g, pkt, bytes, end);
        return;
    }
    const int gse_length = bytes - 2;
    const int llen = label_length(type);
    // gse_length counts protocol type, label and PDU, so at least two PDU bytes are asked for.
    if (gse_length <= 3 || gse_length < llen + 4) {
        gse_bb_count_up(g->stats.framing_errors);
        return;
    }
    // Type and label are taken out first: with a 6-byte label the record starts at pkt + 2, right
    // on top of them, and memcpy must not be given overlapping ranges.
    uint8_t label[6], ptype[2] = {pkt[2], pkt[3]};
    if (!resolve_label(g, type, pkt + 4, label))
        return;
    // Protocol type and label go right in front of the PDU, up to 4 bytes ahead
    // of the packet.
    uint8_t* record = pkt + 4 + llen - 8;
    std::memcpy(record, ptype, 2);
    std::memcpy(record + 2, label, 6);
    deliver_record(g, record, 8 + bytes - 4 - llen);
}

void append(gse_bb* g, const uint8_t* field, int from, int bits)
{
    bit_copy(g->packet, field, g->bits_held, from, bits);
    g->bits_held += bits;
}

// Four zero bits where a packet would start (S = E = 0, label type 0): the rest
// of the data field is padding.
inline bool is_padding(const uint8_t* field, int pos)
{
    uint8_t b = 0;
    bit_copy(&b, field, 0, pos, 4);
    return b == 0;
}

} // namespace

gse_bb* gse_bb_init(const gse_bb_params* params)
{
    if (!params)
        return nullptr;
    sigmd::COwned<gse_bb, &gse_bb_end> g{static_cast<gse_bb*>(sigmd_mallocz(sizeof(gse_bb)))};
    if (!g)
        return nullptr;
    g->user = params->user;
    g->stream_id = params->stream_id;
    g->packet_cb = params->packet_cb;
    dvbs2_crc8_once();
    g->alloc = static_cast<uint8_t*>(sigmd_mallocz(kAhead + kMaxPacketBits / 8 + 1));
    g->crc32 = crc_init(0x04C11DB7, 32);
    if (!dvbs2_crc8_engine || !g->alloc || !g->crc32)
        return nullptr;
    g->packet = g->alloc + kAhead;
    return g.release();
}

void gse_bb_end(gse_bb* gse)
{
    if (!gse)
        return;
    for (auto& f : gse->frag)
        sigmd_free(f.buf);
    crc_end(gse->crc32);
    sigmd_free(gse->alloc);
    sigmd_free(gse);
}

void gse_bb_get_stats(const gse_bb* gse, gse_bb_stats* stats)
{
    *stats = gse->stats;
}

void gse_bb_decode(gse_bb* g, const uint8_t* frame, int frame_bytes, int fec_failed)
{
    if (fec_failed) {
        // The held tail can no longer be continued. Fragments stay, because the total length and
        // the CRC-32 catch a PDU with a piece missing.
        g->in_progress = 0;
        return;
    }
    if (!frame || frame_bytes < 10)
        return;
    // The mode is XORed into the CRC-8 byte, so the difference is 0 for normal mode, 1 for high
    // efficiency, and anything else means a damaged header.
    const unsigned mode = crc_calc(dvbs2_crc8_engine, frame, 9, 0) ^ frame[9];
    if (mode > 1) {
        gse_bb_count_up(g->stats.header_crc_errors);
        g->in_progress = 0;
        return;
    }
    if (mode != 1 || (frame[0] >> 6) != 2) {  // generic stream in high-efficiency mode only
        g->in_progress = 0;
        return;
    }
    const int dfl = frame[4] << 8 | frame[5];
    const int syncd = frame[7] << 8 | frame[8];
    // The 80 header bits are not part of the field; this bound keeps the bit copies below inside
    // the frame.
    if (dfl > 8 * frame_bytes - 80 || (syncd != 0xFFFF && syncd >= dfl)) {
        gse_bb_count_up(g->stats.framing_errors);
        g->in_progress = 0;
        return;
    }
    const uint8_t* field = frame + 10;

    if (syncd == 0xFFFF) {
        if (!g->in_progress)
            return;
        if (g->bits_held + dfl > kMaxPacketBits) {
            gse_bb_count_up(g->stats.framing_errors);
            g->bits_held = 0;
            g->in_progress = 0;
            return;
        }
        append(g, field, 0, dfl);
        // A packet that ends exactly with this field goes out now, since a next frame with its
        // first start at bit 0 would discard the held bits.
        if (g->bits_held >= 16 && g->bits_held == 8 * packet_length(g->packet, 0)) {
            deliver_packet(g, g->bits_held);
            g->bits_held = 0;
        }
        return;
    }

    if (g->in_progress && syncd > 0) {
        if (g->bits_held + syncd <= kMaxPacketBits) {
            append(g, field, 0, syncd);
            // Delivery comes before the label is cleared: this packet began in an earlier frame
            // and may re-use a label from there.
            deliver_packet(g, g->bits_held);
        } else {
            gse_bb_count_up(g->stats.framing_errors);
        }
    }
    g->bits_held = 0;
    g->label_valid = 0;  // labels are re-used only within one frame

    int p = syncd;
    // The length is known only with the whole 16-bit header in the field; fewer bits are held over
    // like a cut packet.
    while (dfl - p >= 16) {
        if (is_padding(field, p)) {
            p = dfl;
            break;
        }
        const int bits = 8 * packet_length(field, p);
        if (p + bits > dfl)
            break;
        bit_copy(g->packet, field, 0, p, bits);
        deliver_packet(g, bits);
        p += bits;
    }
    g->bits_held = 0;
    // The tail is empty, shorter than a header or shorter than its own packet of at most 4097
    // bytes, so it fits the buffer.
    append(g, field, p, dfl - p);
    g->in_progress = 1;
}
