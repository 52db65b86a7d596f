// Builders of the ancillary spaces of outgoing SDI lines: timing references, the payload
// identifier, the frame's ANC packets and blanking. One multiplexed stream in SD, a Y and
// a C stream side by side in HD (two pairs in 3G level B).
#pragma once

#include <cstdint>
#include <memory>

#include "KvMxAuxData.h"
#include "KvapiResult.h"
#include "Matrix/MxAncBuildState.h"
#include "Matrix/MxAudioStatusWordParser.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi {

class MxAncBuilder
{
public:
    using Cursor = uint16_t*&;

    /// SD builder for fewer than 626 lines, else HD.
    static std::unique_ptr<MxAncBuilder> Create(const MxFramePropsSdi& props);
    static KVAPI_RESULT Configure(MxAncBuildState& state, const MxVidStdPropsSdi& props,
                                  const MxRowConfig* config, int link, bool noPayloadId)
    {
        return state.Configure(props, config, link, noPayloadId);
    }
    virtual ~MxAncBuilder() = default;

    /// The engine's whole frame: every line of the bound buffer.
    KVAPI_RESULT Build(MxAncBuildState& state);
    /// Audio bookkeeping of the frame before its lines are built.
    virtual KVAPI_RESULT PrepareAudio(MxAncBuildState& state);

    virtual KVAPI_RESULT BuildLine(MxAncBuildState& state, uint16_t* words1, uint16_t* words2,
                                   int32_t& size, bool refMode) = 0;
    KVAPI_RESULT BuildLineAsConfigured(MxAncBuildState& state, uint16_t* words1, uint16_t* words2,
                                       int32_t& size)
    {
        return BuildLine(state, words1, words2, size, state.m_RefMode);
    }
    virtual KVAPI_RESULT BuildFrame(MxAncBuildState& state) = 0;
    virtual KVAPI_RESULT AddUserPackets(Cursor cursor, const uint16_t* end, MxAncBuildState& state);
    virtual void FillBlanking(Cursor cursor, const uint16_t* end, const MxAncBuildState& state) = 0;
    virtual KVAPI_RESULT EmbedAudio(Cursor cursor, const uint16_t* end, MxAncBuildState& state) = 0;
    virtual KVAPI_RESULT AddAudioControl(Cursor cursor, const uint16_t* end, MxAncBuildState& state) = 0;
    virtual void AddPayloadId(Cursor cursor, const uint16_t* end, MxAncBuildState& state) = 0;
    /// Eleven words; nothing when they do not fit.
    virtual void WritePayloadIdPacket(Cursor cursor, const uint16_t* end, uint32_t payloadId);
    virtual void WriteTrsPreamble(Cursor cursor, const uint16_t* end);
    virtual void WriteEav(Cursor cursor, const uint16_t* end, int line) = 0;
    virtual void WriteSav(Cursor cursor, const uint16_t* end, int line) = 0;

    /// 0x200 with F, V, H and the protection bits of the line's SAV or EAV.
    uint16_t MakeXyz(int line, bool eav) const;
    uint16_t GetXyz(int line, bool eav) const;
    /// Leaves the cursor on the next data flag (true), timing reference or end marker
    /// (false), or at end (false).
    static bool FindNextAncFlag(const uint16_t*& cursor, const uint16_t* end);
    /// The six-byte ECC register over [first, end), byte k in bits 8k..8k+7.
    static uint64_t ComputeAudioEcc(const uint16_t* first, const uint16_t* end);

    /// The frame's samples as AES words in the channel state (the count capped at the
    /// channel's capacity).
    KVAPI_RESULT EncodeChannel(const KvMxAudioChannel& channel, MxAudioChannelEmbedState& state,
                               bool notValid);
    /// Samples of the group due before the current line's end.
    static int SamplesForLine(const MxAncAudioGroupState& group, const MxFramePropsSdi& props);

    const MxFramePropsSdi& GetProps() const { return m_Props; }
    bool IsHd() const { return m_IsHd != 0; }

protected:
    MxAncBuilder(const MxFramePropsSdi& props, int isHd);

    /// EAV, payload identifier, audio, frame packets, blanking and SAV of one stream.
    KVAPI_RESULT BuildHancLine(Cursor cursor, const uint16_t* end, MxAncBuildState& state);
    /// The frame packets of the current line and stream that fit before end.
    void CopyUserPackets(Cursor cursor, const uint16_t* end, MxAncBuildState& state);
    /// The end-of-line clocks of the active audio groups.
    void AdvanceAudioLine(MxAncBuildState& state);

