// Finding the ancillary packets of HANC and VANC symbol buffers, extracting packets and
// de-embedding audio.
#pragma once

#include <cstdint>
#include <memory>

#include "KvapiResult.h"
#include "KvapiVidStd.h"

namespace Kvapi {

class AncCacheToc;
class AncPacket;
struct AncTocEntry;

class AncParser
{
public:
    /// The SD parser for 525 and 625 lines, the HD parser for every other code.
    static std::unique_ptr<AncParser> Create(const KvVideoStandard& standard);
    virtual ~AncParser() = default;

    /// Type 2: each line EAV, HANC words, SAV; type 4: each line a timing reference and
    /// the blanking line's active area. The format (16-bit symbols) is not used. Anything
    /// unexpected after the start ends the parse with the entries found so far.
    virtual KVAPI_RESULT Parse(const uint16_t* buffer, int numSymbols, int format, int type,
                               AncCacheToc& toc, int firstLine, int startOffset) = 0;

    /// Packet at a word index of an SD or contiguous buffer.
    static KVAPI_RESULT ExtractPacket(AncPacket& packet, const uint16_t* buffer, int position,
                                      int numSymbols);
    /// Packet at a stream word index of an interleaved HD buffer.
    static KVAPI_RESULT ExtractPacketHd(AncPacket& packet, const uint16_t* buffer,
                                        int position, int stream, int numSymbols);
    /// The packet the entry points at.
    static KVAPI_RESULT ExtractPacket(AncPacket& packet, const AncTocEntry& entry,
                                      bool contiguousHd);

    /// Channels of an ST 272 packet in the mask, appended to out (capacity in samples);
    /// numWritten and foundMask return what was written.
    static KVAPI_RESULT ExtractSdAudio(uint8_t* out, int capacity, int channelMask,
                                       int format, const AncTocEntry& entry, int& numWritten,
                                       int& foundMask);
    /// 4-bit mask of the channels an ST 299-1 data packet marks valid.
    static KVAPI_RESULT GetHdAudioChannels(const AncTocEntry& entry, bool contiguousHd,
                                           int& mask);
    /// The 24-bit sample of channel 1..4 of an ST 299-1 data packet whose channels
    /// GetHdAudioChannels accepted.
    static int32_t GetHdAudioSample(const AncTocEntry& entry, bool contiguousHd, int channel);
    /// Writes a 24-bit value as 16-bit (0), 24-bit (1) or 32-bit (any other) little-endian.
    static uint8_t* WriteSample(uint8_t* out, int32_t value24, int format);
};

class SdAncParser : public AncParser
{
public:
    KVAPI_RESULT Parse(const uint16_t* buffer, int numSymbols, int format, int type,
                       AncCacheToc& toc, int firstLine, int startOffset) override;
};

class HdAncParser : public AncParser
{
public:
    KVAPI_RESULT Parse(const uint16_t* buffer, int numSymbols, int format, int type,
                       AncCacheToc& toc, int firstLine, int startOffset) override;
    /// One stream (1 C, 2 Y) of an interleaved buffer.
    virtual KVAPI_RESULT ParseStream(const uint16_t* buffer, int numSymbols, int format,
                                     int type, AncCacheToc& toc, int stream, int firstLine,
                                     int startOffset);
};

} // namespace Kvapi
