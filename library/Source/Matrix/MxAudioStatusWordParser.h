// A view over one 24-byte AES3 channel-status block: its sampling-frequency fields and
// its CRC. It does not own the block.
#pragma once

#include <cstdint>

namespace Kvapi {

class KvMxAudioChannelStatus;

class MxAudioStatusWordParser
{
public:
    MxAudioStatusWordParser() = default;
    explicit MxAudioStatusWordParser(KvMxAudioChannelStatus& status);
    virtual ~MxAudioStatusWordParser() = default;

    void Attach(KvMxAudioChannelStatus& status);
    void SetBlock(uint8_t* block) { m_pBlock = block; }

    /// Byte 0's rate when it indicates one, else byte 4's.
    int GetSampleRate() const;
    /// Byte 4's rate alone (-1 for its code 15).
    int GetExtendedSampleRate() const;
    /// 48000, 44100 and 32000 go to byte 0 (byte 4 kept); other rates to byte 4.
    void SetSampleRate(int rate);
    void SetExtendedSampleRate(int rate);
    /// The CRC of bytes 0 to 22, the value of byte 23.
    int ComputeCrc() const;

private:
    uint8_t* m_pBlock = nullptr;
};

} // namespace Kvapi
