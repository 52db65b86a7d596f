/*
 * Builds IP output packets in place around payload already in the caller's buffer, and computes
 * the FEC packets that go with them. WriteHeaders works from HeaderBytes and UdpLength, fills the
 * headers from Ethernet downwards and finishes with the UDP checksum, so the payload must be
 * complete by then. IpTxFec XORs media packets into one row buffer and one buffer per column, and
 * passes a full block to the sink when the next packet for that buffer arrives. The SDI helpers
 * convert any byte range of a frame on its own, so packets need no shared conversion state. The
 * remaining functions are stateless timing and address rules.
 */
#include "Channel/Base/IpTxFormat.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "KvapiVidStd.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "Xp/Net/IpAddress.h"

namespace Kvapi {

using namespace IpTx;

namespace {

void Put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void Put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint16_t ByteSwap16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }

} // namespace

// --- checksums --------------------------------------------------------------------------

uint32_t IpChecksumAdd(uint32_t sum, const uint8_t* data, size_t bytes)
{
    // Native-order words summed wide; the one's-complement sum commutes with the byte
    // swap, so the folded result is swapped once at the end.
    uint64_t acc = 0;
    size_t i = 0;
    // Adding 32-bit halves is equivalent to adding 16-bit words, since 2^16 counts as 1 in
    // one's-complement arithmetic. The 64-bit accumulator collects the carries, and memcpy permits
    // unaligned data.
    for (; i + 8 <= bytes; i += 8) {
        uint64_t w;
        std::memcpy(&w, data + i, 8);
        acc += w & 0xFFFFFFFFu;
        acc += w >> 32;
    }
    for (; i + 2 <= bytes; i += 2) {
        uint16_t w;
        std::memcpy(&w, data + i, 2);
        acc += w;
    }
    if (i < bytes) {
        const uint8_t last[2] = {data[i], 0};
        uint16_t w;
        std::memcpy(&w, last, 2);
        acc += w;
    }
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    // Example for a little-endian host: the bytes 12 34 load as 0x3412 and swap back to 0x1234,
    // the value network order gives.
    uint16_t folded = uint16_t(acc);
    if constexpr (std::endian::native == std::endian::little)
        folded = ByteSwap16(folded);
    uint32_t total = sum + folded;
    return (total & 0xFFFF) + (total >> 16);
}

uint16_t IpChecksumFold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

namespace {

// Complemented, and a zero result is sent as 0xFFFF.
uint16_t Finish(uint32_t sum)
{
    const uint16_t c = uint16_t(~IpChecksumFold(sum));
    // In UDP a zero checksum field means that none was computed. 0xFFFF is the other
    // one's-complement form of zero, so a receiver's sum still verifies.
    return c == 0 ? 0xFFFF : c;
}

} // namespace

// --- headers ----------------------------------------------------------------------------

void IpTxFormat::Configure(const IpTxStream& stream)
{
    m_Stream = stream;
    const uint8_t* last = m_Stream.m_SrcIp + (m_Stream.m_Ipv6 ? 14 : 2);
    m_Ssrc = uint32_t(m_Stream.m_SsrcChannel) << 16 | uint32_t(last[1]) << 8 | last[0];
}

void IpTxFormat::ResetCounters()
{
    m_IpId = 0;
    m_Seq[0] = m_Seq[1] = m_Seq[2] = 0;
    m_FrameCount = 0;
    m_EndOfFrame = false;
}

void IpTxWriteRtpHeader(uint8_t* header, uint8_t payloadType, uint16_t sequence,
                        uint32_t timestamp, uint32_t ssrc)
{
    header[0] = 0x80;
    header[1] = payloadType;
    Put16(header + 2, sequence);
    Put32(header + 4, timestamp);
    header[8] = uint8_t(ssrc);
    header[9] = uint8_t(ssrc >> 8);
    header[10] = uint8_t(ssrc >> 16);
    header[11] = uint8_t(ssrc >> 24);
}

