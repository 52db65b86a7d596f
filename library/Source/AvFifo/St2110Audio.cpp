#include "AvFifo/St2110Audio.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace Kvapi::AvFifo::St2110 {

namespace {

constexpr int kAudioCarryRoom = 1460;
constexpr int kAudioRingRecordRoom = 1600;

} // namespace

AudioTx::AudioTx(const AudioPars& pars, int alignment, int extraBytes)
    : TxDataInterface(alignment, extraBytes), m_Pars(pars), m_Carry(size_t(kAudioCarryRoom))
{
    if (pars.NumSamplesPerIpPacket < 1)
        throw std::invalid_argument("Invalid NumSamplesPerIpPacket: " + std::to_string(pars.NumSamplesPerIpPacket) +
                                    ". Expected: > 0");
    if (pars.NumChannels < 1)
        throw std::invalid_argument("Invalid NumChannels: " + std::to_string(pars.NumChannels) + ". Expected: > 0");
    if (pars.SampleRate < 1)
        throw std::invalid_argument("Invalid SampleRate: " + std::to_string(pars.SampleRate) + ". Expected: > 0");
    if (pars.Format < 0 || pars.Format > 2)
        throw std::invalid_argument("Invalid or unsupported audio format");
    if (pars.Format != 2) {
        m_SampleBytes = (pars.Format == 0 ? 2 : 3) * pars.NumChannels;
        const int64_t payload = int64_t(m_SampleBytes) * pars.NumSamplesPerIpPacket;
        if (payload > kMaxPayload)
            throw std::invalid_argument(
                "The calculated payload size (" + std::to_string(payload) +
                " bytes) exceeds the maximum allowed payload size (" + std::to_string(kMaxPayload) + " bytes). " +
                "This is due to the specified number of samples per IP packet (" +
                std::to_string(pars.NumSamplesPerIpPacket) + ") being too large for the " + "number of channels (" +
                std::to_string(pars.NumChannels) + ".");
        m_Payload = int(payload);
    }
}

void AudioTx::GetPipeType(int& type, int& kind) const
{
    type = 3;
    kind = 4;
}

int AudioTx::GetDefaultSharedBufferSize() const
{
    double bytes = 0;
    if (m_SampleBytes > 0) {
        bytes = double(m_SampleBytes) * m_Pars.SampleRate * 0.08;
    } else {
        // One packet per frame: 80 ms of packets at the packet rate, each a whole record.
        bytes = 0.08 * m_Pars.SampleRate / m_Pars.NumSamplesPerIpPacket * kAudioRingRecordRoom;
    }
    return int((int64_t(bytes) + 4095) / 4096 * 4096 + 4096);
}

void AudioTx::Start()
{
    m_PacketSize = m_HeaderBytes + m_Payload + kRtpHeaderBytes;
    m_CarryBytes = 0;
}

bool AudioTx::SendFrame(FrameImpl* frame)
{
    const int valid = frame->m_ValidBytes;
    int payload = m_Payload;
    int packets = 0;
    if (m_Pars.Format == 2) {
        if (valid > kMaxPayload || valid < 0)
            RefuseFrame(frame, "Incorrect frame size. The frame size is larger thanthe maximum audio payload size");
        payload = valid;
        packets = 1;
    } else {
        if (valid < 0 || valid % m_SampleBytes != 0)
            RefuseFrame(frame, "Incorrect frame size. Frame size must be a multiple of the number of bytes per sample.");
        packets = (m_CarryBytes + valid) / payload;
    }
    const int packetSize = m_Pars.Format == 2 ? m_HeaderBytes + kRtpHeaderBytes + valid : m_PacketSize;
    Cursor c;
    if (!OpenCursor(c) || int64_t(c.m_Free) < int64_t(packets) * (packetSize + 8))
        return false;

    const bool carried = m_Pars.Format != 2 && m_CarryBytes > 0;
    const SecNsTime t = carried ? m_CarryTime : frame->m_Time;
    const uint32_t base = carried ? m_CarryTimestamp : frame->m_RtpTimestamp;
    int64_t a = 0;  // ps since t
    uint32_t samples = 0;
    int taken = 0;  // frame bytes used
    for (int k = 0; k < packets; k++) {
        uint8_t* packet = PacketSpace(c);
        uint8_t* rtp = packet + m_HeaderBytes;
        WriteRtpHeader(rtp, false, base + samples);
        uint8_t* out = rtp + kRtpHeaderBytes;
        int filled = 0;
        if (m_Pars.Format != 2 && m_CarryBytes > 0) {
            std::memcpy(out, m_Carry.data(), size_t(m_CarryBytes));
            filled = m_CarryBytes;
            m_CarryBytes = 0;
        }
        std::memcpy(out + filled, frame->m_Data + taken, size_t(payload - filled));
        taken += payload - filled;
        FinishPacket(c, packet, payload + kRtpHeaderBytes, 0, PacketTime(t, a / 1000));
        const uint32_t n = m_Pars.Format == 2 ? uint32_t(m_Pars.NumSamplesPerIpPacket) : uint32_t(payload / m_SampleBytes);
        samples += n;
        a += int64_t(n) * 1000000000000ll / m_Pars.SampleRate;
    }
    Commit(c);
    if (m_Pars.Format != 2) {
        // What is left waits for the next frame, timed after the samples sent.
        const int rest = valid - taken;
        std::memcpy(m_Carry.data() + m_CarryBytes, frame->m_Data + taken, size_t(rest));
        if (m_CarryBytes == 0) {
            m_CarryTimestamp = base + samples;
            m_CarryTime = t.AddNs(a / 1000);
        }
        m_CarryBytes += rest;
    }
    FrameDone(frame);
    return true;
}

AudioRx::AudioRx(const AudioPars& pars, int alignment, int extraBytes)
    : RxDataInterface(alignment, extraBytes), m_Format(pars.Format), m_NumChannels(pars.NumChannels)
{
}

void AudioRx::GetPipeType(int& type, int& kind) const
{
    type = 1;
    kind = 4;
}

void AudioRx::OnPacket(const uint8_t* record, int length)
{
    RxPacket p;
    if (!ParseRxRecord(record, length, p) || p.UdpLength() < 20 || p.UdpLength() > p.m_Bytes) {
        Count(BadPackets);
        return;
    }
    const int bytes = p.UdpLength() - 20;
    FrameImpl* frame = m_Pool.Take(bytes);
    frame->m_RtpTimestamp = p.Timestamp();
    frame->m_Time = p.m_Arrival;
    std::memcpy(frame->m_Data, p.m_Udp + 20, size_t(bytes));
    frame->m_ValidBytes = bytes;
    Deliver(frame);
}

} // namespace Kvapi::AvFifo::St2110
