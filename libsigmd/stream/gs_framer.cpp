/*
 * Fills baseband frames bit by bit with encapsulated records. gs_framer_write first sends the rest
 * of a packet that the last frame cut off, then pulls a record, has build_packet wrap it and
 * copy_packet place what fits, until the frame is full or the callback runs dry. The header comes
 * last, when DFL and SYNCD are known. The packet buffer and sent_bits carry a split packet between
 * calls, so the frames of one framer must be sent in the order they were written.
 */
#include "stream/gs_framer.h"

#include <algorithm>
#include <cstring>

#include "core/utils.h"
#include "stream/bbheader_internal.h"

namespace {

constexpr int kGsFramerHeaderBits = 80;
constexpr int kRecordMax = 4095;
constexpr int kPacketMax = 4097;  // 2-byte header, protocol type, 6-byte label, 4087-byte PDU
constexpr int kMaxFrameBits = 8 * sigmd_bb::kMaxFrameBytes;

} // namespace

struct gs_framer {
    uint8_t label_type;
    int label_len;
    void* opaque;
    gs_framer_read_cb read_cb;
    uint8_t ext_code;
    uint8_t matype1;
    uint8_t matype2;
    int ext_toggle;
    uint8_t packet[kPacketMax];
    // A packet is pending while sent_bits is below packet_bits; both are zero in a new framer, so
    // its first frame starts with a fresh record.
    int packet_bits;
    int sent_bits;
    uint8_t record[kRecordMax];
    uint8_t label[8];
    int label_valid;
};

gs_framer* gs_framer_init(const gs_framer_settings* settings)
{
    if (!settings || settings->label_type > 2 || settings->ext_code > 5 || !settings->read_cb)
        return nullptr;
    dvbs2_crc8_once();
    if (!dvbs2_crc8_engine)
        return nullptr;
    auto* g = static_cast<gs_framer*>(sigmd_mallocz(sizeof(gs_framer)));
    if (!g)
        return nullptr;
    static const int kLabelLength[3] = {6, 3, 0};
    g->label_type = settings->label_type;
    g->label_len = kLabelLength[settings->label_type];
    g->opaque = settings->opaque;
    g->read_cb = settings->read_cb;
    g->ext_code = settings->ext_code;
    g->matype1 = static_cast<uint8_t>(0x80 | (settings->sis & 1) << 5 | (settings->ccm & 1) << 4 |
                                      (settings->gse_lite & 1) << 2);
    g->matype2 = (settings->sis & 1) ? 0 : settings->isi;
    return g;
}

void gs_framer_end(gs_framer* g)
{
    sigmd_free(g);
}

namespace {

// One complete GSE packet (start and end set, no fragment fields) of a record.
void build_packet(gs_framer* g, int record_len)
{
    // The label is right-aligned in record bytes 2-7: a 3-byte label starts at 8 - 3 = 5.
    const uint8_t* label = g->record + 8 - g->label_len;
    int lt = g->label_type;
    int label_bytes = g->label_len;
    if (label_bytes > 0) {
        if (g->label_valid && std::memcmp(g->label, label, static_cast<size_t>(label_bytes)) == 0) {
            lt = 3;  // the label of the previous packet in this frame
            label_bytes = 0;
        } else {
            std::memcpy(g->label, label, static_cast<size_t>(label_bytes));
            g->label_valid = 1;
        }
    }
    const int pdu = record_len - 8;
    const int total = 4 + label_bytes + pdu;
    // GSE_Length leaves out its own two header bytes. The longest record, 4095 bytes with a 6-byte
    // label, gives 4 + 6 + 4087 - 2 = 4095, the most that 12 bits hold.
    const int gse_length = total - 2;
    uint8_t* p = g->packet;
    p[0] = static_cast<uint8_t>(0xC0 | lt << 4 | gse_length >> 8);
    p[1] = static_cast<uint8_t>(gse_length);
    p[2] = g->record[0];
    p[3] = g->record[1];
    std::memcpy(p + 4, label, static_cast<size_t>(label_bytes));
    std::memcpy(p + 4 + label_bytes, g->record + 8, static_cast<size_t>(pdu));
    g->packet_bits = 8 * total;
    g->sent_bits = 0;
}

// Copies what fits of the current packet to bit pos; returns the new position.
int copy_packet(gs_framer* g, uint8_t* frame, int pos, int frame_bits)
{
    const int n = std::min(g->packet_bits - g->sent_bits, frame_bits - pos);
    bit_copy(frame, g->packet, pos, g->sent_bits, n);
    g->sent_bits += n;
    return pos + n;
}

} // namespace

int gs_framer_write(gs_framer* g, uint8_t* frame, int frame_bits, int pad)
{
    if (frame_bits <= kGsFramerHeaderBits || frame_bits > kMaxFrameBits)
        return -1;
    g->label_valid = 0;  // labels are re-used within one frame only
    int pos = kGsFramerHeaderBits;
    int syncd = 0xFFFF;
    if (g->sent_bits < g->packet_bits)
        pos = copy_packet(g, frame, pos, frame_bits);
    while (pos < frame_bits) {
        const int len = g->read_cb(g->opaque, g->record, kRecordMax);
        if (len < 8 || len > kRecordMax) {
            // Refusing here, before the toggle and the header are touched, leaves the frame as it
            // was; a frame that already holds data is closed with zeros instead.
            if (!pad && pos == kGsFramerHeaderBits)
                return -1;
            bit_zero(frame, pos, frame_bits - pos);
            break;
        }
        build_packet(g, len);
        // SYNCD points at the first packet that starts in this frame, so it is set once; a
        // carried-over rest alone leaves it at 0xFFFF.
        if (syncd == 0xFFFF)
            syncd = pos - kGsFramerHeaderBits;
        pos = copy_packet(g, frame, pos, frame_bits);
    }
    const uint8_t zero[2] = {0, 0};
    const uint8_t matype1 = static_cast<uint8_t>(g->matype1 | sigmd_bb::next_ext_bits(g->ext_code, &g->ext_toggle));
    // DFL counts the packet bits but not the zero fill.
    sigmd_bb::write_header(frame, matype1, g->matype2, zero, pos - kGsFramerHeaderBits, 0, syncd, 1);
    return 0;
}
