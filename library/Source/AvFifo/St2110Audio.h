// PCM audio: frames of interleaved sample frames of any size are cut into packets of a
// fixed number of sample frames, the rest carried over to the next frame; format 2 sends
// each frame as one packet. The receiver delivers each packet's payload as a frame.
#pragma once

#include <vector>

#include "AvFifo/DataInterface.h"

namespace Kvapi::AvFifo::St2110 {

class AudioTx : public TxDataInterface
{
public:
    static constexpr int kMaxPayload = 1440;

    /// std::invalid_argument for a configuration it cannot send.
    AudioTx(const AudioPars& pars, int alignment, int extraBytes);

    void GetPipeType(int& type, int& kind) const override;
    int GetDefaultSharedBufferSize() const override;
    void Start() override;
    bool SendFrame(FrameImpl* frame) override;

    int PayloadSize() const { return m_Payload; }
    int CarryBytes() const { return m_CarryBytes; }

private:
    AudioPars m_Pars;
    int m_SampleBytes = -1;  ///< per sample frame; -1 for format 2
    int m_Payload = 0;
    int m_PacketSize = 0;
    std::vector<uint8_t> m_Carry;
    int m_CarryBytes = 0;
    uint32_t m_CarryTimestamp = 0;
    SecNsTime m_CarryTime;
};

class AudioRx : public RxDataInterface
{
public:
    static constexpr int kDefaultShared = 4000000;

    AudioRx(const AudioPars& pars, int alignment, int extraBytes);

    void GetPipeType(int& type, int& kind) const override;
    int GetDefaultSharedBufferSize() const override { return kDefaultShared; }
    void OnPacket(const uint8_t* record, int length) override;

private:
    int32_t m_Format = 0;
    int32_t m_NumChannels = 0;
};

} // namespace Kvapi::AvFifo::St2110