uint8_t IpTxFormat::MediaPayloadType() const
{
    return m_Stream.m_Sdi ? kPtSdi : kPtTs;
}

// Must agree with what WriteHeaders emits, because the frame start is found by subtracting this
// value. SDI media over untagged IPv4 with RTP takes 14 + 20 + 8 + 12 + 8 = 62 bytes. The FEC
// header is not counted, as it belongs to the FEC payload.
int IpTxFormat::HeaderBytes(IpTxKind kind) const
{
    int n = kEthernet + (m_Stream.m_Ipv6 ? kIpv6 : kIpv4) + kUdp;
    // A priority alone also needs the tag, which then carries VLAN ID 0.
    if (m_Stream.m_VlanId != 0 || m_Stream.m_VlanPriority != 0)
        n += kVlanTag;
    if (m_Stream.m_Rtp)
        n += kRtp;
    if (m_Stream.m_Sdi && kind == IpTxKind::Media)
        n += kHbrmt;
    return n;
}

// Excludes the IP header. An SDI media payload of 1376 bytes gives 8 + 1376 + 12 + 8 = 1404 with
// RTP.
int IpTxFormat::UdpLength(IpTxKind kind, int payload) const
{
    int n = kUdp + payload;
    if (m_Stream.m_Rtp)
        n += kRtp;
    if (m_Stream.m_Sdi && kind == IpTxKind::Media)
        n += kHbrmt;
    return n;
}

