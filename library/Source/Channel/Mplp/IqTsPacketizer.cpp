/*
 * Collects samples until a packet is full, then converts and packs them in one go. Init must come
 * first, as it builds the code table and the fixed header bytes; Packetize fills m_Samples and
 * calls Finish on the last one. The frame position, packet counter and dither remainder carry over
 * from packet to packet, so samples must arrive in stream order.
 */
#include "Channel/Mplp/IqTsPacketizer.h"

#include <algorithm>
#include <cstring>

namespace Kvapi {

namespace {

// The highest index Convert forms is 65535 + 1 for a negative value + 1 for the dither carry =
// 65537.
constexpr int kCodeCount = 65538;

void IqTsPutLe32(uint8_t* p, uint32_t w)
{
    p[0] = uint8_t(w);
    p[1] = uint8_t(w >> 8);
    p[2] = uint8_t(w >> 16);
    p[3] = uint8_t(w >> 24);
}

} // namespace

IqTsPacketizer::IqTsPacketizer() = default;

KVAPI_RESULT IqTsPacketizer::Init(int mode, int frameLength, int pid)
{
    if (mode != 0 && mode != 1)
        return KVAPI_E_NOT_SUPPORTED;
    m_Pid = pid;
    m_FrameLength = frameLength;
    m_Mode = mode;
    // A position at the frame's end makes the first Finish see a new frame at offset 0.
    m_FramePosition = frameLength;
    m_Counter = m_Buffered = 0;
    m_Dither = 0;
    m_Codes.resize(kCodeCount);
    // Round to 12 bits with saturation: positive values never wrap into negative ones.
    for (uint32_t i = 0; i <= 32768; ++i)
        m_Codes[i] = uint16_t(std::min<uint32_t>((i + 7) >> 4, 2047));
    // Negative samples sit one slot up: 0x8000 uses 32769, giving 2048, the lowest 12-bit code.
    // Slot 32768 is left for 32767 plus a carry, capped at 2047.
    for (uint32_t i = 32769; i < kCodeCount; ++i)
        m_Codes[i] = uint16_t(std::min<uint32_t>((i + 6) >> 4, 4095));
    std::memset(m_Packet, 0, sizeof m_Packet);
    m_Packet[0] = 0x47;
    if (mode == 0) {
        m_SamplesPerPacket = 61;
        m_Packet[2] = m_Packet[3] = m_Packet[4] = 0xFF;
    } else {
        m_SamplesPerPacket = 60;
        m_Packet[2] = uint8_t(pid & 0xFF);
        m_Packet[5] = 0xFF;
        m_Packet[6] = 0xFC;
        m_Packet[7] = 0x3C;
    }
    return KVAPI_OK;
}

KVAPI_RESULT IqTsPacketizer::Packetize(const void* samples, int count, int* taken,
                                       const uint8_t** packet)
{
    *taken = 0;
    *packet = nullptr;
    if (m_Mode != 0 && m_Mode != 1)
        return KVAPI_E_NOT_SUPPORTED;
    const int n = std::clamp(count, 0, m_SamplesPerPacket - m_Buffered);
    if (n > 0)
        std::memcpy(m_Samples + 4 * m_Buffered, samples, size_t(n) * 4);
    m_Buffered += n;
    *taken = n;
    if (m_Buffered < m_SamplesPerPacket)
        return KVAPI_OK;
    m_Buffered = 0;
    Finish();
    *packet = m_Packet;
    return KVAPI_OK;
}

void IqTsPacketizer::Finish()
{
    const int perPacket = m_SamplesPerPacket;
    bool frameStart = false;
    int offset = 0;
    // The position counts the samples of the current frame already packed. With length 1000 and 61
    // per packet, it is 976 after 16 packets; the next one starts a frame at offset 24 and leaves
    // 37.
    if (m_FrameLength < m_FramePosition + perPacket) {
        frameStart = true;
        offset = ((m_FrameLength - m_FramePosition) % perPacket + perPacket) % perPacket;
        m_FramePosition = perPacket - offset;
    } else {
        m_FramePosition += perPacket;
    }

    uint16_t codes[2 * kMaxSamples];
    for (int k = 0; k < 2 * perPacket; ++k) {
        uint16_t v;
        std::memcpy(&v, m_Samples + 2 * k, 2);
        codes[k] = Convert(v);
    }

    if (m_Mode == 0) {
        m_Packet[1] = frameStart ? uint8_t(0x40 | (offset & 0x3F)) : 0;
        uint8_t* p = m_Packet + 5;
        for (int s = 0; s < perPacket; ++s, p += 3) {
            const uint32_t ci = codes[2 * s], cq = codes[2 * s + 1];
            p[0] = uint8_t(ci >> 4);
            p[1] = uint8_t((ci << 4) | (cq >> 8));
            p[2] = uint8_t(cq);
        }
        return;
    }
    m_Packet[1] = uint8_t((frameStart ? 0x40 : 0) + ((m_Pid >> 8) & 0x1F));
    m_Packet[3] = uint8_t(0x10 | (m_Counter & 0x0F));
    ++m_Counter;
    m_Packet[4] = frameStart ? uint8_t(offset) : 0;
    uint8_t* p = m_Packet + 8;
    for (int g = 0; g < perPacket; g += 4, p += 12) {
        const uint16_t* c = codes + 2 * g;
        const uint32_t i0 = c[0], q0 = c[1], i1 = c[2], q1 = c[3];
        const uint32_t i2 = c[4], q2 = c[5], i3 = c[6], q3 = c[7];
        IqTsPutLe32(p, (q0 << 20) | (i0 << 8) | (q1 >> 4));
        IqTsPutLe32(p + 4, (q1 << 28) | (i1 << 16) | (q2 << 4) | (i2 >> 8));
        IqTsPutLe32(p + 8, (i2 << 24) | (q3 << 12) | i3);
    }
}

} // namespace Kvapi
