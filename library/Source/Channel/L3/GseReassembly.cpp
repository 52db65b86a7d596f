/*
 * Rebuilds GSE packets from baseband data fields and passes each finished one to a callback. The
 * Feed methods strip their outer framing; FeedDataField finds the first packet start and realigns
 * fields that are not byte-aligned, and Run cuts the bytes into packets. Packets may span fields,
 * so the state, the partial packet and leftover bits persist between calls, and fields must be fed
 * in order. The static getters read header fields of a single packet.
 */
#include "Channel/L3/GseReassembly.h"

#include <algorithm>

#include "Channel/L3/L3FrameParser.h"

namespace Kvapi {

namespace {
// The field length is a 16-bit count of bits, so a shifted field gives at most (65535 - 1 + 8) / 8
// = 8192 bytes. The buffer has one more for the leftover bits.
constexpr size_t kShiftBytes = 8192;
// Two fixed bytes and the largest 12-bit length, 4095, make 4097, so a packet grows without
// reallocation.
constexpr size_t kMaxPacket = 4098;
constexpr size_t kBbHeaderBytes = 10;
} // namespace

GseReassembler::GseReassembler() : m_shift(kShiftBytes + 1)
{
    m_packet.reserve(kMaxPacket);
}

void GseReassembler::Reset()
{
    m_state = kResync;
    m_remaining = 0;
    m_packet.clear();
}

// Returns -1 for a complete packet, with both S and E set, as it carries no fragment id.
int GseReassembler::GetFragmentId(const uint8_t* p, size_t n)
{
    if (n < 3 || (GetS(p, n) == 1 && GetE(p, n) == 1))
        return -1;
    return p[2];
}

// Only a first fragment, S set and E clear, has this field. Bytes 0x05 0xDC give 1500.
int GseReassembler::GetTotalLength(const uint8_t* p, size_t n)
{
    if (n < 5 || GetS(p, n) != 1 || GetE(p, n) != 0)
        return -1;
    return (p[3] << 8) | p[4];
}

int GseReassembler::GetProtocolType(const uint8_t* p, size_t n)
{
    if (GetS(p, n) != 1)
        return -1;
    // A first fragment has the fragment id and total length, three bytes, ahead of the type, which
    // moves it from 2 to 5.
    const size_t at = GetE(p, n) == 1 ? 2 : 5;
    if (n < at + 2)
        return -1;
    return (p[at] << 8) | p[at + 1];
}

const uint8_t* GseReassembler::GetLabel(const uint8_t* p, size_t n, size_t* labelLength)
{
    *labelLength = 0;
    if (GetS(p, n) != 1)
        return nullptr;
    const int lt = GetLabelType(p, n);
    // Label types other than 0 and 1 carry no label, which is reported as null with length 0.
    const size_t len = lt == 0 ? 6 : (lt == 1 ? 3 : 0);
    const size_t at = GetE(p, n) == 1 ? 4 : 7;
    if (len == 0 || n < at + len)
        return nullptr;
    *labelLength = len;
    return p + at;
}

int GseReassembler::GetHeaderLength(const uint8_t* p, size_t n)
{
    if (n < 1)
        return -1;
    if (GetS(p, n) == 0)
        return 3;
    const int lt = GetLabelType(p, n);
    // Two fixed bytes, two of protocol type and a label of 6, 3 or 0 bytes; a first fragment adds
    // three, so the longest header is 13.
    const int base = lt == 0 ? 10 : (lt == 1 ? 7 : 4);
    return GetE(p, n) == 0 ? base + 3 : base;
}

// Tests the length the packet declares, not the bytes gathered so far. That length leaves out the
// two fixed bytes: a complete packet with a 6-byte label must declare at least 8.
bool GseReassembler::IsHeaderComplete(const uint8_t* p, size_t n)
{
    return n >= 2 && GetGseLength(p, n) >= GetHeaderLength(p, n) - 2;
}

void GseReassembler::FeedL3Frame(const uint8_t* l3, size_t length, Callback cb, void* context)
{
    if (length < kL3FixedBytes + 1 || l3[0] != kL3SyncByte)
        return;
    // The baseband header starts at byte 4, and the count covers what follows it: a frame of 1000
    // bytes leaves 986.
    FeedDataField(l3 + 4, length - 4 - kBbHeaderBytes, cb, context);
}

void GseReassembler::FeedL3Record(const uint8_t* record, size_t length, Callback cb, void* context)
{
    if (length < 8)
        return;
    FeedL3Frame(record + 8, length - 8, cb, context);
}

void GseReassembler::FeedBbFrame(const uint8_t* bbframe, size_t length, Callback cb, void* context)
{
    if (length < kBbHeaderBytes + 1)
        return;
    FeedDataField(bbframe, length - kBbHeaderBytes, cb, context);
}

void GseReassembler::FeedBytes(const uint8_t* bytes, size_t length, bool skipFirst, Callback cb, void* context)
{
    if (skipFirst) {
        if (length == 0)
            return;
        // A packet starts right after the skipped byte, so an unfinished one is dropped. Without
        // the skip the start is unknown and the bytes continue the packet in progress.
        Run(bytes + 1, length - 1, true, 0, cb, context);
    } else {
        Run(bytes, length, false, 0, cb, context);
    }
}

void GseReassembler::FeedDataField(const uint8_t* bb, size_t available, Callback cb, void* context)
{
    const int tsGs = bb[0] >> 6;
    if (tsGs == 0 || tsGs == 3)
        return;
    // Length and sync distance are in bits: 0x1C20 is 7200 bits, or 900 bytes. For type 1 the
    // first packet is taken to start at bit 0.
    const int dfl = (bb[4] << 8) | bb[5];
    int syncd = tsGs == 1 ? 0 : (bb[7] << 8) | bb[8];
    if (available < static_cast<size_t>(dfl / 8))
        return;
    // 0xFFFF means that no packet starts in this field, so it can only continue an earlier one.
    const bool startKnown = syncd != 0xFFFF;
    if (startKnown && syncd > dfl)
        return;
    const uint8_t* in = bb + kBbHeaderBytes;
    // The last byte may hold only the top bits of the field: never read past what is there.
    auto at = [&](size_t i) -> unsigned { return i < available ? in[i] : 0u; };
    // The first d bits complete the byte left over from the previous field. With a sync distance
    // of 12, d is 4, the upper half of out[0] comes from m_carry, and the packet starts at out[2],
    // as (12 + 7) / 8 is 2.
    if ((startKnown && syncd % 8 != 0) || (!startKnown && m_carried > 0)) {
        const int d = startKnown ? syncd % 8 : 8 - m_carried;
        const size_t outLen = static_cast<size_t>(dfl - d + 8) / 8;
        uint8_t* out = m_shift.data();
        out[0] = static_cast<uint8_t>((m_carry & (0xFFu << d)) | (at(0) >> (8 - d)));
        for (size_t i = 1; i <= outLen; ++i)
            out[i] = static_cast<uint8_t>((at(i - 1) << d) | (at(i) >> (8 - d)));
        // The bits past the last whole byte wait here: 96 bits with d = 4 give 12 bytes and 4
        // carried bits.
        m_carry = out[outLen];
        m_carried = (dfl + 8 - d) % 8;
        Run(out, outLen, startKnown, startKnown ? static_cast<size_t>(syncd + 7) / 8 : 0, cb, context);
        return;
    }
    const size_t n = static_cast<size_t>(dfl) / 8;
    m_carried = dfl % 8;
    m_carry = m_carried > 0 ? static_cast<uint8_t>(at(n)) : 0;
    Run(in, n, startKnown, startKnown ? static_cast<size_t>(syncd) / 8 : 0, cb, context);
}

void GseReassembler::Run(const uint8_t* bytes, size_t n, bool startKnown, size_t start, Callback cb, void* context)
{
    size_t pos = 0;
    bool firstBoundary = true;
    // A header or packet that cannot end by the known start was padding or is broken:
    // take the start rather than run over it and lose the whole field.
    if (startKnown && ((m_state == kFixedHeader && 2 - m_packet.size() > start) ||
                       (m_state == kPacket && m_remaining > start)))
        m_state = kResync;
    for (;;) {
        switch (m_state) {
        case kResync:
            m_packet.clear();
            // A start already passed or beyond the data cannot be used, so the rest of the field
            // is skipped.
            if (!startKnown || start < pos || start > n)
                return;
            pos = start;
            m_state = kBoundary;
            break;
        case kBoundary:
            if (firstBoundary) {
                firstBoundary = false;
                // Checked once per call: if the first boundary differs from the announced start,
                // the announced start wins.
                if (startKnown && pos != start) {
                    m_state = kResync;
                    break;
                }
            }
            if (pos >= n)
                return;
            m_packet.clear();
            m_state = kFixedHeader;
            break;
        case kFixedHeader: {
            // The two fixed bytes may be split between fields, so one may already be here.
            const size_t take = std::min(2 - m_packet.size(), n - pos);
            m_packet.insert(m_packet.end(), bytes + pos, bytes + pos + take);
            pos += take;
            if (m_packet.size() < 2)
                return;
            const uint8_t* p = m_packet.data();
            // Four zero bits at the top mark padding, which fills the rest of the field.
            if ((p[0] & 0xF0) == 0) {
                m_state = kPadding;
            } else if (IsHeaderComplete(p, m_packet.size())) {
                m_remaining = static_cast<size_t>(GetGseLength(p, m_packet.size()));
                m_state = kPacket;
            } else {
                m_state = kResync;
            }
            break;
        }
        case kPadding:
            m_state = kBoundary;
            return;
        case kPacket: {
            const size_t take = std::min(m_remaining, n - pos);
            m_packet.insert(m_packet.end(), bytes + pos, bytes + pos + take);
            pos += take;
            m_remaining -= take;
            if (m_remaining > 0)
                return;
            // m_packet holds the whole packet with its fixed bytes, and is cleared for the next
            // one after the callback returns.
            cb(context, m_packet);
            m_state = kBoundary;
            break;
        }
        }
    }
}

} // namespace Kvapi
