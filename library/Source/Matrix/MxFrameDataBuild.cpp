#include <algorithm>

#include "KvMxVideoProps.h"
#include "Matrix/MxAction.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrameImplData.h"
#include "Matrix/MxRowConfig.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi::Hlm1_0 {

namespace {

constexpr int kMxVidStd525 = 88;
constexpr int kMxVidStd625 = 89;
constexpr int kMxFmtY8 = 7;
constexpr int kMxFmtYuv422P2_8 = 11;

bool MxBuildFailed(KVAPI_RESULT r)
{
    return static_cast<int>(r) > 4095;
}

/// The channel configuration of audio buffer i.
KvMxAudioChannelConfig MxChannelConfigOf(const KvMxRowConfig& c, int32_t i)
{
    if (!c.m_Audio.m_Enable)
        return KvMxAudioChannelConfig();
    for (const KvMxAudioChannelConfig& ch : c.m_Audio.m_Channels)
        if (ch.m_Index == i)
            return ch;
    return c.m_Audio.m_Default;
}

/// A one-line buffer pair (fields 1 and 2) of the WSS or line-21 line.
KVAPI_RESULT MxMakeLinePair(MxFrameImpl& frame, MxDataBufVideo* (&slots)[2], int32_t startLine,
                            int32_t pixelFormat, bool isWss)
{
    KvMxVideoConfig section;
    section.m_Enable = true;
    section.m_StartLine1 = section.m_StartLine2 = startLine;
    section.m_NumLines1 = section.m_NumLines2 = 1;
    section.m_Scaling = 1;
    section.m_LineAlignment = -1;
    section.m_BufAlignment = -1;
    section.m_PixelFormat = pixelFormat;
    const KvMxVideoProps props(frame.m_Props, pixelFormat);
    for (int f = 0; f < 2; ++f) {
        auto* buf = new MxDataBufVideo(f + 1, nullptr, -1);
        MxReleaseRef(slots[f]);
        slots[f] = buf;
        buf->m_IsWss = isWss ? 1 : 0;
        buf->m_IsLine21 = isWss ? 0 : 1;
        KVAPI_RESULT r = buf->ConfigureFromRowConfig(section, props);
        if (!MxBuildFailed(r))
            r = buf->AllocFromFrame(frame);
        if (MxBuildFailed(r))
            return r;
    }
    return KVAPI_OK;
}

/// Video buffers of both fields on the frame's field records.
KVAPI_RESULT MxMakeVideoPair(MxFrameImpl& frame, const KvMxVideoConfig& video, MxDataBufVideo* (&slots)[2],
                             bool withMemory)
{
    const KvMxVideoProps props(frame.m_Props, video.m_PixelFormat);
    KvMxVideoBuf* records[2] = {&frame.m_VideoBuf1, &frame.m_VideoBuf2};
    const int32_t numLines[2] = {video.m_NumLines1, video.m_NumLines2};
    for (int f = 0; f < 2; ++f) {
        if (numLines[f] <= 0 || (f == 1 && !props.IsInterlaced()))
            continue;
        auto* buf = new MxDataBufVideo(f + 1, records[f], -1);
        MxReleaseRef(slots[f]);
        slots[f] = buf;
        KVAPI_RESULT r = buf->ConfigureFromRowConfig(video, props);
        if (!MxBuildFailed(r) && withMemory)
            r = buf->AllocFromFrame(frame);
        if (MxBuildFailed(r))
            return r;
    }
    return KVAPI_OK;
}

void MxReleaseCodecActions(std::vector<std::vector<MxAction*>>& lists, size_t keep)
{
    for (size_t i = keep; i < lists.size(); ++i)
        for (MxAction*& a : lists[i])
            MxReleaseRef(a);
    lists.resize(keep);
}

} // namespace

// --- common data ---

KVAPI_RESULT MxFrameImpl::CommonData::Build()
{
    const KVAPI_RESULT r = BuildAudio();
    if (MxBuildFailed(r))
        return r;
    return AllocAncMemory();
}

