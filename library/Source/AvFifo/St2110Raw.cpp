/*
 * Sends and receives opaque payloads one frame to a packet, so no payload is carried from one
 * frame to the next. Both constructors refuse a rate below 1, since the shared buffer size is
 * computed from it. On transmit, Start fixes the payload limit that SendFrame enforces; on
 * receive, OnPacket strips the headers and delivers what is left.
 */
#include "AvFifo/St2110Raw.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace Kvapi::AvFifo::St2110 {

namespace {

void RawCheckRate(const RawPars& pars)
{
    if (pars.MaxRate < 1)
        throw std::invalid_argument("Invalid MaxRate: " + std::to_string(pars.MaxRate) + ". Expected: > 0");
}

} // namespace

int RawSharedBufferSize(int maxRate)
{
    // Rounds up to a whole 4096-byte page and adds one more: a rate of 1000000 gives 80000, then
    // 81920, then 86016.
    const int64_t eighty = int64_t(double(maxRate) * 0.08);
    return int((eighty + 4095) / 4096 * 4096 + 4096);
}

RawTx::RawTx(const RawPars& pars, int alignment, int extraBytes) : TxDataInterface(alignment, extraBytes), m_Pars(pars)
{
    RawCheckRate(pars);
}

void RawTx::GetPipeType(int& type, int& kind) const
{
    type = 3;
    kind = 4;
}

void RawTx::Start() { m_MaxPayload = m_Pars.NoRtpHeader != 0 ? kMaxPayloadNoRtp : kMaxPayloadRtp; }

bool RawTx::SendFrame(FrameImpl* frame)
{
    const int valid = frame->m_ValidBytes;
    // A negative size has to be caught here too, since the memcpy below would turn it into a huge
    // count.
    if (valid > m_MaxPayload || valid < 0)
        RefuseFrame(frame, "Invalid frame size detected. The frame size (" + std::to_string(valid) +
                               " bytes) exceeds the maximum allowed audio payload size (" +
                               std::to_string(m_MaxPayload) + " bytes).");
    const bool rtp = m_Pars.NoRtpHeader == 0;
    Cursor c;
    // False means no room yet; nothing has been written, so the caller can offer the same frame
    // again.
    if (!OpenCursor(c) || c.m_Free <= m_HeaderBytes + (rtp ? kRtpHeaderBytes : 0) + valid + 7)
        return false;
    uint8_t* packet = PacketSpace(c);
    uint8_t* payload = packet + m_HeaderBytes;
    if (rtp) {
        WriteRtpHeader(payload, false, frame->m_RtpTimestamp);
        payload += kRtpHeaderBytes;
    }
    std::memcpy(payload, frame->m_Data, size_t(valid));
    FinishPacket(c, packet, valid + (rtp ? kRtpHeaderBytes : 0), 0, PacketTime(frame->m_Time, 0));
    Commit(c);
    FrameDone(frame);
    return true;
}

RawRx::RawRx(const RawPars& pars, int alignment, int extraBytes) : RxDataInterface(alignment, extraBytes), m_Pars(pars)
{
    RawCheckRate(pars);
}

void RawRx::GetPipeType(int& type, int& kind) const
{
    type = 1;
    kind = 4;
}

void RawRx::OnPacket(const uint8_t* record, int length)
{
    RxPacket p;
    // The UDP header of 8 bytes, plus 12 for RTP when there is one.
    const int skip = m_Pars.NoRtpHeader != 0 ? 8 : 20;
    // The lower bound keeps the byte count from going negative, the upper one keeps the copy
    // inside the record.
    if (!ParseRxRecord(record, length, p) || p.UdpLength() < skip || p.UdpLength() > p.m_Bytes) {
        Count(BadPackets);
        return;
    }
    const int bytes = p.UdpLength() - skip;
    FrameImpl* frame = m_Pool.Take(bytes);
    // Without an RTP header these are payload bytes 4-7, when the packet has them.
    frame->m_RtpTimestamp = p.m_Bytes >= 16 ? p.Timestamp() : 0;
    frame->m_Time = p.m_Arrival;
    frame->m_FieldFlag = 0;
    std::memcpy(frame->m_Data, p.m_Udp + skip, size_t(bytes));
    frame->m_ValidBytes = bytes;
    Deliver(frame);
}

} // namespace Kvapi::AvFifo::St2110
