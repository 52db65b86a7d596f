// The embedded audio of a matrix frame: one channel per audio channel of the standard,
// the services that group channels into programmes, and their AES3 channel status.
#pragma once

#include <cstdint>
#include <vector>

#include "KvFixedVector.h"
#include "KvapiResult.h"

namespace Kvapi {

/// The 24-byte AES3 channel-status block, bit 0 of each byte in the most significant bit.
class KvMxAudioChannelStatus
{
public:
    KvMxAudioChannelStatus() = default;
    KvMxAudioChannelStatus(const KvMxAudioChannelStatus&) = default;
    KvMxAudioChannelStatus& operator=(const KvMxAudioChannelStatus&) = default;
    virtual ~KvMxAudioChannelStatus() = default;

    /// KVAPI_E_NOT_INITIALIZED while not valid.
    KVAPI_RESULT IsPcm(bool& pcm) const;
    /// Byte 0 bit 6 only; the valid flag stays.
    KVAPI_RESULT SetPcm(bool pcm);
    KVAPI_RESULT GetSampleRate(int32_t& rate) const;
    /// Sample bits and auxiliary bits (0 or 4) of byte 2.
    KVAPI_RESULT GetWordLength(int32_t& size, int32_t& aux) const;
    /// KVAPI_E_INVALID_ARG for size below 16, size + aux above 24 or aux other than 0, 4.
    KVAPI_RESULT SetWordLength(int32_t size, int32_t aux);

    uint8_t m_Data[24] = {};
    bool m_Valid = false;
};

class KvMxAudioChannel
{
public:
    KvMxAudioChannel() = default;
    KvMxAudioChannel(const KvMxAudioChannel&) = default;
    KvMxAudioChannel& operator=(const KvMxAudioChannel&) = default;
    virtual ~KvMxAudioChannel() = default;

    /// From 0; channels 4k to 4k+3 form audio group k.
    int32_t m_Index = -1;
    /// Found in the input signal.
    bool m_Present = false;
    int32_t m_ServiceIndex = -1;
    /// Left-aligned 32-bit words: 24-bit samples in bits 8-31, 16-bit ones in 16-31.
    int32_t* m_pSamples = nullptr;
    int32_t m_Capacity = 0;
    int32_t m_NumSamples = 0;
    KvMxAudioChannelStatus m_ChanStatus;
    /// Samples this frame period carries by the audio cadence.
    int32_t m_NumSamplesFrame = -1;
    /// 0 linear PCM, 1 AES subframe words, 2 non-PCM data.
    int32_t m_Format = 1;
};

struct KvMxAudioService
{
    bool m_Complete = false;
    /// 0 other, 1 single channel, 2 two channels, 3 stereo (4 is taken as stereo).
    int32_t m_Type = 0;
    /// Indexes into the channel list, in the order of the interleaved samples.
    std::vector<int32_t> m_ChannelIdx;
    /// -1 when the status does not tell.
    int32_t m_SampleSize = 0;
    bool m_NonPcm = false;
    int32_t m_SampleRate = 48000;
    int32_t m_NumSamples = 0;
    int32_t m_AudioFrameNumber = 0;
};

class KvMxAudioData
{
public:
    /// Interleaved little-endian samples of 16, 24 or 32 bits into the service's channels;
    /// count is the samples of all channels in and the samples taken out. A null buffer
    /// asks for the count the frame needs.
    KVAPI_RESULT WriteSamples(const KvMxAudioService& service, const void* buffer, int32_t& count,
                              int32_t bits);
    /// The service's channels interleaved; the count needed comes back in count.
    KVAPI_RESULT ReadSamples(const KvMxAudioService& service, void* buffer, int32_t& count,
                             int32_t bits) const;
    /// Composes the channel status of every channel of the service.
    KVAPI_RESULT SetChannelStatus(const KvMxAudioService& service);
    /// SetChannelStatus of every complete service, in list order.
    KVAPI_RESULT UpdateChannelStatus();

    KvFixedVector<KvMxAudioChannel> m_Channels;
    KvFixedVector<KvMxAudioService> m_Services;
};

} // namespace Kvapi