uint8_t* IpTxFormat::WriteHeaders(uint8_t* payload, int payloadBytes, IpTxKind kind,
                                  uint32_t rtpTimestamp)
{
    const IpTxStream& s = m_Stream;
    // The caller must leave at least HeaderBytes(kind) writable bytes in front of the payload.
    uint8_t* frame = payload - HeaderBytes(kind);
    uint8_t* p = frame;

    std::memcpy(p, s.m_DstMac, 6);
    std::memcpy(p + 6, s.m_SrcMac, 6);
    p += 12;
    if (s.m_VlanId != 0 || s.m_VlanPriority != 0) {
        Put16(p, 0x8100);
        // Priority occupies the top 3 bits and the VLAN ID the low 12: priority 5 with ID 100
        // gives 0xA064.
        Put16(p + 2, uint32_t(s.m_VlanPriority & 7) << 13 | uint32_t(s.m_VlanId & 0xFFF));
        p += 4;
    }
    Put16(p, s.m_Ipv6 ? 0x86DD : 0x0800);
    p += 2;

    const int udpLength = UdpLength(kind, payloadBytes);
    uint8_t* ip = p;
    if (s.m_Ipv6) {
        // The traffic class straddles two bytes after the version nibble: DiffServ 0xB8 gives
        // 0x6B, 0x80. The flow label stays 0.
        ip[0] = uint8_t(0x60 | s.m_DiffServ >> 4);
        ip[1] = uint8_t(s.m_DiffServ << 4);
        ip[2] = ip[3] = 0;
        Put16(ip + 4, uint32_t(udpLength));
        ip[6] = 17;
        ip[7] = s.m_Ttl;
        std::memcpy(ip + 8, s.m_SrcIp, 16);
        std::memcpy(ip + 24, s.m_DstIp, 16);
        p += kIpv6;
    } else {
        ip[0] = 0x45;
        ip[1] = s.m_DiffServ;
        // The IPv4 total length includes its own header, unlike the IPv6 payload length above.
        Put16(ip + 2, uint32_t(udpLength + kIpv4));
        Put16(ip + 4, m_IpId);
        // Sets Don't Fragment with a fragment offset of 0.
        Put16(ip + 6, 0x4000);
        ip[8] = s.m_Ttl;
        ip[9] = 17;
        // The field has to be zero while the header is summed. It stays zero when the card fills
        // it in.
        ip[10] = ip[11] = 0;
        std::memcpy(ip + 12, s.m_SrcIp, 4);
        std::memcpy(ip + 16, s.m_DstIp, 4);
        if (!s.m_CardChecksums)
            Put16(ip + 10, Finish(IpChecksumAdd(0, ip, kIpv4)));
        ++m_IpId;
        p += kIpv4;
    }

    uint8_t* udp = p;
    const int portOffset = kind == IpTxKind::Row ? kRowPortOffset
                           : kind == IpTxKind::Column ? kColumnPortOffset
                                                      : 0;
    Put16(udp, s.m_SrcPort);
    // With media on port 5000, column FEC goes to 5002 and row FEC to 5004.
    Put16(udp + 2, uint32_t(s.m_DstPort + portOffset) & 0xFFFF);
    Put16(udp + 4, uint32_t(udpLength));
    udp[6] = udp[7] = 0;
    p += kUdp;

    if (s.m_Rtp) {
        const bool media = kind == IpTxKind::Media;
        uint8_t pt = media ? MediaPayloadType() : (s.m_Sdi ? kPtSdiFec : kPtTsFec);
        // The marker goes on SDI media only. FEC packets written while the end-of-frame flag is
        // set do not carry it.
        if (media && s.m_Sdi && m_EndOfFrame)
            pt |= 0x80;
        IpTxWriteRtpHeader(p, pt, m_Seq[int(kind)]++, rtpTimestamp,
                           (media || s.m_Sdi) ? m_Ssrc : 0);
        p += kRtp;
    } else {
        ++m_Seq[int(kind)];  // still counts the packets (drop emulation uses it)
    }
    if (s.m_Sdi && kind == IpTxKind::Media) {
        p[0] = 0x08;
        p[1] = m_FrameCount;
        p[2] = s.m_FecMode == 0 ? 0 : s.m_FecRows != 0 ? 0x04 : 0x02;
        p[3] = 0;
        // A standard without format bytes still produces a packet, with these three bytes zero.
        if (!HbrmtFormatBytes(s.m_VideoStandard, p + 4))
            p[4] = p[5] = p[6] = 0;
        p[7] = 0;
        p += kHbrmt;
    }

    // Runs last because the sum covers the RTP and HBRMT headers as well as the payload. The
    // pseudo-header (both addresses, protocol 17 and the UDP length) is summed first; its pieces
    // have even lengths, so the possibly odd datagram can follow.
    if (!s.m_CardChecksums) {
        uint32_t sum = 0;
        if (s.m_Ipv6) {
            sum = IpChecksumAdd(sum, ip + 8, 32);
            const uint8_t tail[8] = {0, 0, uint8_t(udpLength >> 8), uint8_t(udpLength), 0, 0, 0, 17};
            sum = IpChecksumAdd(sum, tail, 8);
        } else {
            sum = IpChecksumAdd(sum, ip + 12, 8);
            const uint8_t tail[4] = {0, 17, uint8_t(udpLength >> 8), uint8_t(udpLength)};
            sum = IpChecksumAdd(sum, tail, 4);
        }
        sum = IpChecksumAdd(sum, udp, size_t(udpLength));
        Put16(udp + 6, Finish(sum));
    }
    return frame;
}

// --- FEC --------------------------------------------------------------------------------

bool IpTxFec::Configure(int mode, int columns, int rows, bool sdi, int protectedBytes)
{
    // Fold XORs four bytes at a time, hence the multiple of 4. A rejected call leaves the previous
    // configuration in place.
    if (columns < 0 || rows < 0 || columns > kMaxColumns || rows > kMaxColumns ||
        protectedBytes <= 0 || protectedBytes > kMaxProtected || protectedBytes % 4 != 0)
        return false;
    m_Mode = mode;
    m_Columns = mode == 0 ? 0 : columns;
    m_Rows = mode == 0 ? 0 : rows;
    m_Sdi = sdi;
    m_Protected = protectedBytes;
    m_Row.m_Bytes.assign(size_t(kFecHeader + protectedBytes), 0);
    m_ColumnBuffers.clear();
    // Rows without columns still need one buffer, since all packets then belong to a single
    // column.
    if (m_Rows != 0)
        m_ColumnBuffers.resize(size_t(std::max(m_Columns, 1)));
    for (Buffer& b : m_ColumnBuffers)
        b.m_Bytes.assign(size_t(kFecHeader + protectedBytes), 0);
    Reset();
    return true;
}

