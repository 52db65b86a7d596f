#include "AvFifo/St2110Anc.h"

#include <cstring>

namespace Kvapi::AvFifo::St2110 {

namespace {

constexpr int kAncHeaderBytes = 8;   // ANC payload header after the RTP header
constexpr int kAncPacketHeader = 8;  // of each ANC packet

} // namespace

int AncPacketCount(const uint8_t* data, int bytes, bool* endMet)
{
    int count = 0;
    int at = 0;
    *endMet = false;
    while (bytes - at >= kAncPacketHeader) {
        const int dc = (data[at + 6] & 3) << 6 | data[at + 7] >> 2;
        if (dc == 0) {
            *endMet = true;
            break;
        }
        const int words = (10 * dc + 8) / 32 + ((dc & 0xF) == 12 ? 0 : 1);
        count++;
        at += kAncPacketHeader + 4 * words;
    }
    return count;
}

AncTx::AncTx(const AncPars& pars, int alignment, int extraBytes)
    : TxDataInterface(alignment, extraBytes), m_Interlaced(pars.Interlaced)
{
}

void AncTx::GetPipeType(int& type, int& kind) const
{
    type = 3;
    kind = 4;
}

bool AncTx::SendFrame(FrameImpl* frame)
{
    const int valid = frame->m_ValidBytes;
    if (valid > kMaxValid || valid < 0)
        RefuseFrame(frame, "Incorrect number of valid bytes. The size is larger than the maximal ANC payload size");
    Cursor c;
    if (!OpenCursor(c) || c.m_Free < kTxPacketRoom)
        return false;
    if (valid > 0) {
        bool end = false;
        const int count = AncPacketCount(frame->m_Data, valid, &end);
        uint8_t* packet = PacketSpace(c);
        uint8_t* rtp = packet + m_HeaderBytes;
        uint8_t* h = rtp + kRtpHeaderBytes;
        h[0] = uint8_t(m_Seq >> 24);
        h[1] = uint8_t(m_Seq >> 16);
        h[2] = uint8_t(valid >> 8);
        h[3] = uint8_t(valid);
        h[4] = uint8_t(count);
        h[5] = m_Interlaced == 0 ? 0 : frame->m_FieldFlag == 0 ? 0x80 : 0xC0;
        h[6] = h[7] = 0;
        WriteRtpHeader(rtp, end, frame->m_RtpTimestamp);
        std::memcpy(h + kAncHeaderBytes, frame->m_Data, size_t(valid));
        FinishPacket(c, packet, valid + kRtpHeaderBytes + kAncHeaderBytes, 0, PacketTime(frame->m_Time, 0));
        Commit(c);
    }
    FrameDone(frame);
    return true;
}

void AncRx::GetPipeType(int& type, int& kind) const
{
    type = 1;
    kind = 4;
}

void AncRx::OnPacket(const uint8_t* record, int length)
{
    RxPacket p;
    constexpr int kAncFirstData = 8 + kRtpHeaderBytes + kAncHeaderBytes;
    if (!ParseRxRecord(record, length, p) || p.UdpLength() < kAncFirstData || p.UdpLength() > p.m_Bytes) {
        Count(BadPackets);
        return;
    }
    const uint8_t* h = p.m_Udp + 8 + kRtpHeaderBytes;
    const int anc = h[2] << 8 | h[3];
    if (anc + kAncHeaderBytes > p.UdpLength() - 8 - kRtpHeaderBytes) {
        Count(BadPackets);
        return;
    }
    FrameImpl* frame = m_Pool.Take(anc + kAncPacketHeader);
    frame->m_RtpTimestamp = p.Timestamp();
    frame->m_Time = p.m_Arrival;
    std::memcpy(frame->m_Data, h + kAncHeaderBytes, size_t(anc));
    frame->m_ValidBytes = anc;
    if (p.Marker()) {
        std::memset(frame->m_Data + anc, 0, size_t(kAncPacketHeader));
        frame->m_ValidBytes += kAncPacketHeader;
    }
    frame->m_FieldFlag = (h[5] & 0xC0) == 0xC0 ? 1 : 0;
    Deliver(frame);
}

} // namespace Kvapi::AvFifo::St2110
