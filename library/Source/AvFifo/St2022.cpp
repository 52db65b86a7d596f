#include "AvFifo/St2022.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "AvFifo/St2110Video.h"
#include "KvapiVidStd.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi::AvFifo::St2022 {

namespace {

constexpr int kSt2022HeaderBytes = 8;
constexpr int kSt2022RtpLength = kRtpHeaderBytes + kSt2022HeaderBytes + St2022Tx::kSdiBytes;
constexpr int kSt2022CommitEvery = 101;
constexpr uint8_t kSt2022MediaType = 98;
constexpr uint8_t kSt2022FecType = 99;

struct St2022Rate
{
    int frate;
    int num, den;
};

constexpr St2022Rate kSt2022Rates[] = {{0x10, 60, 1},    {0x11, 60000, 1001}, {0x12, 50, 1},
                                       {0x16, 30, 1},    {0x17, 30000, 1001}, {0x18, 25, 1},
                                       {0x1A, 24, 1},    {0x1B, 24000, 1001}};

bool St2022Supported(int s) { return (s >= 56 && s <= 61) || (s >= 67 && s <= 89); }

/// Interlaced standards: FRATE gives the field rate.
bool St2022TwoFields(int s) { return (s >= 67 && s <= 69) || s == 88 || s == 89; }

/// SdiRepackRange with the whole groups of the range through the vector kernels.
void RepackRange(const uint8_t* frame, size_t frameBytes, size_t offset, size_t bytes, uint8_t* out)
{
    const size_t end = offset + bytes;
    const size_t first = (offset + 4) / 5 * 5;
    const size_t last = std::min(end, frameBytes) / 5 * 5;
    if (first >= last) {
        SdiRepackRange(frame, frameBytes, offset, bytes, out);
        return;
    }
    if (first > offset)
        SdiRepackRange(frame, frameBytes, offset, first - offset, out);
    St2110::Repack10HostToNetwork(frame + first, out + (first - offset), (last - first) / 5);
    if (end > last)
        SdiRepackRange(frame, frameBytes, last, end - last, out + (last - offset));
}

} // namespace

int StandardOfHeader(int map, int frame, int frate)
{
    if (frame == 0x10)
        return 88;
    if (frame == 0x11)
        return 89;
    const int progressive[5][2] = {{0x16, 4}, {0x17, 3}, {0x18, 2}, {0x1A, 1}, {0x1B, 0}};
    switch (frame) {
    case 0x20:
        return frate == 0x10 ? 69 : frate == 0x11 ? 68 : frate == 0x12 ? 67 : -1;
    case 0x21:
        if (frate == 0x10 || frate == 0x11 || frate == 0x12)
            return (frate == 0x10 ? 60 : frate == 0x11 ? 58 : 56) + (map != 0 ? 1 : 0);
        [[fallthrough]];
    case 0x22:
        for (const auto& p : progressive)
            if (p[0] == frate)
                return (frame == 0x21 ? 70 : 75) + p[1];
        return -1;
    case 0x30: {
        const int codes[8] = {0x1B, 0x1A, 0x18, 0x17, 0x16, 0x12, 0x11, 0x10};
        for (int i = 0; i < 8; i++)
            if (codes[i] == frate)
                return 80 + i;
        return -1;
    }
    default: return -1;
    }
}

// ---- transmit -------------------------------------------------------------------------