void IpTxFec::Reset()
{
    m_Index = 0;
    m_Row.m_Count = 0;
    for (size_t i = 0; i < m_ColumnBuffers.size(); ++i) {
        // Modes 1 and 2 stagger the columns so that they do not all complete at once.
        const bool staggered = m_Mode == 1 || m_Mode == 2;
        // With 5 rows, columns 0 to 5 start at 0, -1, -2, -3, -4, 0. The buffer bytes need no
        // clearing because Init overwrites them at the start of each block.
        m_ColumnBuffers[i].m_Count = staggered && m_Rows != 0 ? -int32_t(i % size_t(m_Rows)) : 0;
    }
}

// Starts a block with its first packet. The sequence number copied here is the block's base and
// Fold leaves it alone; the other copied RTP fields, the length and the data become running XORs.
void IpTxFec::Init(Buffer& b, IpTxKind kind, const uint8_t* rtp, const uint8_t* data) const
{
    uint8_t* h = b.m_Bytes.data();
    std::memset(h, 0, kFecHeader);
    const bool row = kind == IpTxKind::Row;
    if (m_Sdi) {
        h[0] = rtp[0] & 0x3F;
        h[1] = rtp[1];
        h[2] = rtp[2];
        h[3] = rtp[3];
        std::memcpy(h + 4, rtp + 4, 4);
        Put16(h + 8, uint32_t(m_Protected));
        // Offset between protected packets, then their number, each shifted left by 6. For 10
        // columns and 5 rows, a column packet gets 0x0280 and 0x0140, and a row packet 0x0040 and
        // 0x0280.
        Put16(h + 12, row ? 0x0040 : uint32_t(m_Columns) << 6);
        Put16(h + 14, row ? uint32_t(m_Columns) << 6 : uint32_t(m_Rows) << 6);
    } else {
        h[0] = rtp[2];
        h[1] = rtp[3];
        Put16(h + 2, uint32_t(m_Protected));
        h[4] = rtp[1] & 0x7F;
        std::memcpy(h + 8, rtp + 4, 4);
        h[12] = row ? 0x40 : 0;
        h[13] = uint8_t(row ? 1 : m_Columns);
        h[14] = uint8_t(row ? m_Columns : m_Rows);
    }
    std::memcpy(h + kFecHeader, data, size_t(m_Protected));
}

void IpTxFec::Fold(Buffer& b, const uint8_t* rtp, const uint8_t* data) const
{
    uint8_t* h = b.m_Bytes.data();
    if (m_Sdi) {
        h[0] ^= rtp[0] & 0x3F;
        h[1] ^= rtp[1];
        for (int i = 0; i < 4; ++i)
            h[4 + i] ^= rtp[4 + i];
        // All packets have the same length, so this field ends as 0 for an even number of packets
        // and as m_Protected for an odd one.
        h[8] ^= uint8_t(m_Protected >> 8);
        h[9] ^= uint8_t(m_Protected);
    } else {
        h[2] ^= uint8_t(m_Protected >> 8);
        h[3] ^= uint8_t(m_Protected);
        h[4] ^= rtp[1] & 0x7F;
        for (int i = 0; i < 4; ++i)
            h[8 + i] ^= rtp[4 + i];
    }
    uint8_t* dst = h + kFecHeader;
    for (int i = 0; i < m_Protected; i += 4) {
        uint32_t a, x;
        std::memcpy(&a, dst + i, 4);
        std::memcpy(&x, data + i, 4);
        a ^= x;
        std::memcpy(dst + i, &a, 4);
    }
}

