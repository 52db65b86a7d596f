/*
 * Cuts video frames into RTP packets with up to three row headers each, and rebuilds frames from
 * such packets. On transmit, the constructors settle row sizes and rate, Start derives payload,
 * packet count and packet spacing, and SendFrame relies on all of these, so Start has to come
 * first. On receive, OnPacket parses each packet, lets Learn measure the stream until a marker,
 * then appends data through Store and delivers at the marker that ends the frame. The 10-bit
 * repacking runs a vector kernel chosen once and finishes the remaining groups in scalar code.
 */
#include "AvFifo/St2110Video.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "AvFifo/Repack10.h"
#include "Proxy/Network/KvPalPipe_Nw.h"
#include "Xp/Base/XpCpu.h"

namespace Kvapi::AvFifo::St2110 {

namespace {

// A frame is committed in batches of this many packets, so the first ones are handed on before the
// last are built.
constexpr int kVidCommitEvery = 101;
constexpr int kVidSrdBytes = 6;
// Bounds the header array in OnPacket and equals the largest header count SendFrame plans.
constexpr int kVidMaxSrd = 3;

void VidCheckRate(const Rate& r, const char* text)
{
    if (r.Num < 1 || r.Den < 1)
        throw std::invalid_argument(text);
}

void VidCheckPayload(int payload)
{
    // -1 leaves the choice to Start, which also applies the upper limit and the pixel group rule.
    if (payload == 0 || payload < -1)
        throw std::invalid_argument("Invalid PayloadSize. Must be -1 or greater than 0");
}

// Rounds up, for a of 0 or more and b above 0: 4800 over 1420 gives 4.
int VidCeil(int64_t a, int64_t b) { return int((a + b - 1) / b); }

} // namespace

namespace {

// The four 10-bit fields of a 40-bit number in reverse order.
inline uint64_t VidReverse10(uint64_t v)
{
    // Swapping fields 0 with 3 and 1 with 2 undoes itself, so both directions share it.
    return (v & 0x3FF) << 30 | (v & 0xFFC00) << 10 | (v >> 10 & 0xFFC00) | (v >> 30 & 0x3FF);
}

} // namespace

namespace Repack10Detail {

// Host bytes 01 00 00 00 00 (s0 = 1) become 00 40 00 00 00. The buffers must not overlap, because
// each eight-byte store also clears the three bytes after its group.
void HostToNetworkScalar(const uint8_t* in, uint8_t* out, size_t groups)
{
    size_t g = 0;
    // Eight bytes read and written per group; the next group overwrites the last three.
    for (; g + 2 <= groups; g++, in += 5, out += 5) {
        // At least one more group follows here, so eight bytes stay inside both buffers; the last
        // group is done byte by byte below.
        uint64_t h;
        std::memcpy(&h, in, 8);
        // The shift by 24 puts the 40 bits at the top, so after the byte swap they come first in
        // memory on a little-endian host.
        const uint64_t w = __builtin_bswap64(VidReverse10(h & 0xFFFFFFFFFFull) << 24);
        std::memcpy(out, &w, 8);
    }
    for (; g < groups; g++, in += 5, out += 5) {
        const uint64_t h = uint64_t(in[0]) | uint64_t(in[1]) << 8 | uint64_t(in[2]) << 16 | uint64_t(in[3]) << 24 |
                           uint64_t(in[4]) << 32;
        const uint64_t w = VidReverse10(h);
        for (int i = 0; i < 5; i++)
            out[i] = uint8_t(w >> (8 * (4 - i)));
    }
}

// The inverse of HostToNetworkScalar, with the same rule against overlap and the same bytewise
// last group.
void NetworkToHostScalar(const uint8_t* in, uint8_t* out, size_t groups)
{
    size_t g = 0;
    for (; g + 2 <= groups; g++, in += 5, out += 5) {
        uint64_t w;
        std::memcpy(&w, in, 8);
        const uint64_t h = VidReverse10(__builtin_bswap64(w) >> 24);
        std::memcpy(out, &h, 8);
    }
    for (; g < groups; g++, in += 5, out += 5) {
        const uint64_t w = uint64_t(in[0]) << 32 | uint64_t(in[1]) << 24 | uint64_t(in[2]) << 16 |
                           uint64_t(in[3]) << 8 | uint64_t(in[4]);
        const uint64_t h = VidReverse10(w);
        for (int i = 0; i < 5; i++)
            out[i] = uint8_t(h >> (8 * i));
    }
}

bool HasAvx2()
{
    CpuFeatures f;
    GetCpuFeatures(f);
    return f.m_avx2 != 0;
}

} // namespace Repack10Detail

namespace {

using Rp10Kernel = size_t (*)(const uint8_t*, uint8_t*, size_t);

// Each kernel returns how many leading groups it converted; the wrappers below pass the rest to
// the scalar code.
struct Rp10Kernels
{
    Rp10Kernel m_HostToNetwork;
    Rp10Kernel m_NetworkToHost;
};

const Rp10Kernels& Rp10Chosen()
{
    // A local static is initialised once, even with several threads calling, so the CPU is probed
    // a single time.
    static const Rp10Kernels chosen =
        Repack10Detail::HasAvx2()
            ? Rp10Kernels{Repack10Detail::HostToNetworkAvx2, Repack10Detail::NetworkToHostAvx2}
            : Rp10Kernels{Repack10Detail::HostToNetworkSse2, Repack10Detail::NetworkToHostSse2};
    return chosen;
}

} // namespace

void Repack10HostToNetwork(const uint8_t* in, uint8_t* out, size_t groups)
{
    // The kernel may stop short of groups; the scalar code resumes at byte 5 x done in both
    // buffers.
    const size_t done = Rp10Chosen().m_HostToNetwork(in, out, groups);
    Repack10Detail::HostToNetworkScalar(in + 5 * done, out + 5 * done, groups - done);
}

void Repack10NetworkToHost(const uint8_t* in, uint8_t* out, size_t groups)
{
    const size_t done = Rp10Chosen().m_NetworkToHost(in, out, groups);
    Repack10Detail::NetworkToHostScalar(in + 5 * done, out + 5 * done, groups - done);
}

// Each sample loses its two low bits, so 5 bytes shrink to 4. With s1 = 0x3FF and the others 0,
// bytes 1 and 2 are 3F F0, and out[1] is 0xFC | 0x03 = 0xFF.
void Repack10NetworkTo8(const uint8_t* in, uint8_t* out, size_t groups)
{
    for (size_t g = 0; g < groups; g++, in += 5, out += 4) {
        out[0] = in[0];
        out[1] = uint8_t(in[1] << 2 | in[2] >> 6);
        out[2] = uint8_t(in[2] << 4 | in[3] >> 4);
        out[3] = uint8_t(in[3] << 6 | in[4] >> 2);
    }
}

// ---- transmit -------------------------------------------------------------------------

VideoTx::VideoTx(const VideoTxPars& pars, int alignment, int extraBytes) : TxDataInterface(alignment, extraBytes)
{
    // Checked first because the row size check divides by it.
    if (pars.PGroup.NumBytes < 1)
        throw std::invalid_argument("Invalid value: PGroup.NumBytes must be greater than 0");
    if (pars.PGroup.NumPixels < 1)
        throw std::invalid_argument("Invalid value: PGroup.NumPixels must be greater than 0");
    if (pars.RowSize % pars.PGroup.NumBytes != 0)
        throw std::invalid_argument("Invalid RowSize. Must be a multiple of PGroup.NumBytes");
    VidCheckRate(pars.Rate, "Invalid rate");
    // Packet counts divide by these.
    if (pars.RowSize < 1)
        throw std::invalid_argument("Invalid RowSize. Must be greater than 0");
    VidCheckPayload(pars.PayloadSize);
    m_Pars = pars;
    // Halves the rate to that of the whole frame, as the packet count covers all NumRows: 50/1
    // becomes 50/2, a period of 40 ms.
    if (pars.ScanType == 1 || pars.ScanType == 2)
        m_Pars.Rate.Den *= 2;
    m_PacketRow = m_FrameRow = pars.RowSize;
}

VideoTx::VideoTx(const VideoTxFmtPars& pars, int alignment, int extraBytes) : TxDataInterface(alignment, extraBytes)
{
    VidCheckRate(pars.Rate, "Configure(): Invalid rate specified");
    if (pars.FrameFormat != 0 && pars.FrameFormat != 1)
        throw std::invalid_argument("Invalid frame format");
    // An odd width has no whole pixel group at the row end.
    if (pars.Width < 2 || pars.Width % 2 != 0)
        throw std::invalid_argument("Invalid Width. Must be even and greater than 0");
    VidCheckPayload(pars.PayloadSize);
    m_Repack = pars.FrameFormat == 1;
    m_Pars.PGroup.NumBytes = m_Repack ? 5 : 4;
    m_Pars.PGroup.NumPixels = 2;
    // Two pixels take 5 bytes when repacked and 4 otherwise: a width of 1920 gives rows of 4800 or
    // 3840 bytes, the same in frame and packet.
    m_PacketRow = m_Pars.PGroup.NumBytes * pars.Width / 2;
    m_FrameRow = m_Repack ? pars.Width * 20 / 8 : pars.Width * 2;
    m_Pars.RowSize = m_PacketRow;
    m_Pars.RowStep2 = false;
    m_Pars.NumRows = pars.NumRows;
    m_Pars.OneRowPerPacket = pars.OneRowPerPacket;
    m_Pars.PackingMode = pars.PackingMode;
    m_Pars.PayloadSize = pars.PayloadSize;
    m_Pars.Rate = pars.Rate;
    m_Pars.SenderType = pars.SenderType;
    m_Pars.ScanType = pars.ScanType;
    // Has to precede the TrOffset formula, which uses the halved rate.
    const bool halves = pars.ScanType == 1 || pars.ScanType == 2;
    if (halves)
        m_Pars.Rate.Den *= 2;
    // TrOffset = factor x frame period / lines, in ns.
    int64_t factor = 0, lines = 0;
    if (halves && pars.Width != 720) {
        m_Pars.NumActiveLines = 1080, m_Pars.NumTotalLines = 1125, factor = 22, lines = 1125;
    } else if (halves && pars.Rate.Num == 50) {
        m_Pars.NumActiveLines = 576, m_Pars.NumTotalLines = 625, factor = 26, lines = 625;
    } else if (halves) {
        m_Pars.NumActiveLines = 487, m_Pars.NumTotalLines = 525, factor = 20, lines = 525;
    } else if (pars.NumRows >= 1080) {
        m_Pars.NumActiveLines = 1080, m_Pars.NumTotalLines = 1125, factor = 43, lines = 1125;
    } else {
        // 1080/1125 equals 720/750, and Start uses just the ratio of the two, so only the offset
        // needs the 750.
        m_Pars.NumActiveLines = 1080, m_Pars.NumTotalLines = 1125, factor = 28, lines = 750;
    }
    // For 1080 progressive rows at 50/1 this is 43 x 10^9 / (50 x 1125) = 764444 ns.
    m_Pars.TrOffset =
        int32_t(factor * int64_t(m_Pars.Rate.Den) * 1000000000ll / (int64_t(m_Pars.Rate.Num) * lines));
}

void VideoTx::GetPipeType(int& type, int& kind) const
{
    type = 2;
    kind = 3;
}

// Takes 80 ms of the stream if that holds at least two frames, else two frames, then rounds up to
// a page and adds one. A frame of 5184000 bytes at 50/1 gives 20736000, then 20742144; at 10/1, 80
// ms is less than a frame, so the start is 10368000.
int VideoTx::GetDefaultSharedBufferSize() const
{
    const double f = double(m_Pars.NumRows) * m_FrameRow;
    const double x = 0.08 * f * m_Pars.Rate.Num / m_Pars.Rate.Den;
    const double b = f > 0 && int64_t(x / f) > 1 ? x : 2 * f;
    return int((int64_t(b) + 4095) / 4096 * 4096 + 4096);
}

void VideoTx::Start()
{
    const int pg = m_Pars.PGroup.NumBytes;
    if (m_Pars.PayloadSize == -1) {
        // The largest multiple of the group size up to 1420; packing mode 1 lowers 1420 to 1260, a
        // multiple of 180.
        m_Payload = pg * (kMaxPayload / pg);
        if (m_Pars.PackingMode == 1)
            m_Payload = m_Payload / 180 * 180;
    } else {
        m_Payload = m_Pars.PayloadSize;
        if (m_Payload % pg != 0)
            throw std::invalid_argument("Invalid PayloadSize. Must be multiple of PGroupSizeInBytes");
        if (m_Payload > kMaxPayload)
            throw std::invalid_argument("Invalid PayloadSize. Payloadsize too large");
        if (m_Pars.PackingMode == 1 && m_Payload % 180 != 0)
            throw std::invalid_argument("Invalid PayloadSize. Not multiple of 180 bytes.");
    }
    // Catches a pixel group larger than kMaxPayload, which makes the automatic size 0.
    if (m_Payload < 1)
        throw std::invalid_argument("Invalid PayloadSize. Must be -1 or greater than 0");
    // With 1080 rows of 4800 bytes and a payload of 1420, one row per packet needs 4 packets a
    // row, 4320 in all; otherwise rows run on across packets and the count is 3651. Where three or
    // more rows fit, the limit of three headers sets the count.
    const int64_t r = m_Pars.NumRows, s = m_PacketRow, p = m_Payload;
    if (m_Pars.OneRowPerPacket)
        m_Packets = int(r * VidCeil(s, p));
    else if (p / s >= 3)
        m_Packets = VidCeil(r, 3);
    else
        m_Packets = VidCeil(r * s, p);
    // Shrinks the fraction before den is multiplied by 10^12 in 64 bits: 50000/1000 goes to 500/10
    // and then 50/1.
    int64_t num = m_Pars.Rate.Num, den = m_Pars.Rate.Den;
    for (const int64_t d : {100, 50, 10, 5, 3, 2}) {
        while (num % d == 0 && den % d == 0 && num != 1 && den != 1) {
            num /= d;
            den /= d;
        }
        if (num == 1 || den == 1)
            break;
    }
    // Avoids a division by zero when there are no rows.
    const int64_t n = std::max(m_Packets, 1);
    // Type 0 spreads the packets over the whole frame period, any other type over the share of
    // active lines. At 50/1 with 3651 packets that is 5477951 ps, or 5258833 ps with 1080 of 1125
    // lines.
    if (m_Pars.SenderType == 0)
        m_TrsPs = den * 1000000000000ll / (num * n);
    else
        m_TrsPs = den * 1000000000000ll * std::max(m_Pars.NumActiveLines, 0) /
                  (num * std::max(m_Pars.NumTotalLines, 1) * n);
}

bool VideoTx::SendFrame(FrameImpl* frame)
{
    const int r = m_Pars.NumRows;
    int rows = r;
    uint32_t timestamp = frame->m_RtpTimestamp;
    if (m_Pars.ScanType == 1) {
        // An odd row goes to the field with flag 0: 487 rows split into 244 and 243.
        rows = frame->m_FieldFlag == 0 ? (r + 1) / 2 : r / 2;
        m_FirstTimestamp = timestamp;
    } else if (m_Pars.ScanType == 2) {
        if (frame->m_FieldFlag == 0) {
            rows = (r + 1) / 2;
            m_FirstTimestamp = timestamp;
        } else if (frame->m_FieldFlag == 1) {
            rows = r / 2;
            // The second half of a frame repeats the timestamp stored when the first half was
            // sent.
            timestamp = m_FirstTimestamp;
        } else {
            rows = r / 2;
            m_FirstTimestamp = timestamp;
        }
    }
    // An exact match, because the loop below reads rows x m_FrameRow bytes without further checks.
    if (int64_t(rows) * m_FrameRow != frame->m_ValidBytes)
        RefuseFrame(frame, "Incorrect frame size. The number of valid bytes in the frame does not match the "
                           "'number of rows' * 'row size' of the frame");
    // A frame that needs more room than the ring has would wait for ever.
    if (int64_t(m_Packets) * kTxPacketRoom > m_Pipe->GetFifoSize())
        RefuseFrame(frame, "Incorrect frame size. The packets of a frame do not fit the shared buffer");
    Cursor c;
    // Room for m_Packets packets is asked for before the first is written, so a false return
    // leaves no part of the frame behind and the caller can offer it again.
    if (!OpenCursor(c) || int64_t(c.m_Free) < int64_t(m_Packets) * kTxPacketRoom)
        return false;

    const int s = m_PacketRow, p = m_Payload, pg = m_Pars.PGroup.NumBytes;
    const uint8_t field = frame->m_FieldFlag != 0 ? 0x80 : 0;
    int row = 0;        // rows sent
    int rowNumber = 0;  // in the headers
    int e = 0;          // bytes of the current row sent
    int64_t k = 0;
    while (row < rows) {
        const int left = rows - row;
        // The header count must be settled first, as the data are placed behind the headers. With
        // rows of 4800 and a payload of 1420, packets at offsets 0, 1420 and 2840 need one header;
        // at 4260 only 540 bytes are left, so a second header takes 880 from the next row.
        int m = 3;
        if (m_Pars.OneRowPerPacket || left <= 1 || s - e >= p)
            m = 1;
        else if (s >= p - (s - e) || left == 2)
            m = 2;
        uint8_t* packet = PacketSpace(c);
        uint8_t* rtp = packet + m_HeaderBytes;
        uint8_t* data = rtp + kRtpHeaderBytes + 2 + kVidSrdBytes * m;
        int inPacket = 0;
        int used = 0;
        bool last = false;
        for (int i = 0; i < m && row < rows && inPacket < p; i++, used++) {
            const int length = std::min(s - e, p - inPacket);
            uint8_t* srd = rtp + kRtpHeaderBytes + 2 + kVidSrdBytes * i;
            srd[0] = uint8_t(length >> 8);
            srd[1] = uint8_t(length);
            srd[2] = uint8_t(field | (rowNumber >> 8 & 0x3F));
            srd[3] = uint8_t(rowNumber);
            // Offsets are sent in pixels, not bytes: byte 1420 with 5-byte groups of 2 pixels is
            // pixel 568.
            const int offset = e / pg * m_Pars.PGroup.NumPixels;
            srd[4] = uint8_t(offset >> 8 & 0x3F);
            srd[5] = uint8_t(offset);
            const uint8_t* from = frame->m_Data + int64_t(row) * m_FrameRow + e;
            // length is a multiple of 5 here, as both the row and the payload are whole pixel
            // groups.
            if (m_Repack)
                Repack10HostToNetwork(from, data + inPacket, size_t(length / 5));
            else
                std::memcpy(data + inPacket, from, size_t(length));
            inPacket += length;
            e += length;
            if (e >= s) {
                e = 0;
                row++;
                // Only the row number sent skips by two; the rows in the frame buffer stay
                // adjacent.
                rowNumber += m_Pars.RowStep2 ? 2 : 1;
                last = row == rows;
            }
        }
        // The continuation bit on all headers but the last one written.
        for (int i = 0; i + 1 < used; i++)
            rtp[kRtpHeaderBytes + 2 + kVidSrdBytes * i + 4] |= 0x80;
        if (used < m) {
            // Fewer headers than planned: the data follow the headers written.
            uint8_t* at = rtp + kRtpHeaderBytes + 2 + kVidSrdBytes * used;
            std::memmove(at, data, size_t(inPacket));
        }
        // Upper 16 bits of a 32-bit sequence number; the receiver joins them to the 16 bits of the
        // RTP header.
        rtp[kRtpHeaderBytes] = uint8_t(m_Seq >> 24);
        rtp[kRtpHeaderBytes + 1] = uint8_t(m_Seq >> 16);
        WriteRtpHeader(rtp, last, timestamp);
        // Multiplying before dividing keeps the lost picoseconds from adding up: packet 3 at
        // 5477951 ps is due at 16433 ns, not 3 x 5477 = 16431.
        const int64_t offsetNs = int64_t(m_Pars.TrOffset) + k * m_TrsPs / 1000;
        FinishPacket(c, packet, kRtpHeaderBytes + 2 + kVidSrdBytes * used + inPacket, 0,
                     PacketTime(frame->m_Time, offsetNs));
        k++;
        if (k % kVidCommitEvery == 0)
            Commit(c);
    }
    // Hands on the last batch, which may be partly filled; the frame is released only now that its
    // bytes have been copied.
    Commit(c);
    FrameDone(frame);
    return true;
}

// ---- receive --------------------------------------------------------------------------

VideoRx::VideoRx(const VideoRxPars& pars, int alignment, int extraBytes)
    : RxDataInterface(alignment, extraBytes), m_DataFormat(pars.DataFormat)
{
}

void VideoRx::GetPipeType(int& type, int& kind) const
{
    type = 0;
    kind = 1;
}

// -1 stands for not yet learned; a negative m_FrameSize makes OnPacket measure the stream afresh.
void VideoRx::Forget()
{
    m_FrameSize = m_LearnBytes = m_RowSize = -1;
    m_NumRows = m_PrevRow = -1;
    m_Interlaced = m_RowStep2 = false;
}

// Used when the stream contradicts the learned geometry: the frame in progress is lost, and
// packets serve only for learning until a marker.
void VideoRx::FormatError()
{
    Count(RxDataInterface::FormatError);
    Forget();
    DropAssembly();
    m_Resync = true;
}

// Measures the frame in two ways: the byte sum from row 0, offset 0, kept only over an unbroken
// sequence, and the row size and row count read from the headers. OnPacket takes the larger
// result, so a missed frame start still leaves the second.
void VideoRx::Learn(const Srd* srd, int count, uint32_t seq)
{
    if (count > 0 && srd[0].m_Row == 0 && srd[0].m_Offset == 0) {
        m_LearnBytes = 0;
        for (int i = 0; i < count; i++)
            m_LearnBytes += srd[i].m_Length;
    } else if (m_LearnBytes >= 0 && count > 0 && seq == m_LearnSeq + 1) {
        for (int i = 0; i < count; i++)
            m_LearnBytes += srd[i].m_Length;
    } else {
        m_LearnBytes = -1;
    }
    m_LearnSeq = seq;
    if (count == 0)
        return;
    const int lastRow = srd[count - 1].m_Row;
    m_NumRows = lastRow + 1;
    // Several packets can end in the same row, so only a change of row tells the step: 4 to 6 sets
    // it, 4 to 5 clears it.
    if (m_PrevRow >= 0 && lastRow != m_PrevRow)
        m_RowStep2 = lastRow - m_PrevRow == 2;
    m_PrevRow = lastRow;
    // Adds up one row from its offset 0: 1420 + 1420 + 1420 + 540 = 4800.
    for (int i = 0; i < count; i++) {
        if (srd[i].m_Offset == 0)
            m_RowSize = srd[i].m_Length;
        else if (m_RowSize >= 0)
            m_RowSize += srd[i].m_Length;
    }
}

// Appends one header's data. m_Written counts output bytes and m_Received input bytes; they part
// in format 3, which turns 5 into 4. The caller must have checked that the input length fits the
// space left.
void VideoRx::Store(const Srd& srd, const uint8_t* data)
{
    uint8_t* out = m_Assembly->m_Data;
    const size_t n = size_t(srd.m_Length);
    switch (m_DataFormat) {
    case 0:
    case 1:
        std::memcpy(out + m_Written, data, n);
        m_Written += srd.m_Length;
        break;
    case 2:
        Repack10NetworkToHost(data, out + m_Written, n / 5);
        m_Written += int64_t(n / 5 * 5);
        break;
    case 3:
        Repack10NetworkTo8(data, out + m_Written, n / 5);
        m_Written += int64_t(n / 5 * 4);
        break;
    case 4: {
        // Splits the groups into planes: bytes 1 and 3 of each four go to the first half, byte 0
        // to the third quarter, byte 2 to the last. For 4147200 bytes those quarters start at
        // 2073600 and 3110400.
        const int64_t q = m_FrameSize / 4;
        int64_t g = m_Written / 4;
        for (size_t i = 0; i + 4 <= n; i += 4, g++) {
            out[2 * g] = data[i + 1];
            out[2 * g + 1] = data[i + 3];
            out[2 * q + g] = data[i];
            out[3 * q + g] = data[i + 2];
        }
        m_Written += int64_t(n / 4 * 4);
        break;
    }
    default: break;
    }
    m_Received += srd.m_Length;
}

void VideoRx::OnPacket(const uint8_t* record, int length)
{
    RxPacket p;
    // 22 bytes are the UDP header of 8, the RTP header of 12 and the 2 extra sequence bytes.
    if (!ParseRxRecord(record, length, p) || p.UdpLength() > p.m_Bytes || p.UdpLength() < 22) {
        Count(BadPackets);
        return;
    }
    const uint8_t* payload = p.m_Udp + 20;
    const int end = p.UdpLength() - 20;  // payload bytes
    Srd srd[kVidMaxSrd];
    int count = 0;
    int at = 2;
    bool more = true;
    bool anyField = false;
    while (more) {
        // Tested before each header is read, so a continuation bit cannot lead past the payload or
        // the array.
        if (count == kVidMaxSrd || at + kVidSrdBytes > end) {
            Count(BadPackets);
            m_Resync = true;
            return;
        }
        const uint8_t* h = payload + at;
        Srd s;
        s.m_Length = h[0] << 8 | h[1];
        s.m_Field = (h[2] & 0x80) != 0;
        s.m_Row = (h[2] & 0x7F) << 8 | h[3];
        s.m_Offset = (h[4] & 0x7F) << 8 | h[5];
        more = (h[4] & 0x80) != 0;
        at += kVidSrdBytes;
        // An empty header ends the list even with its continuation bit set and is not stored, so
        // count can be 0.
        if (s.m_Length == 0)
            break;
        anyField = anyField || s.m_Field;
        srd[count++] = s;
    }
    int dataBytes = 0;
    for (int i = 0; i < count; i++)
        dataBytes += srd[i].m_Length;
    // Without this, the lengths in the headers could make Store read past the packet.
    if (at + dataBytes > end) {
        Count(BadPackets);
        m_Resync = true;
        return;
    }
    // A field bit after the size was learned without one means the stream has changed.
    if (anyField && !m_Interlaced) {
        if (m_FrameSize < 0) {
            m_Interlaced = true;
        } else {
            FormatError();
            return;
        }
    }
    const uint32_t seq = uint32_t(payload[0] << 8 | payload[1]) << 16 | p.Sequence();
    const bool marker = p.Marker();

    // Packets are discarded until a marker, because the one after it starts a frame. With the size
    // still unknown, a marker counts only if Learn has a row size and count or a byte sum.
    if (m_Resync) {
        if (m_FrameSize < 0)
            Learn(srd, count, seq);
        m_LastSeq = seq;
        if (marker && (m_FrameSize >= 0 || (m_NumRows > 0 && m_RowSize > 0) || m_LearnBytes > 0)) {
            m_Resync = false;
            DropAssembly();
            m_Written = m_Received = 0;
        }
        return;
    }

    // Unsigned arithmetic lets the sequence wrap from 0xFFFFFFFF to 0.
    const bool inSequence = seq == m_LastSeq + 1;
    m_LastSeq = seq;
    const bool starts = count > 0 && srd[0].m_Row == 0 && srd[0].m_Offset == 0;
    if (!inSequence) {
        // A gap between frames is merely counted if this packet starts a frame. Otherwise the
        // frame is lost; if this packet carries the marker, the next one starts a frame and no
        // resync is needed.
        if (m_Assembly != nullptr || !starts) {
            Count(Incomplete);
            if (!marker)
                m_Resync = true;
            DropAssembly();
            m_Written = m_Received = 0;
            return;
        }
        Count(SeqGaps);
    }
    if (m_Assembly == nullptr) {
        if (m_FrameSize < 0) {
            if (count > 0 && srd[count - 1].m_Field)
                m_Interlaced = true;
            const int64_t rowSize = std::max<int64_t>(m_RowSize, 0);
            const int64_t rows = std::max(m_NumRows, 0);
            // Fields can differ by one row, and the shorter may be the one measured: 243 rows make
            // room for 244. The byte sum grows by one average row for the same reason.
            int64_t size = m_Interlaced ? rowSize * (rows + 1) : rowSize * rows;
            if (m_Interlaced && m_LearnBytes > 0 && rows > 0)
                m_LearnBytes += m_LearnBytes / rows;
            m_FrameSize = std::max(size, m_LearnBytes);
            if (m_FrameSize <= 0 || m_FrameSize > kMaxFrameBytes) {
                FormatError();
                return;
            }
        }
        m_Assembly = m_Pool.Take(int32_t(m_FrameSize));
        m_Assembly->m_RtpTimestamp = p.Timestamp();
        m_Assembly->m_Time = p.m_Arrival;
        m_Written = m_Received = 0;
    }
    const uint8_t* data = payload + at;
    for (int i = 0; i < count; i++) {
        // More data than the learned size means the geometry has changed; writing on would run
        // past the size the frame was taken for.
        if (m_Written + srd[i].m_Length > m_FrameSize) {
            FormatError();
            return;
        }
        Store(srd[i], data);
        data += srd[i].m_Length;
    }
    if (marker) {
        FrameImpl* f = m_Assembly;
        // Cleared before Deliver, so that a later DropAssembly cannot touch a frame already handed
        // over.
        m_Assembly = nullptr;
        f->m_ValidBytes = int32_t(m_Written);
        f->m_FieldFlag = anyField ? 1 : 0;
        // Counted for this field rather than learned, since the two fields may differ by a row.
        f->m_NumRows = m_Interlaced ? int32_t(m_RowSize > 0 ? m_Received / m_RowSize : 0) : m_NumRows;
        f->m_RowStep2 = m_RowStep2 ? 1 : 0;
        m_Written = m_Received = 0;
        Deliver(f);
    }
}

} // namespace Kvapi::AvFifo::St2110
