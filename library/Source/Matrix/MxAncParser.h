// Parsers of the ancillary spaces of received SDI lines: every packet into the link's
// table of contents, embedded audio into the frame's channels, the link assignment of 3G
// level B from the payload identifier.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "KvMxAuxData.h"
#include "KvapiResult.h"
#include "Matrix/MxAncToc.h"
#include "Matrix/MxTeletextLine.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi {

class IMxFrame;
class KvMxRowConfig;
class MxAncDidInfo;
class MxDataBufAnc;
class MxDataBufAudio;
struct CpuFeatures;

/// The search for the next data flag (first word 0x000 or zero-like, two ones-like words).
using MxAncFlagSearch = bool (*)(const uint16_t*& cursor, const uint16_t* end);
bool FindNextAncFlagSse2(const uint16_t*& cursor, const uint16_t* end);
/// Needs AVX2.
bool FindNextAncFlagAvx2(const uint16_t*& cursor, const uint16_t* end);
/// The fastest search the processor offers.
MxAncFlagSearch ChooseAncFlagSearch(const CpuFeatures& cpu);

struct MxAncParseGroup
{
    int32_t m_Channels[4] = {0, 1, 2, 3};
    int32_t m_DataDid = -1;
    int32_t m_ControlDid = -1;
    uint8_t m_KeepPackets = 0;
    uint8_t m_ControlSeen = 0;
    int32_t m_AudioFrameNumber = -1;
    int32_t m_SampleRate = -1;
    uint8_t m_Synchronous = 1;
    int32_t m_ActiveChannels = 0;
    uint8_t m_CadenceLocked = 0;
    int32_t m_CadencePos = 1;
};

class MxAncParseState;

/// SD VBI decoders over a line of 720 multiplexed samples (1440 words, chroma first).
/// KVAPI_E_INVALID_ANC for a chroma sample outside 0x200..0x207.
KVAPI_RESULT DecodeVideoIndexLine(const MxAncParseState& state, const uint16_t* line, KvMxVidIndex& record);
/// Nothing found leaves the record not valid and answers KVAPI_OK.
KVAPI_RESULT DecodeVitcLine(const MxAncParseState& state, const uint16_t* line, KvMxVitc& record);
/// Appends the line's 42 bytes to the bound teletext list when they decode.
KVAPI_RESULT DecodeTeletextLine(MxAncParseState& state, const uint16_t* line);
/// The decoders the line's flags ask for; their results do not stop the parse.
void RunVbiDecoders(MxAncParseState& state, const uint16_t* line, int32_t words);

class MxAncParseState
{
public:
    /// Binds the frame and its lists; an unconfigured state is configured from the frame's
    /// row (KVAPI_E_INTERNAL without one).
    KVAPI_RESULT Bind(IMxFrame& frame, MxDataBufAnc* buffer, MxAncToc* toc,
                      std::vector<MxDataBufAudio*>* channels);
    /// The table of contents of the buffer's link and the channels from the common data.
    KVAPI_RESULT BindFrame(IMxFrame& frame, MxDataBufAnc* buffer);
    KVAPI_RESULT Configure(const MxFramePropsSdi& props, const KvMxRowConfig& config, int link);

    uint8_t m_Configured = 0;
    int32_t m_Line = 1;
    /// Entry n for line n + 1: video index 1 and 2, unused, teletext, VITC 1 and 2.
    std::vector<std::array<uint8_t, 6>> m_LineFlags;
    int32_t m_Stream = -1;
    uint8_t m_RefMode = 0;
    int32_t m_ChannelOffset = 0;
    uint8_t m_LevelB = 0;
    std::vector<MxAncParseGroup> m_Groups;
    int32_t m_LevelBPhase = 2;
    int32_t m_DetectedPhase = 2;
    uint8_t m_Collect = 0;
    int32_t m_AncMode = 1;  ///< the row's; 2 and above record packets deleted
    IMxFrame* m_pFrame = nullptr;
    MxDataBufAnc* m_pAncBuf = nullptr;
    MxAncToc* m_pToc = nullptr;
    std::vector<MxDataBufAudio*>* m_pChannels = nullptr;
    std::vector<MxTeletextLine>* m_pTeletext = nullptr;
};