// The sink receives a pointer into the block's own buffer, which Add refills right after the call,
// so the bytes must be used or copied before the sink returns.
void IpTxFec::Send(Buffer& b, IpTxKind kind, const Sink& sink) const
{
    uint8_t* h = b.m_Bytes.data();
    if (m_Sdi)
        h[0] &= 0x3F;
    else
        h[4] |= 0x80;
    sink(kind, h, kFecHeader + m_Protected);
}

void IpTxFec::Add(const uint8_t* rtp, const uint8_t* data, const Sink& sink)
{
    if (!Enabled())
        return;
    // Wrap example with 10 columns: after 65534 comes 10 + 5 = 15, whose residue matches 65535.
    // Adding the column count also keeps the index nonzero when 65535 is a multiple of it; an
    // index of 0 would suppress the row packet due at that point.
    const uint32_t index = m_Index;
    if (m_Columns != 0) {
        if (index % uint32_t(m_Columns) != 0) {
            Fold(m_Row, rtp, data);
        } else {
            // A full row waits here until the next row's first packet arrives. Index 0 has no
            // earlier row to send.
            if (index != 0)
                Send(m_Row, IpTxKind::Row, sink);
            Init(m_Row, IpTxKind::Row, rtp, data);
        }
    }
    if (m_Rows != 0) {
        const size_t column = m_Columns != 0 ? index % uint32_t(m_Columns) : 0;
        Buffer& c = m_ColumnBuffers[column];
        // Tested before the fold case, as a full column also has a positive count. Example in mode
        // 1 with 4 columns and 2 rows: column 1 starts at -1, skips packet 1, starts with packet
        // 5, folds packet 9, and is sent when packet 13 opens the next block.
        if (c.m_Count == m_Rows) {
            Send(c, IpTxKind::Column, sink);
            c.m_Count = 0;
            Init(c, IpTxKind::Column, rtp, data);
        } else if (c.m_Count > 0) {
            Fold(c, rtp, data);
        } else if (c.m_Count == 0) {
            Init(c, IpTxKind::Column, rtp, data);
        }
        // A staggered column (negative count) protects nothing until it reaches 0.
        ++c.m_Count;
    }
    // The index is 16 bits on the wire; it wraps so that its residue modulo L continues.
    if (index == 65534)
        m_Index = m_Columns != 0 ? uint32_t(m_Columns) + 65535u % uint32_t(m_Columns) : 0;
    else
        m_Index = index + 1;
}

// --- SDI payload ------------------------------------------------------------------------

namespace {

inline void RepackGroup(const uint8_t* in, uint8_t* out)
{
    // Assembled byte by byte, so the result does not depend on host byte order. If only the first
    // sample is set, to 0x3FF, the input FF 03 00 00 00 becomes FF C0 00 00 00.
    const uint64_t v = uint64_t(in[0]) | uint64_t(in[1]) << 8 | uint64_t(in[2]) << 16 |
                       uint64_t(in[3]) << 24 | uint64_t(in[4]) << 32;
    const uint64_t s0 = v & 0x3FF, s1 = (v >> 10) & 0x3FF, s2 = (v >> 20) & 0x3FF,
                   s3 = (v >> 30) & 0x3FF;
    const uint64_t w = s0 << 30 | s1 << 20 | s2 << 10 | s3;
    out[0] = uint8_t(w >> 32);
    out[1] = uint8_t(w >> 24);
    out[2] = uint8_t(w >> 16);
    out[3] = uint8_t(w >> 8);
    out[4] = uint8_t(w);
}

// One group of the frame into a 5-byte scratch, zero-filled past the frame's end.
void RepackGroupAt(const uint8_t* frame, size_t frameBytes, size_t group, uint8_t* out)
{
    uint8_t in[5] = {};
    const size_t start = group * 5;
    if (start < frameBytes)
        std::memcpy(in, frame + start, std::min<size_t>(5, frameBytes - start));
    RepackGroup(in, out);
}

} // namespace