    MxFramePropsSdi m_Props;
    int32_t m_IsHd;
    MxAudioStatusWordParser m_StatusWords;
    std::vector<std::array<uint16_t, 2>> m_Xyz;  ///< by line: SAV word, EAV word
};

class MxSdAncBuilder : public MxAncBuilder
{
public:
    explicit MxSdAncBuilder(const MxFramePropsSdi& props) : MxAncBuilder(props, 0) {}

    KVAPI_RESULT BuildLine(MxAncBuildState& state, uint16_t* words1, uint16_t* words2, int32_t& size,
                           bool refMode) override;
    KVAPI_RESULT BuildFrame(MxAncBuildState& state) override;
    KVAPI_RESULT AddUserPackets(Cursor cursor, const uint16_t* end, MxAncBuildState& state) override;
    void FillBlanking(Cursor cursor, const uint16_t* end, const MxAncBuildState& state) override;
    KVAPI_RESULT EmbedAudio(Cursor cursor, const uint16_t* end, MxAncBuildState& state) override;
    KVAPI_RESULT AddAudioControl(Cursor, const uint16_t*, MxAncBuildState&) override { return KVAPI_OK; }
    void AddPayloadId(Cursor cursor, const uint16_t* end, MxAncBuildState& state) override;
    void WriteEav(Cursor cursor, const uint16_t* end, int line) override;
    void WriteSav(Cursor cursor, const uint16_t* end, int line) override;
    /// 7 + 12 count words: count sample sets of the group's four channels.
    void WriteAudioPacket(Cursor cursor, MxAncBuildState& state, int count, MxAncAudioGroupState& group);

    /// 720 samples, the bits in the chroma words: 1440 words, nothing when they do not fit.
    void WriteVideoIndexLine(Cursor cursor, const uint16_t* end, const KvMxVidIndex& record);
    /// The time code's 90 bits after 26 samples of lead-in, blanking to end.
    KVAPI_RESULT WriteVitcLine(MxAncBuildState& state, Cursor cursor, const uint16_t* end,
                               const KvMxVitc& record);
    /// The teletext line of the current line, when the bound list has one (1440 words).
    KVAPI_RESULT WriteTeletextLine(Cursor cursor, const uint16_t* end, MxAncBuildState& state);
    static void WriteVitcBit(Cursor cursor, int index, int prev, int level, int next);
    /// Zeros between the levels, then the six-tap filter: 2 count values.
    static void TeletextInterpolate(const int* levels, int count, double* out, const double* coeffs);

private:
    KVAPI_RESULT BuildVancLine(Cursor cursor, const uint16_t* end, MxAncBuildState& state,
                               bool fromFlags);
};

class MxHdAncBuilder : public MxAncBuilder
{
public:
    explicit MxHdAncBuilder(const MxFramePropsSdi& props);

    KVAPI_RESULT BuildLine(MxAncBuildState& state, uint16_t* words1, uint16_t* words2, int32_t& size,
                           bool refMode) override;
    KVAPI_RESULT BuildFrame(MxAncBuildState& state) override;
    void FillBlanking(Cursor cursor, const uint16_t* end, const MxAncBuildState& state) override;
    KVAPI_RESULT EmbedAudio(Cursor cursor, const uint16_t* end, MxAncBuildState& state) override;
    KVAPI_RESULT AddAudioControl(Cursor cursor, const uint16_t* end, MxAncBuildState& state) override;
    void AddPayloadId(Cursor cursor, const uint16_t* end, MxAncBuildState& state) override;
    void WriteEav(Cursor cursor, const uint16_t* end, int line) override;
    void WriteSav(Cursor cursor, const uint16_t* end, int line) override;
    virtual void WriteEndMarker(Cursor cursor, const uint16_t* end);
    /// 31 words: one sample of each channel of the group.
    void WriteAudioPacket(Cursor cursor, MxAncBuildState& state, MxAncAudioGroupState& group);

    uint64_t m_LastEcc = 0;

private:
    using FillFn = void (*)(uint16_t*&, const uint16_t*, uint16_t);
    /// Y and C streams of the line: HANC line or frame packets.
    KVAPI_RESULT BuildStream(Cursor cursor, const uint16_t* end, MxAncBuildState& state, int index,
                             bool linkB);
    FillFn m_Fill;
};

} // namespace Kvapi