KVAPI_RESULT MxFrameImpl::CommonData::BuildAudio()
{
    IMxFrame& frame = *m_pFrame;
    const MxFramePropsSdi& props = frame.m_Props.GetFrameProps();
    const int32_t n = props.GetNumAudioChannels() * frame.m_Props.GetNumSubImages();
    const KvMxRowConfig defaults;
    const KvMxRowConfig& c = frame.m_pRowConfig != nullptr ? *frame.m_pRowConfig : defaults;
    for (MxDataBufAudio*& b : m_AudioBufs)
        MxReleaseRef(b);
    m_AudioBufs.clear();
    frame.m_Audio.m_Channels.Clear();
    frame.m_Audio.m_Channels.Resize(size_t(std::max(n, 0)));
    m_AudioBufs.reserve(size_t(std::max(n, 0)));
    for (int32_t i = 0; i < n; ++i) {
        const KvMxAudioChannelConfig cfg = MxChannelConfigOf(c, i);
        auto* buf = new MxDataBufAudio(&frame.m_Audio.m_Channels[size_t(i)]);
        m_AudioBufs.push_back(buf);
        const KVAPI_RESULT r = buf->Configure(i, cfg, props);
        if (MxBuildFailed(r))
            return r;
        if (cfg.m_Enable || cfg.m_Mode == 0)
            buf->AllocFromFrame(frame);
    }
    frame.m_Audio.m_Services.Clear();
    frame.m_Audio.m_Services.Resize(size_t(std::max(n, 0)));
    for (KvMxAudioService& s : frame.m_Audio.m_Services) {
        s.m_Complete = false;
        s.m_Type = 0;
        s.m_ChannelIdx.reserve(size_t(std::max(n, 0)));
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxFrameImpl::CommonData::AllocAncMemory()
{
    IMxFrame& frame = *m_pFrame;
    if (frame.m_pRowConfig == nullptr || !frame.m_pRowConfig->m_Aux.m_Enable ||
        frame.m_pRowConfig->m_Aux.m_Anc.m_Mode != 0)
        return KVAPI_OK;
    const MxFramePropsSdi& props = frame.m_Props.GetFrameProps();
    const int64_t syms = (int64_t(props.GetNumLines()) * props.GetNumSymsHanc(false) +
                          int64_t(props.GetNumVbiLines(3)) * props.GetNumSymsVideo()) *
                         frame.m_Props.GetNumSubImages();
    if (syms <= 0 || syms * 2 > INT32_MAX)
        return KVAPI_OK;
    m_pAncMemory = static_cast<uint16_t*>(frame.Allocate(static_cast<int32_t>(syms * 2), 32));
    m_AncMemorySize = m_pAncMemory != nullptr ? static_cast<int32_t>(syms) : 0;
    m_AncWritePos = 0;
    return KVAPI_OK;
}

void MxFrameImpl::CommonData::Reset()
{
    IMxFrame& frame = *m_pFrame;
    const int p = frame.GetAudioCadencePos();
    const auto& cadence = frame.m_Props.GetFrameProps().GetAudioCadence();
    const int64_t c = int64_t(cadence.size());
    const KvMxRowConfig* config = frame.m_pRowConfig;
    for (size_t i = 0; i < m_AudioBufs.size(); ++i) {
        KvMxAudioChannel& ch = *m_AudioBufs[i]->m_pChannel;
        ch.m_Present = false;
        ch.m_NumSamples = 0;
        ch.m_ChanStatus.m_Valid = false;
        // An empty cadence carries no samples.
        ch.m_NumSamplesFrame = c > 0 ? cadence[size_t((p - 1) % c)].m_NumSamples : 0;
        if (config != nullptr && config->m_Audio.m_Enable)
            ch.m_Format = MxChannelConfigOf(*config, int32_t(i)).m_Format;
        else
            ch.m_Format = 1;
    }
    for (KvMxAudioService& s : frame.m_Audio.m_Services) {
        s.m_Complete = false;
        s.m_Type = 0;
        s.m_ChannelIdx.clear();
        s.m_AudioFrameNumber = p;
    }
    for (MxAncToc& toc : m_AncToc)
        toc.Clear();
    m_AncWritePos = 0;
}

// --- decode data ---

MxFrameImpl::DecData::~DecData()
{
    MxReleaseCodecActions(m_ActionLists, 0);
}

void MxFrameImpl::DecData::ResetLists()
{
    ResetActionLists(m_ActionLists);
}

KVAPI_RESULT MxFrameImpl::DecData::Build(MxRowConfig& config, IMxInputSide& input, MxFrameImpl& frame)
{
    MxReleaseCodecActions(m_ActionLists, size_t(std::max(input.GetNumDecodeThreads(), 0)));
    m_ActionLists.resize(size_t(std::max(input.GetNumDecodeThreads(), 0)));
    KVAPI_RESULT r = KVAPI_OK;
    if (config.m_Video.m_Enable) {
        r = MxMakeVideoPair(frame, config.m_Video, m_pVideo, false);
        if (MxBuildFailed(r))
            return r;
    }
    if (config.m_Raw.m_Enable) {
        MxReleaseRef(m_pRaw);
        m_pRaw = new MxDataBufRawSdi(&frame.m_RawBuf, -1);
        r = m_pRaw->ConfigureFromRowConfig(config.m_Raw.m_Sdi, frame.m_Props.GetFrameProps(),
                                           frame.m_Props.GetNumSubImages());
        if (MxBuildFailed(r))
            return r;
    }
    if (config.m_Aux.m_Enable) {
        const MxFramePropsSdi& props = frame.m_Props.GetFrameProps();
        if (props.IsSd() && (config.m_Aux.m_DecodeAll || config.m_Aux.m_Wss.m_Enable)) {
            r = MxMakeLinePair(frame, m_pWss, 1, kMxFmtY8, true);
            if (MxBuildFailed(r))
                return r;
        }
        if (frame.m_Props.IsVidStd(kMxVidStd525) && (config.m_Aux.m_DecodeAll || config.m_Aux.m_Line21.m_Enable)) {
            r = MxMakeLinePair(frame, m_pLine21, 2, kMxFmtY8, false);
            if (MxBuildFailed(r))
                return r;
        }
    }
    return input.BuildDecodeActions(frame, config, m_ActionLists);
}

// --- encode data ---

MxFrameImpl::EncData::~EncData()
{
    MxReleaseCodecActions(m_ActionLists, 0);
}

void MxFrameImpl::EncData::Reset()
{
    ResetActionLists(m_ActionLists);
}

KVAPI_RESULT MxFrameImpl::EncData::BuildVideo(MxRowConfig& config, MxFrameImpl& frame, int32_t kind)
{
    if (!config.m_Video.m_Enable)
        return KVAPI_OK;
    if (kind == 2)
        return MxMakeVideoPair(frame, config.m_Video, m_pVideo, true);
    MxDecData* dec = frame.m_pDecData;
    for (int f = 0; f < 2; ++f) {
        MxReleaseRef(m_pVideo[f]);
        if (dec != nullptr && dec->m_pVideo[f] != nullptr) {
            m_pVideo[f] = dec->m_pVideo[f];
            m_pVideo[f]->AddRef();
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxFrameImpl::EncData::BuildRaw(MxRowConfig& config, MxFrameImpl& frame)
{
    if (!config.m_Raw.m_Enable)
        return KVAPI_OK;
    MxReleaseRef(m_pRaw);
    m_pRaw = new MxDataBufRawSdi(&frame.m_RawBuf, -1);
    const KVAPI_RESULT r = m_pRaw->ConfigureFromRowConfig(config.m_Raw.m_Sdi, frame.m_Props.GetFrameProps(),
                                                          frame.m_Props.GetNumSubImages());
    return MxBuildFailed(r) ? r : m_pRaw->AllocFromFrame(frame);
}

KVAPI_RESULT MxFrameImpl::EncData::BuildAux(MxRowConfig& config, MxFrameImpl& frame)
{
    if (!config.m_Aux.m_Enable || !frame.m_Props.IsValid())
        return KVAPI_OK;
    if (frame.m_Props.IsVidStd(kMxVidStd625) && config.m_Aux.m_Wss.m_Mode == 0) {
        const KVAPI_RESULT r = MxMakeLinePair(frame, m_pWss, 1, kMxFmtYuv422P2_8, true);
        if (MxBuildFailed(r))
            return r;
    }
    if (frame.m_Props.IsVidStd(kMxVidStd525) && config.m_Aux.m_Line21.m_Mode == 0)
        return MxMakeLinePair(frame, m_pLine21, 2, kMxFmtYuv422P2_8, false);
    return KVAPI_OK;
}

KVAPI_RESULT MxFrameImpl::EncData::BuildActions(MxRowConfig& config, MxFrameImpl& frame, IMxOutputEncode& encode,
                                                std::vector<MxDmaData*> outputDma, int32_t kind)
{
    (void)outputDma;
    const size_t n = size_t(std::max(encode.GetNumThreads(), 1));
    MxReleaseCodecActions(m_ActionLists, n);
    m_ActionLists.resize(n);
    KVAPI_RESULT r = BuildVideo(config, frame, kind);
    if (!MxBuildFailed(r) && config.m_Raw.m_Enable && kind == 2)
        r = BuildRaw(config, frame);
    if (!MxBuildFailed(r))
        r = BuildAux(config, frame);
    return r;
}

} // namespace Kvapi::Hlm1_0