void SdiRepackRange(const uint8_t* frame, size_t frameBytes, size_t offset, size_t bytes,
                    uint8_t* out)
{
    // Ranges need not align to groups. Offset 1376 with 1376 bytes takes 4 bytes to finish a
    // group, 274 whole groups up to 2750, then the first 2 bytes of the next group.
    size_t pos = offset;
    const size_t end = offset + bytes;
    // Leading part of a group.
    if (pos % 5 != 0 && pos < end) {
        uint8_t g[5];
        RepackGroupAt(frame, frameBytes, pos / 5, g);
        // The range may end inside the same group it starts in.
        const size_t n = std::min(end - pos, 5 - pos % 5);
        std::memcpy(out, g + pos % 5, n);
        out += n;
        pos += n;
    }
    // Whole groups inside the frame.
    const size_t wholeEnd = std::min(end, frameBytes) / 5 * 5;
    for (; pos + 5 <= wholeEnd; pos += 5, out += 5)
        RepackGroup(frame + pos, out);
    // What is left: a group that ends the range or the frame early, then zeros past the
    // frame.
    const size_t frameEnd = std::min(end, frameBytes);
    // Fewer than five bytes remain, starting on a group boundary. The group is converted whole in
    // scratch because its output bytes mix bits from several input bytes.
    if (pos < frameEnd) {
        uint8_t g[5];
        RepackGroupAt(frame, frameBytes, pos / 5, g);
        const size_t n = frameEnd - pos;
        std::memcpy(out, g, n);
        out += n;
        pos += n;
    }
    if (pos < end)
        std::memset(out, 0, end - pos);
}

bool HbrmtFormatBytes(int videoStandard, uint8_t out[3])
{
    static const struct
    {
        int m_Std;
        uint8_t m_Bytes[3];
    } table[] = {
        {KVAPI_VIDSTD_1080P50, {0x02, 0x11, 0x21}},      {KVAPI_VIDSTD_1080P50B, {0x12, 0x11, 0x21}},
        {KVAPI_VIDSTD_1080P59_94, {0x02, 0x11, 0x11}},   {KVAPI_VIDSTD_1080P59_94B, {0x12, 0x11, 0x11}},
        {KVAPI_VIDSTD_1080P60, {0x02, 0x11, 0x01}},      {KVAPI_VIDSTD_1080P60B, {0x12, 0x11, 0x01}},
        {KVAPI_VIDSTD_1080I50, {0x02, 0x01, 0x21}},      {KVAPI_VIDSTD_1080I59_94, {0x02, 0x01, 0x11}},
        {KVAPI_VIDSTD_1080I60, {0x02, 0x01, 0x01}},      {KVAPI_VIDSTD_1080P23_98, {0x02, 0x11, 0xB1}},
        {KVAPI_VIDSTD_1080P24, {0x02, 0x11, 0xA1}},      {KVAPI_VIDSTD_1080P25, {0x02, 0x11, 0x81}},
        {KVAPI_VIDSTD_1080P29_97, {0x02, 0x11, 0x71}},   {KVAPI_VIDSTD_1080P30, {0x02, 0x11, 0x61}},
        {KVAPI_VIDSTD_1080PSF23_98, {0x02, 0x21, 0xB1}}, {KVAPI_VIDSTD_1080PSF24, {0x02, 0x21, 0xA1}},
        {KVAPI_VIDSTD_1080PSF25, {0x02, 0x21, 0x81}},    {KVAPI_VIDSTD_1080PSF29_97, {0x02, 0x21, 0x71}},
        {KVAPI_VIDSTD_1080PSF30, {0x02, 0x21, 0x61}},    {KVAPI_VIDSTD_720P23_98, {0x03, 0x01, 0xB1}},
        {KVAPI_VIDSTD_720P24, {0x03, 0x01, 0xA1}},       {KVAPI_VIDSTD_720P25, {0x03, 0x01, 0x81}},
        {KVAPI_VIDSTD_720P29_97, {0x03, 0x01, 0x71}},    {KVAPI_VIDSTD_720P30, {0x03, 0x01, 0x61}},
        {KVAPI_VIDSTD_720P50, {0x03, 0x01, 0x21}},       {KVAPI_VIDSTD_720P59_94, {0x03, 0x01, 0x11}},
        {KVAPI_VIDSTD_720P60, {0x03, 0x01, 0x01}},       {KVAPI_VIDSTD_525I59_94, {0x01, 0x01, 0x11}},
        {KVAPI_VIDSTD_625I50, {0x01, 0x11, 0x21}},
    };
    // When nothing matches, `out` is left untouched, so the caller has to supply its own fallback.
    for (const auto& row : table)
        if (row.m_Std == videoStandard) {
            std::memcpy(out, row.m_Bytes, 3);
            return true;
        }
    return false;
}