St2022Tx::St2022Tx(const St2022TxPars& pars, int alignment, int extraBytes)
    : TxDataInterface(alignment, extraBytes), m_Pars(pars)
{
    if (pars.St2022_7Mode != 0)
        throw std::invalid_argument("Invalid ST2022_7 mode");
    if (!St2022Supported(pars.VideoStandard) || !HbrmtFormatBytes(pars.VideoStandard, m_Format))
        throw std::invalid_argument("Unsupported video standard");
    m_Format[0] &= 0x0F;  // MAP 0
    if (const KVAPI_RESULT r = SdiFrameBytes(pars.VideoStandard, &m_FrameBytes); r != KVAPI_OK)
        throw DriverError("Getting video standard information failed", r);
    const int l = pars.FecNumColumns, d = pars.FecNumRows;
    const bool fec = pars.FecMode != 0;
    // Without columns the FEC packet count divides by L.
    if (fec && (l < 0 || d < 0 || (l == 0 && d == 0) || (l == 0 && d > 0)))
        throw std::invalid_argument("Invalid FEC MATRIX");
    if (fec && !m_Fec.Configure(pars.FecMode, l, d, true, IpTx::kSdiProtected))
        throw std::invalid_argument("Invalid FEC MATRIX");
    m_Packets = int((m_FrameBytes + kSdiBytes - 1) / kSdiBytes);
    if (fec) {
        if (d != 0)
            m_FecPackets = m_Packets / d + ((pars.FecMode == 3 || pars.FecMode == 4) && m_Packets % d == 0 ? 0 : 1);
        m_FecPackets += (m_Packets + l - 1) / l;
    }
    const int frate = (m_Format[1] & 0x0F) << 4 | m_Format[2] >> 4;
    int64_t num = 0, den = 1;
    for (const St2022Rate& r : kSt2022Rates)
        if (r.frate == frate)
            num = r.num, den = r.den;
    if (num == 0)
        throw std::invalid_argument("Unsupported video standard");
    if (St2022TwoFields(pars.VideoStandard))
        den *= 2;
    if (pars.TxDelay != -1) {
        m_Delay = pars.TxDelay;
    } else {
        const int64_t p = int64_t(m_Packets) * num, q = den * 27000;
        m_Delay = (den * 1000000000ll / p) * std::max<int64_t>(8, p / q);
    }
    for (const int64_t div : {100, 50, 10, 5, 3, 2}) {
        while (num % div == 0 && den % div == 0 && num != 1 && den != 1) {
            num /= div;
            den /= div;
        }
        if (num == 1 || den == 1)
            break;
    }
    m_TrsPs = den * 1000000000000ll / (int64_t(m_Packets) * num);
}

void St2022Tx::GetPipeType(int& type, int& kind) const
{
    type = 2;
    kind = 3;
}

void St2022Tx::Start()
{
    m_PayloadType = kSt2022MediaType;
    m_Fec.Reset();
    m_FecSeq[0] = m_FecSeq[1] = 0;
}

void St2022Tx::WriteFec(Cursor& c, IpTxKind kind, const uint8_t* fec, int bytes, const SecNsTime& when,
                        uint32_t ts)
{
    const bool row = kind == IpTxKind::Row;
    if (row && m_Pars.ColumnFecOnly != 0)
        return;
    uint8_t* packet = PacketSpace(c);
    uint8_t* rtp = packet + m_HeaderBytes;
    uint16_t& seq = m_FecSeq[row ? 0 : 1];
    IpTxWriteRtpHeader(rtp, kSt2022FecType, seq++, ts, 0);
    rtp[8] = uint8_t(m_Ssrc >> 24);
    rtp[9] = uint8_t(m_Ssrc >> 16);
    rtp[10] = uint8_t(m_Ssrc >> 8);
    rtp[11] = uint8_t(m_Ssrc);
    std::memcpy(rtp + kRtpHeaderBytes, fec, size_t(bytes));
    const int port = row ? IpTx::kRowPortOffset : IpTx::kColumnPortOffset;
    FinishPacket(c, packet, kRtpHeaderBytes + bytes, port, when);
}

bool St2022Tx::SendFrame(FrameImpl* frame)
{
    Cursor c;
    if (!OpenCursor(c) || int64_t(c.m_Free) < int64_t(m_Packets + m_FecPackets) * kPacketRoom)
        return false;
    if (frame->m_ValidBytes != int32_t(m_FrameBytes))
        RefuseFrame(frame, "Incorrect frame size");
    if (int64_t(m_Packets + m_FecPackets) * kPacketRoom > m_Pipe->GetFifoSize())
        RefuseFrame(frame, "Incorrect frame size. The packets of a frame do not fit the shared buffer");
    const bool fec = m_Pars.FecMode != 0;
    const uint8_t fecBits = !fec ? 0 : m_Pars.FecNumRows == 0 ? 1 : 2;
    const bool late = m_Pars.FecMode == 1 || m_Pars.FecMode == 3;
    for (int k = 0; k < m_Packets; k++) {
        const int64_t at = int64_t(k) * m_TrsPs;
        const SecNsTime when = PacketTime(frame->m_Time, m_Delay + at / 1000);
        const uint32_t ts = frame->m_RtpTimestamp + uint32_t(27 * at / 1000000);
        uint8_t* packet = PacketSpace(c);
        uint8_t* rtp = packet + m_HeaderBytes;
        uint8_t* h = rtp + kRtpHeaderBytes;
        h[0] = 0x08;
        h[1] = m_FrameCount;
        h[2] = uint8_t(fecBits << 1);
        h[3] = 0;
        h[4] = m_Format[0];
        h[5] = m_Format[1];
        h[6] = m_Format[2];
        h[7] = 0;
        RepackRange(frame->m_Data, m_FrameBytes, size_t(k) * kSdiBytes, kSdiBytes, h + kSt2022HeaderBytes);
        WriteRtpHeader(rtp, k + 1 == m_Packets, ts);
        FinishPacket(c, packet, kSt2022RtpLength, 0, when);
        if (fec) {
            // The packet just written stays where it is until the card has sent it.
            const uint8_t* media = c.m_InBounce ? m_Bounce.data() + m_HeaderBytes : rtp;
            const SecNsTime fecWhen = late ? when.AddNs(m_TrsPs / 2000) : when;
            const uint32_t fecTs = late ? ts + uint32_t(27 * m_TrsPs / 500000) : ts;
            m_Fec.Add(media, media + kRtpHeaderBytes, [&](IpTxKind kind, const uint8_t* p, int n) {
                WriteFec(c, kind, p, n, fecWhen, fecTs);
            });
        }
        if ((k + 1) % kSt2022CommitEvery == 0)
            Commit(c);
    }
    Commit(c);
    m_FrameCount++;
    FrameDone(frame);
    return true;
}

