// Packs a stream of 16-bit I/Q samples into 188-byte transport packets as 12-bit values,
// marking in each packet where a new modulator frame begins, so that modulated I/Q can
// travel through an ASI or IP output. Mode 0 carries 61 samples per packet after a
// 5-byte header; mode 1 carries 60 after an 8-byte header with PID and continuity counter.
#pragma once

#include <cstdint>
#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

class IqTsPacketizer
{
public:
    static constexpr int kPacketSize = 188;
    static constexpr int kMaxSamples = 61;

    IqTsPacketizer();

    /// Mode 0 or 1 (else KVAPI_E_NOT_SUPPORTED, nothing changed), frame length in samples,
    /// PID (mode 1). Builds the code table and the fixed header; the first packet starts a
    /// frame at its first sample.
    KVAPI_RESULT Init(int mode, int frameLength, int pid);
    /// Takes as many of the count samples (I then Q, 16 bits each, any alignment) as fit
    /// into the packet being built. packet is null until the packet is full, then points at
    /// the finished 188 bytes (valid until the next call). KVAPI_E_NOT_SUPPORTED before Init.
    KVAPI_RESULT Packetize(const void* samples, int count, int* taken, const uint8_t** packet);
    /// Bytes of whole packets that count more samples complete, with those buffered.
    int64_t SamplesToBytes(int64_t count) const
    {
        return (count + m_Buffered) / m_SamplesPerPacket * kPacketSize;
    }

    int SamplesPerPacket() const { return m_SamplesPerPacket; }
    int Buffered() const { return m_Buffered; }

private:
    uint16_t Convert(uint16_t v)
    {
        const uint32_t index = v + (v >= 0x8000 ? 1u : 0u) + (m_Dither >> 16);
        m_Dither = (m_Dither & 0xFFFF) + 33335;  // the carry dithers the next value
        return m_Codes[index];
    }
    void Finish();

    uint8_t m_Packet[kPacketSize] = {};
    int m_Pid = 0;
    int m_Counter = 0;
    uint8_t m_Samples[kMaxSamples * 4] = {};
    int m_Buffered = 0;
    int m_Mode = -1;
    int m_SamplesPerPacket = kMaxSamples;
    int m_FrameLength = 0;
    int m_FramePosition = 0;
    std::vector<uint16_t> m_Codes;
    uint32_t m_Dither = 0;
};

} // namespace Kvapi
