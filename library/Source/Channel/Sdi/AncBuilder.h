// Turning one frame's ANC cache into the HANC or VANC symbols of every line: packets,
// embedded audio, payload identifiers, fill and timing references.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "KvapiResult.h"
#include "KvapiVidStd.h"

namespace Kvapi {

class IAncCache;
class MxFramePropsSdi;
struct AncAudioGroup;

class AncBuilder
{
public:
    /// Positions in 48 kHz samples and sample-clock cycles from the start of the frame
    /// properties' audio sequence.
    struct AudioEmbedState
    {
        void InitTiming(const MxFramePropsSdi& props);
        void Configure(int64_t frameNumber, const MxFramePropsSdi& props,
                       const AncAudioGroup& group);

        const uint8_t* m_Samples = nullptr;
        int m_NumAvailable = 0;  ///< all channels together
        int m_Format = 0;
        int m_BytesPerSample = 2;
        int m_ChannelMask = 0;
        int m_NumChannels = 0;
        uint8_t m_Dbn = 1;  ///< kept across frames
        double m_SamplesPerLine = 1.0;
        double m_FirstFrameOffset = 0;
        double m_SamplePos = 0;
        double m_ClockPhase = 0;
        double m_ClocksPerSample = 0;
        int64_t m_ClocksPerLine = 1;
        int64_t m_ClockAtLineStart = 0;
        /// A multiple of the clocks per line at or below the last rounded phase.
        int64_t m_ClockLineBase = 0;
        int m_Aes3Frame[4] = {};  ///< kept across frames
        int m_FrameIndex = 0;     ///< 1-based
    };

    static constexpr int kMaxLines = 1125;

    /// HD builder for more than 625 lines, else SD. The properties must outlive it.
    static std::unique_ptr<AncBuilder> Create(const MxFramePropsSdi& props, int ancType);
    virtual ~AncBuilder() = default;
    AncBuilder(const AncBuilder&) = delete;
    AncBuilder& operator=(const AncBuilder&) = delete;

    /// A video standard with code -1 keeps the properties' own.
    virtual KVAPI_RESULT BuildFrame(IAncCache& cache, bool noFill, int payloadIdMode,
                                    const KvVideoStandard& videoStandard, int linkType);
    virtual KVAPI_RESULT BuildLines(IAncCache& cache, int firstLine, int numLines);
    /// 0x80 16-bit symbols, 0x100 or 0x40 10-bit, else 8-bit.
    virtual KVAPI_RESULT Prepare(int formatFlags);
    virtual KVAPI_RESULT GetResult(uint8_t*& buffer, int& numBytes, int alignment);
    virtual KVAPI_RESULT BuildLine(int line, IAncCache& cache) = 0;
    virtual void ComputeAudioLineLimit() {}
    virtual int GetNumSamplesForLine(const AudioEmbedState& state);

    int GetAncType() const { return m_AncType; }
    int GetNumSymbolsWritten() const { return m_NumSymsWritten; }
    const AudioEmbedState& GetAudioState(int group) const { return m_Audio[group]; }

protected:
    AncBuilder(const MxFramePropsSdi& props, int ancType);

    struct AncFree
    {
        void operator()(uint16_t* p) const { std::free(p); }
    };

    /// Removes what this builder regenerates; results are not checked.
    virtual void DeleteRegenerated(IAncCache& cache, int payloadIdMode) = 0;
    /// Embedded audio of the four groups for this line (timing model per line).
    KVAPI_RESULT EmbedLineAudio(int line, uint16_t* stream, int& pos, int limit);
    virtual KVAPI_RESULT WriteAudioPackets(AudioEmbedState& st, int group, int n,
                                           uint16_t* stream, int& pos, int limit) = 0;
    /// DC + 7 words at stream[pos], pos moved on; -1 (nothing written) past the limit.
    int WritePacket(int did, int sdid, int dc, const uint16_t* words, uint16_t* stream,
                    int& pos, int limit);
    static uint8_t NextDbn(AudioEmbedState& st);
    /// Room left for one line at the write position.
    bool HasRoomForLine() const;

    const MxFramePropsSdi& m_Props;
    int m_AncType;
    uint16_t m_TrsSav[kMaxLines + 1] = {};
    uint16_t m_TrsEav[kMaxLines + 1] = {};
    bool m_NoFill = false;
    int m_PayloadIdMode = 0;
    KvVideoStandard m_VideoStandard;
    int m_LinkType = -1;
    std::unique_ptr<uint16_t, AncFree> m_Buf;
    int m_BufBytes = 0;
    int m_SymsPerLine = 0;
    int m_BufSyms = 0;
    int m_BitsPerSym = 16;
    int m_FormatFlags = -1;
    int m_NumSymsWritten = 0;
    AudioEmbedState m_Audio[4];
    int m_Pos = 0;  ///< write position in symbols
    int m_Capacity = 0;
};

class SdAncBuilder : public AncBuilder
{
public:
    SdAncBuilder(const MxFramePropsSdi& props, int ancType) : AncBuilder(props, ancType) {}
    KVAPI_RESULT BuildLine(int line, IAncCache& cache) override;

protected:
    void DeleteRegenerated(IAncCache& cache, int payloadIdMode) override;
    KVAPI_RESULT WriteAudioPackets(AudioEmbedState& st, int group, int n, uint16_t* stream,
                                   int& pos, int limit) override;
};

class HdAncBuilder : public AncBuilder
{
public:
    static constexpr int kStreamWords = 2856;

    HdAncBuilder(const MxFramePropsSdi& props, int ancType) : AncBuilder(props, ancType) {}
    KVAPI_RESULT BuildLine(int line, IAncCache& cache) override;

protected:
    void DeleteRegenerated(IAncCache& cache, int payloadIdMode) override;
    KVAPI_RESULT WriteAudioPackets(AudioEmbedState& st, int group, int n, uint16_t* stream,
                                   int& pos, int limit) override;
    int WriteEavAndLineNumber(int line, uint16_t* stream);
    int MakeAudioControlPacket(int group, uint16_t* stream, int& pos, int limit);
    int WritePayloadIdPacket(int line, uint16_t* stream, int& pos, int limit);

    uint16_t m_C[kStreamWords] = {};
    uint16_t m_Y[kStreamWords] = {};
};

} // namespace Kvapi