// ---- receive --------------------------------------------------------------------------

St2022Rx::St2022Rx(const St2022RxPars& pars, int alignment, int extraBytes)
    : RxDataInterface(alignment, extraBytes), m_FecMode(pars.FecMode)
{
    if (pars.St2022_7Mode != 0)
        throw std::invalid_argument("Unsupported SMPTE 2022-7 mode");
}

St2022Rx::~St2022Rx() { Stop(); }

void St2022Rx::GetPipeType(int& type, int& kind) const
{
    type = 0;
    kind = 1;
}

bool St2022Rx::GetFecPorts(int& first, int& second) const
{
    first = m_Port + IpTx::kColumnPortOffset;
    second = m_Port + IpTx::kRowPortOffset;
    return m_FecMode != 0;
}

void St2022Rx::Start(const IpPars& pars, FrameCallback callback)
{
    RxDataInterface::Start(pars, std::move(callback));
    m_Port = pars.DstPort;
    m_Standard = -1;
    m_Written = -1;
    m_CarryBytes = 0;
    if (m_FecMode == 0)
        return;
    m_Engine = std::make_unique<RtpReceiveEngine>();
    m_Engine->Init(m_Port, m_Port + IpTx::kColumnPortOffset, m_Port + IpTx::kRowPortOffset, 1, kSt2022MediaType,
                   kSt2022FecType, kSt2022FecType, 32, 0);
    m_Engine->ResetCounters();
    if (m_Engine->Start() != KVAPI_OK)
        throw DriverError("Starting the receive engine failed", KVAPI_E_OUT_OF_RESOURCES);
    m_Stop = false;
    if (!m_Worker)
        m_Worker = Xp::Instance().CreateThread();
    if (!m_Worker || m_Worker->Start(&WorkerEntry, this) != KVAPI_OK) {
        m_Engine->Stop();
        throw std::bad_alloc();
    }
    m_WorkerRunning = true;
    m_Worker->SetPriority(5);  // refused without the privilege
}

void St2022Rx::Stop()
{
    m_Stop = true;
    if (m_WorkerRunning)
        m_Worker->Release();
    m_WorkerRunning = false;
    if (m_Engine)
        m_Engine->Stop();
}

void St2022Rx::WorkerEntry(void* arg) { static_cast<St2022Rx*>(arg)->Worker(); }

void St2022Rx::Worker()
{
    while (!m_Stop) {
        if (!m_Engine->HasPacket()) {
            XpSleepUs(100);
            continue;
        }
        while (m_Engine->HasPacket()) {
            EnginePacket* p = m_Engine->PopPacket();
            Parse(p->Data(), p->Length());
            m_Engine->ReleasePacket(p);
        }
    }
}

void St2022Rx::OnPacket(const uint8_t* record, int length)
{
    if (m_Engine)
        m_Engine->OnPacket(record, length);
    else
        Parse(record, length);
}

void St2022Rx::Restart()
{
    DropAssembly();
    m_Written = -1;
    m_CarryBytes = 0;
}

