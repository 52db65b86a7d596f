// What an ANC builder keeps per row and link: the per-line decisions made once for the
// standard and row configuration, and the frame, buffer and lists bound for the frame
// being built.
#pragma once

#include <cstdint>
#include <vector>

#include "KvMxAudio.h"
#include "KvapiResult.h"
#include "Matrix/MxAncDidInfo.h"
#include "Matrix/MxTeletextLine.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi {

class IMxFrame;
class MxAncToc;
class MxDataBufAnc;
class MxDataBufAudio;
class MxRowConfig;
class MxVidStdPropsSdi;

struct MxAncLineFlags
{
    uint8_t m_Audio = 0;        ///< audio data packets may go on the line
    uint8_t m_Control = 0;      ///< the audio control packets go on the line
    uint8_t m_VidIndex1 = 0;
    uint8_t m_VidIndex2 = 0;
    uint8_t m_PayloadId = 0;
    uint8_t m_Teletext = 0;
    uint8_t m_Vitc1 = 0;
    uint8_t m_Vitc2 = 0;
};

/// One channel being embedded: a copy of the frame's channel and its AES words.
class MxAudioChannelEmbedState
{
public:
    virtual ~MxAudioChannelEmbedState() = default;

    /// keep false: the frame's words as they are; keep true: the own buffer, made at least
    /// as large as the channel's capacity. KVAPI_E_OUT_OF_MEM when it cannot be made.
    KVAPI_RESULT Assign(const KvMxAudioChannel& channel, bool keep);
    /// At least n words in the own buffer; KVAPI_E_OUT_OF_MEM for a negative or too large
    /// count or when memory runs out.
    KVAPI_RESULT Reserve(int64_t n);

    KvMxAudioChannel m_Channel;
    int32_t m_StatusPos = 0;  ///< in the 192-frame block, carried from frame to frame
    const uint32_t* m_pCursor = nullptr;
    int32_t m_Remaining = 0;
    std::vector<uint32_t> m_Own;
};

/// One embedded audio group: its identifiers, channels and sample clock.
struct MxAncAudioGroupState
{
    /// Restarts the clock from the cadence at `position` (1..N).
    void StartFrame(int position, const MxFramePropsSdi& props);

    bool m_Active = false;
    MxAncDidInfoAudioGroup m_DataInfo;
    MxAncDidInfoAudioControl m_ControlInfo;
    uint8_t m_Dbn = 1;  ///< 1..255, never reset
    int32_t m_CadencePos = -1;
    int64_t m_LastFrame = 0;
    int32_t m_LastLine = 0;
    int32_t m_Rate = 48000;
    int32_t m_ChannelMask = 0;
    MxAudioChannelEmbedState m_Channels[4];
    double m_NextClock = 0;
    double m_StartOffset = 0;
    double m_ClocksPerSample = 0;
    int32_t m_ClocksPerLine = 0;
    int32_t m_EolClock = 0;
    int32_t m_SamplesLeft = 0;
    int32_t m_SamplesForLine = 0;
};

class MxAncBuildState
{
public:
    MxAncBuildState();

    /// The engine's binding; an unconfigured state is configured without payload identifier.
    KVAPI_RESULT BeginFrame(IMxFrame& frame, MxDataBufAnc* buffer, MxAncToc* toc,
                            std::vector<MxDataBufAudio*>* channels,
                            KvFixedVector<KvMxAudioService>* services,
                            std::vector<MxTeletextLine>* teletext);
    /// The memoryless binding: the frame's own table of contents and lists.
    KVAPI_RESULT BeginFrameMemless(IMxFrame& frame, MxDataBufAnc* buffer);

    /// KVAPI_E_NO_VIDSTD, the state unchanged, for invalid properties.
    KVAPI_RESULT Configure(const MxVidStdPropsSdi& props, const MxRowConfig* config, int link,
                           bool noPayloadId);
    /// The flags of the current line (level B through the phase); null beyond the lines.
    const MxAncLineFlags* GetLineFlags() const { return GetLineFlags(m_Line); }
    const MxAncLineFlags* GetLineFlags(int line) const;

    bool m_Configured = false;
    int32_t m_Link = 0;
    std::vector<MxAncLineFlags> m_LineFlags;  ///< entry n for line n + 1
    IMxFrame* m_pFrame = nullptr;
    MxFramePropsSdi m_Props;
    int32_t m_Line = 1;
    int32_t m_Stream = -1;      ///< -1 SD; 2 Y, 1 C, 8 and 4 the same of link B
    int32_t m_StreamIndex = 0;  ///< 0 Y or SD, 1 C
    bool m_RefMode = false;
    bool m_SavInRefMode = false;
    bool m_LevelB = false;
    int32_t m_LevelBPhase = 0;
    int32_t m_TocCursor[4] = {0, 0, 0, 0};  ///< VANC index 0, 1; HANC index 0, 1
    uint32_t m_PayloadIdA = 0, m_PayloadIdB = 0;
    uint32_t m_PayloadIdUsedA = 0, m_PayloadIdUsedB = 0;
    /// Packets and words the builder left out of the frame for want of room on their line.
    int32_t m_NumLeftOut = 0;
    std::vector<MxAncAudioGroupState> m_AudioGroups;
    MxDataBufAnc* m_pAncBuf;
    MxAncToc* m_pToc;
    std::vector<MxDataBufAudio*>* m_pAudioChannels;
    KvFixedVector<KvMxAudioService>* m_pAudioServices;
    std::vector<MxTeletextLine>* m_pTeletext;

private:
    KVAPI_RESULT ConfigureOnFirstFrame(IMxFrame& frame, bool noPayloadId);
};

/// The empty buffer, table and lists an unbound state points at; they live for the run.
struct MxAncEmptyDefaults
{
    MxDataBufAnc* m_pAncBuf;
    MxAncToc* m_pToc;
    std::vector<MxDataBufAudio*>* m_pAudioChannels;
    KvFixedVector<KvMxAudioService>* m_pAudioServices;
    std::vector<MxTeletextLine>* m_pTeletext;
};
const MxAncEmptyDefaults& GetAncEmptyDefaults();

} // namespace Kvapi