uint64_t IpTxMediaInterval(uint64_t dgInterval, int fecMode, int columns, int rows)
{
    if (fecMode != 2 && fecMode != 4)
        return dgInterval;
    const double L = columns, D = rows;
    const double n = L != 0 && D != 0 ? L * D : L + D;
    const double f = L != 0 && D != 0 ? L + D : 1;
    // For 10 columns, 5 rows and an interval of 1000, 50 media and 15 FEC packets share the line:
    // 1000 * 50 / 65 gives 769 after truncation.
    return uint64_t(double(dgInterval) * n / (n + f));
}

KVAPI_RESULT SdiFrameBytes(int videoStandard, uint32_t* bytes)
{
    KvVideoStandard standard;
    standard.m_VidStd = videoStandard;
    MxVideoPropsAll props;
    // On failure the error is returned and `*bytes` is not written.
    if (const KVAPI_RESULT r = MxVidStdPropsSdi::VideoStandardToMxVideoPropsAll(standard, &props);
        KvapiFailed(r))
        return r;
    *bytes = uint32_t(props.m_NumWordsPerFrame * 10 / 8) +
             (videoStandard == KVAPI_VIDSTD_525I59_94 ? 3 : 0);
    return KVAPI_OK;
}

// --- addresses --------------------------------------------------------------------------

bool IpIsMulticast(bool ipv6, const uint8_t* address)
{
    return ipv6 ? IpIsMulticastV6(address) : IpIsMulticastV4(address);
}

bool IpMulticastMac(bool ipv6, const uint8_t* address, uint8_t mac[6])
{
    // `mac` is left unwritten for a unicast address.
    if (!IpIsMulticast(ipv6, address))
        return false;
    if (ipv6) {
        mac[0] = mac[1] = 0x33;
        // The last four address bytes follow 33:33, so ff02::1 maps to 33:33:00:00:00:01.
        std::memcpy(mac + 2, address + 12, 4);
    } else {
        mac[0] = 0x01;
        mac[1] = 0x00;
        mac[2] = 0x5E;
        mac[3] = address[1] & 0x7F;
        mac[4] = address[2];
        mac[5] = address[3];
    }
    return true;
}

uint8_t IpDefaultTtl(int ttl, bool multicast)
{
    if (ttl != 0)
        return uint8_t(ttl);
    // A TTL of 1 keeps multicast from being forwarded by routers unless the caller asks for more.
    return multicast ? 1 : 32;
}

bool IpIsOnLink(bool ipv6, const uint8_t* source, const uint8_t* netmask,
                const uint8_t* destination)
{
    // These address kinds count as on-link whatever the netmask says.
    if (ipv6 ? (IpIsLinkLocalV6(destination) || IpIsUniqueLocalV6(destination))
             : IpIsLinkLocalV4(destination))
        return true;
    const int n = ipv6 ? 16 : 4;
    for (int i = 0; i < n; ++i)
        if ((source[i] & netmask[i]) != (destination[i] & netmask[i]))
            return false;
    return true;
}

bool IpIsBroadcastV4(const uint8_t* destination, const uint8_t* netmask, bool onLink)
{
    if (IpIsLinkLocalBroadcastV4(destination))
        return true;
    // All-ones host bits mean broadcast only on the local network; elsewhere the mask says nothing
    // about the destination's subnet.
    return onLink && IpIsBroadcastForMask(destination, netmask);
}

} // namespace Kvapi
