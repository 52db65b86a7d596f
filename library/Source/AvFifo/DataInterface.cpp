/*
 * Holds the shared steps for sending and receiving media packets. On the transmit side, each
 * packet goes through PacketSpace, is filled in, and is closed by FinishPacket; Commit then hands
 * the packets written in place to the pipe. The cursor carries the ring position between these
 * calls. On the receive side, ParseRxRecord locates the packet in a record, and Deliver passes
 * finished frames to the callback or back to the pool.
 */
#include "AvFifo/DataInterface.h"

#include <algorithm>
#include <cstring>

#include "Proxy/Network/KvPalPipe_Nw.h"
#include "Xp/Wire/NwPipeRecord.h"
#include "Xp/Wire/NwTxDesc.h"

namespace Kvapi::AvFifo {

void TxDataInterface::StartBase(KvPalPipe_Nw* pipe, HeaderBuilder builder, int payloadType)
{
    m_Pipe = pipe;
    m_BuildHeaders = std::move(builder);
    m_PayloadType = payloadType & 0x7F;
    m_Shared = pipe->GetBuffer();
    m_Bounce.assign(size_t(kTxPacketRoom), 0);
    KvPipeProperties props;
    if (pipe->GetProperties(&props) == KVAPI_OK) {
        m_PropertyFlag = (props.m_flags & 0x10) != 0;
        m_AlignUnit = props.m_reserve / 8;
    }
    // Covers a failed property query as well as an m_reserve below 8, which divides to 0.
    if (m_AlignUnit < 1)
        m_AlignUnit = 8;
    m_Ssrc = uint32_t(pipe->PipeId());
    // Called without a packet, just to learn the header size; this must precede Start(), so that
    // the derived interface finds it set.
    m_BuildHeaders(m_HeaderBytes, nullptr, 0, 0);
    Start();
}

bool TxDataInterface::OpenCursor(Cursor& c)
{
    c = Cursor{};
    c.m_At = m_Pipe->GetWritePtr(&c.m_Free, &c.m_Contiguous);
    return c.m_At != nullptr;
}

uint8_t* TxDataInterface::PacketSpace(Cursor& c)
{
    // Pending packets are committed before the cursor is reopened, because OpenCursor clears
    // m_Pending and their bytes would never be handed over. It also keeps them ahead of a packet
    // sent from the bounce buffer.
    if (c.m_Contiguous < kTxPacketRoom && c.m_Pending > 0) {
        Commit(c);
        OpenCursor(c);
    }
    c.m_InBounce = c.m_At == nullptr || c.m_Contiguous < kTxPacketRoom;
    uint8_t* packet = c.m_InBounce ? m_Bounce.data() : c.m_At;
    // Only the descriptor is cleared; later bytes may hold old data, so whatever is sent has to be
    // written.
    std::memset(packet, 0, KvWire::kNwTxDescSize);
    return packet;
}

void TxDataInterface::FinishPacket(Cursor& c, uint8_t* packet, int rtpLength, int portOffset,
                                   const SecNsTime& when)
{
    int header = 0;
    m_BuildHeaders(header, packet, rtpLength, portOffset);
    packet[KvWire::kNwTxDescFlags] |= KvWire::kNwTxDescFlagsValue;
    KvWire::NwRecPut32(packet, KvWire::kNwTxDescNs, when.m_nanoseconds);
    KvWire::NwRecPut32(packet, KvWire::kNwTxDescSeconds, when.m_seconds);
    // The size comes from the unit count in the record, which PacketSpace zeroed, so it must be
    // set by the time the header builder returns.
    const int bytes = packet[KvWire::NwRecUnitsAt] * int(KvWire::NwRecordUnit);
    if (c.m_InBounce) {
        // Committed at once: the pipe wraps it around the ring end.
        m_Pipe->Write(packet, bytes);
        // Write used the pipe directly, so the old pointer and room no longer apply.
        OpenCursor(c);
        return;
    }
    c.m_At += bytes;
    c.m_Pending += bytes;
    c.m_Contiguous -= bytes;
    c.m_Free -= bytes;
}

void TxDataInterface::Commit(Cursor& c)
{
    if (c.m_Pending > 0)
        m_Pipe->AdvanceOffset(c.m_Pending);
    c.m_Pending = 0;
}

void TxDataInterface::WriteRtpHeader(uint8_t* rtp, bool marker, uint32_t timestamp)
{
    // 0x80 is RTP version 2 with no padding, extension or contributing sources.
    rtp[0] = 0x80;
    rtp[1] = uint8_t((marker ? 0x80 : 0) | m_PayloadType);
    rtp[2] = uint8_t(m_Seq >> 8);
    rtp[3] = uint8_t(m_Seq);
    rtp[4] = uint8_t(timestamp >> 24);
    rtp[5] = uint8_t(timestamp >> 16);
    rtp[6] = uint8_t(timestamp >> 8);
    rtp[7] = uint8_t(timestamp);
    rtp[8] = uint8_t(m_Ssrc >> 24);
    rtp[9] = uint8_t(m_Ssrc >> 16);
    rtp[10] = uint8_t(m_Ssrc >> 8);
    rtp[11] = uint8_t(m_Ssrc);
    m_Seq++;
}

void TxDataInterface::FrameDone(FrameImpl* frame)
{
    m_FramesSent++;
    m_Pool.Return(frame);
}

// The frame goes back first, since nothing after the throw would return it.
void TxDataInterface::RefuseFrame(FrameImpl* frame, const std::string& message)
{
    m_Pool.Return(frame);
    throw InvalidFormatError(message);
}

SecNsTime TxDataInterface::PacketTime(const SecNsTime& frameTime, int64_t offsetNs)
{
    // An offset of 20,000 ns gives a time 5,200 ns after the frame time, as the 14,800 ns lead is
    // taken off.
    return frameTime.AddNs(offsetNs - kTxLeadNs);
}

bool ParseRxRecord(const uint8_t* record, int length, RxPacket& packet)
{
    constexpr int kMinUdpAt = int(KvWire::NwRecordHeaderBytes) + 14 + 20;
    if (record == nullptr || length < int(KvWire::NwRecordHeaderBytes))
        return false;
    const int frame = int(KvWire::NwRecFrameLength(record));
    // The end is the smaller of the bytes at hand and the frame without its checksum, so a
    // truncated record shortens m_Bytes.
    const int end = std::min(length, int(KvWire::NwRecordHeaderBytes) + frame - int(KvWire::NwRecordFcsBytes));
    const int udp = record[KvWire::NwRecUdpWordAt] * 4;
    // This guarantees only the 8-byte UDP header. Marker, Sequence and Timestamp read up to byte
    // 15, so callers must check m_Bytes before using them.
    if (udp < kMinUdpAt || udp + 8 > end)
        return false;
    packet.m_Udp = record + udp;
    packet.m_Bytes = end - udp;
    packet.m_Arrival.Set(KvWire::NwRecGet32(record, KvWire::NwRecSecAt),
                         KvWire::NwRecGet32(record, KvWire::NwRecNsAt));
    return true;
}

void RxDataInterface::Start(const IpPars&, FrameCallback callback) { m_Callback = std::move(callback); }

bool RxDataInterface::GetFecPorts(int&, int&) const { return false; }

RxFifoStats RxDataInterface::Statistics() const
{
    RxFifoStats s;
    s.NumFramesDelivered = m_Counters[Delivered].load();
    s.NumFramesIncomplete = m_Counters[Incomplete].load();
    s.NumFramesFormatError = m_Counters[FormatError].load();
    s.NumSeqGaps = m_Counters[SeqGaps].load();
    s.NumBadPackets = m_Counters[BadPackets].load();
    s.NumFramesRefused = m_Counters[Refused].load();
    s.NumPipeResyncs = m_Counters[Resyncs].load();
    return s;
}

void RxDataInterface::ResetStatistics()
{
    for (auto& c : m_Counters)
        c = 0;
}

void RxDataInterface::DropAssembly()
{
    if (m_Assembly != nullptr)
        m_Pool.Return(m_Assembly);
    m_Assembly = nullptr;
}

// True from the callback means it took over the frame. A refused frame, or one without a callback,
// is counted as both delivered and refused.
void RxDataInterface::Deliver(FrameImpl* frame)
{
    Count(Delivered);
    if (!m_Callback || !m_Callback(frame)) {
        Count(Refused);
        m_Pool.Return(frame);
    }
}

} // namespace Kvapi::AvFifo