void St2022Rx::Parse(const uint8_t* record, int length)
{
    RxPacket p;
    if (!ParseRxRecord(record, length, p) || p.UdpLength() > p.m_Bytes || p.UdpLength() < 8 + kRtpHeaderBytes) {
        Count(BadPackets);
        return;
    }
    const uint8_t* rtp = p.m_Udp + 8;
    const int pt = rtp[1] & 0x7F;
    if ((rtp[0] >> 6) != 2) {
        m_Standard = 0;
        Count(BadPackets);
        return;
    }
    if (pt == 33) {
        m_Standard = 0;
        return;
    }
    if (pt == kSt2022FecType && m_FecMode == 0)
        return;
    if (pt == 96 || pt == kSt2022FecType) {
        m_Standard = -1;
        Count(BadPackets);
        return;
    }
    if (pt != kSt2022MediaType) {
        m_Standard = 0;
        Count(BadPackets);
        return;
    }
    const int end = p.UdpLength() - 8;  // bytes from the RTP header on
    int at = kRtpHeaderBytes + 4 * (rtp[0] & 0x0F);
    if ((rtp[0] & 0x10) != 0) {
        if (at + 4 > end) {
            Count(BadPackets);
            return;
        }
        at += 4 + 4 * (rtp[at + 2] << 8 | rtp[at + 3]);
    }
    if (at + kSt2022HeaderBytes > end) {
        Count(BadPackets);
        return;
    }
    const uint8_t* h = rtp + at;
    if ((h[0] & 0x08) == 0) {
        Count(BadPackets);
        return;
    }
    const int map = h[4] >> 4;
    const int frame = (h[4] & 0x0F) << 4 | h[5] >> 4;
    const int frate = (h[5] & 0x0F) << 4 | h[6] >> 4;
    const int standard = StandardOfHeader(map, frame, frate);
    if (standard < 0 && frame != 0x20 && frame != 0x21 && frame != 0x22 && frame != 0x30) {
        m_Standard = -1;
        Count(BadPackets);
        return;
    }
    m_Standard = standard;
    int header = kSt2022HeaderBytes;
    if ((h[2] & 1) != 0 || (h[3] & 0xE0) != 0)
        header += 4;
    header += 4 * (h[0] >> 4);
    // A header longer than the packet.
    if (at + header > end) {
        Count(BadPackets);
        return;
    }
    const uint8_t counter = h[1];
    const uint8_t* data = rtp + at + header;
    int bytes = end - at - header;
    const bool marker = p.Marker();

    if (m_Written >= 0 && counter != m_Expected) {
        Count(Incomplete);
        Restart();
    }
    if (m_Written < 0) {
        if (standard < 0 || SdiFrameBytes(standard, &m_FrameBytes) != KVAPI_OK || m_FrameBytes == 0) {
            Count(BadPackets);
            return;
        }
        m_Expected = counter;
        m_Assembly = m_Pool.Take(int32_t(m_FrameBytes) + 5);
        m_Assembly->m_Time = p.m_Arrival;
        m_Assembly->m_RtpTimestamp = p.Timestamp();
        m_Written = 0;
        m_CarryBytes = 0;
    }
    const int64_t room = int64_t(m_FrameBytes) - m_Written - m_CarryBytes;
    if (!marker && bytes >= room) {
        // Reaches the end of the frame without ending it: start again with this packet.
        Count(RxDataInterface::FormatError);
        Restart();
        Parse(record, length);
        return;
    }
    uint8_t* out = m_Assembly->m_Data;
    while (bytes > 0 && m_Written < int64_t(m_FrameBytes)) {
        const int take = std::min(bytes, 5 - m_CarryBytes);
        std::memcpy(m_Carry + m_CarryBytes, data, size_t(take));
        m_CarryBytes += take;
        data += take;
        bytes -= take;
        if (m_CarryBytes == 5) {
            St2110::Repack10NetworkToHost(m_Carry, out + m_Written, 1);
            m_Written += 5;
            m_CarryBytes = 0;
        }
    }
    if (m_Written >= int64_t(m_FrameBytes)) {
        FrameImpl* f = m_Assembly;
        m_Assembly = nullptr;
        f->m_ValidBytes = int32_t(m_FrameBytes);
        m_Written = -1;
        m_CarryBytes = 0;
        m_Expected = uint8_t(counter + 1);
        Deliver(f);
        return;
    }
    if (marker) {
        Count(RxDataInterface::FormatError);
        Restart();
        m_Expected = uint8_t(counter + 1);
    }
}

} // namespace Kvapi::AvFifo::St2022