class MxAncParser
{
public:
    /// SD parser for fewer than 626 lines, else HD.
    static std::unique_ptr<MxAncParser> Create(const MxFramePropsSdi& props);
    virtual ~MxAncParser() = default;

    static KVAPI_RESULT Configure(MxAncParseState& state, const MxFramePropsSdi& props,
                                  const KvMxRowConfig& config, int link)
    {
        return state.m_Configured ? KVAPI_OK : state.Configure(props, config, link);
    }

    /// The whole bound buffer; the packets found before a failure stay recorded.
    virtual KVAPI_RESULT Parse(MxAncParseState& state);
    virtual KVAPI_RESULT FinishFrame(MxAncParseState& state);
    virtual KVAPI_RESULT ParseLine(MxAncParseState& state, const uint16_t* first, const uint16_t* second,
                                   int32_t size);
    virtual KVAPI_RESULT TrackAudioCadence(MxAncParseState& state);

    void SetFlagSearch(MxAncFlagSearch search) { m_Search = search; }
    const MxFramePropsSdi& GetProps() const { return m_Props; }

protected:
    explicit MxAncParser(const MxFramePropsSdi& props);

    virtual KVAPI_RESULT ParseBuffer(MxAncParseState& state) = 0;
    virtual KVAPI_RESULT DoParseLine(MxAncParseState& state, const uint16_t* first, const uint16_t* second,
                                     int32_t size) = 0;
    virtual KVAPI_RESULT DecodeAudioData(MxAncParseState& state, MxAncTocEntry& entry, const MxAncDidInfo& info) = 0;
    virtual KVAPI_RESULT DecodeAudioControl(MxAncParseState& state, MxAncTocEntry& entry,
                                            const MxAncDidInfo& info) = 0;

    /// Packets of [cursor, end) of the current line and stream; base is the range's start
    /// within the line's blanking.
    KVAPI_RESULT CollectPackets(MxAncParseState& state, const uint16_t*& cursor, const uint16_t* end, int base);
    void Record(MxAncParseState& state, const MxAncTocEntry& entry);
    int StreamOfLine(const MxAncParseState& state, int line, bool area1) const;
    /// The reference-mode walk takes the scalar search for its stops at timing references.
    void EnterMode(MxAncParseState& state, bool refMode);

    MxFramePropsSdi m_Props;
    MxAncFlagSearch m_Search;
};

class MxSdAncParser : public MxAncParser
{
public:
    explicit MxSdAncParser(const MxFramePropsSdi& props) : MxAncParser(props) {}

protected:
    KVAPI_RESULT ParseBuffer(MxAncParseState& state) override;
    KVAPI_RESULT DoParseLine(MxAncParseState& state, const uint16_t* first, const uint16_t* second,
                             int32_t size) override;
    KVAPI_RESULT DecodeAudioData(MxAncParseState& state, MxAncTocEntry& entry, const MxAncDidInfo& info) override;
    KVAPI_RESULT DecodeAudioControl(MxAncParseState&, MxAncTocEntry&, const MxAncDidInfo&) override
    {
        return KVAPI_OK;
    }
};

class MxHdAncParser : public MxAncParser
{
public:
    explicit MxHdAncParser(const MxFramePropsSdi& props) : MxAncParser(props) {}

protected:
    KVAPI_RESULT ParseBuffer(MxAncParseState& state) override;
    /// first: the C line, second: the Y line.
    KVAPI_RESULT DoParseLine(MxAncParseState& state, const uint16_t* first, const uint16_t* second,
                             int32_t size) override;
    KVAPI_RESULT DecodeAudioData(MxAncParseState& state, MxAncTocEntry& entry, const MxAncDidInfo& info) override;
    KVAPI_RESULT DecodeAudioControl(MxAncParseState& state, MxAncTocEntry& entry, const MxAncDidInfo& info) override;

private:
    KVAPI_RESULT ParseArea(MxAncParseState& state, const uint16_t* area, int64_t words, bool area1);
    KVAPI_RESULT ParseHdLine(MxAncParseState& state, const uint16_t* line, int32_t words, bool area1);
};

} // namespace Kvapi
