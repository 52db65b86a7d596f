/*
 * Runs the three steps between a frame's ancillary data buffers and its audio. Decoding binds one
 * stream's parse state to the buffer and to the frame's shared tables, then parses it. Audio
 * post-processing reads the channel status out of the de-embedded samples, reshapes them and
 * groups channels into services, so it depends on decoding having filled the audio buffers first.
 * Encoding goes the other way: it sorts the packet table and builds one buffer from it. The
 * per-stream states belong to the frame's input or output side.
 */
#include "Matrix/MxActionAnc.h"

#include <bit>

#include "Matrix/MxAncBuilder.h"
#include "Matrix/MxAncParser.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrameImpl.h"
#include "Matrix/MxRowConfig.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi::Hlm1_0 {

namespace {

bool MxAncFailed(KVAPI_RESULT r)
{
    return static_cast<int>(r) > 4095;
}

// A null buffer, one that is not an ANC buffer, or one with a negative link index maps to stream
// 0, so callers need to check just the upper bound.
int MxAncStreamOf(const MxDataBuf* buf)
{
    const auto* anc = dynamic_cast<const MxDataBufAnc*>(buf);
    const int link = anc != nullptr ? anc->m_LinkIndex : -1;
    return link < 0 ? 0 : link;
}

std::vector<MxAncParseState>* MxParseStatesOf(IMxFrame& frame)
{
    auto* engine = dynamic_cast<MxFrameImpl*>(&frame);
    IMxInputSide* input = engine != nullptr ? engine->GetRowInputSide() : nullptr;
    return input != nullptr ? input->GetAncParseStates() : nullptr;
}

std::vector<MxAncBuildState>* MxBuildStatesOf(IMxFrame& frame)
{
    auto* engine = dynamic_cast<MxFrameImpl*>(&frame);
    IMxOutputEncode* encode = engine != nullptr ? engine->GetRowOutputEncode() : nullptr;
    return encode != nullptr ? encode->GetAncBuildStates() : nullptr;
}

} // namespace

// --- decoder ---

MxActionAncDec::MxActionAncDec(IMxFrame& frame)
    : MxAction(kAncDec), m_pFrame(&frame), m_pParser(MxAncParser::Create(frame.m_Props.GetFrameProps()))
{
}

MxActionAncDec::~MxActionAncDec() = default;

MxActionAncDec* MxActionAncDec::Create(IMxFrame& frame)
{
    auto* action = new MxActionAncDec(frame);
    // The destructor is protected and the action is reference counted, so giving up goes through
    // Release instead of delete.
    if (action->m_pParser == nullptr) {
        action->Release();
        return nullptr;
    }
    return action;
}

KVAPI_RESULT MxActionAncDec::Execute(IMxFrame& frame, bool prereqsOk)
{
    // With failed prerequisites the buffer is not read; the failure is recorded and finished, yet
    // the answer is OK so the frame goes on without audio and ANC.
    if (!prereqsOk) {
        frame.m_HasAudio = false;
        frame.m_HasAux = false;
        m_Result = KVAPI_E_INVALID_BUF;
        Finish(m_Result);
        return KVAPI_OK;
    }
    const int s = MxAncStreamOf(m_pBuf);
    auto* buf = dynamic_cast<MxDataBufAnc*>(m_pBuf);
    std::vector<MxAncParseState>* states = MxParseStatesOf(frame);
    const MxRowConfig* config = dynamic_cast<const MxRowConfig*>(frame.m_pRowConfig);
    if (config == nullptr || states == nullptr || size_t(s) >= states->size() || frame.m_pCommonData == nullptr) {
        m_Result = KVAPI_E_INTERNAL;
        return Finish(m_Result);
    }
    MxAncParseState& state = (*states)[size_t(s)];
    // Bind, Configure and Parse must run in this order, and a failure skips the steps after it, so
    // m_Result keeps the first error.
    m_Result = state.Bind(frame, buf, &frame.m_pCommonData->m_AncToc[s], &frame.m_pCommonData->m_AudioBufs);
    if (!MxAncFailed(m_Result))
        m_Result = MxAncParser::Configure(state, frame.m_Props.GetFrameProps(), *config, s);
    if (!MxAncFailed(m_Result))
        m_Result = m_pParser->Parse(state);
    if (MxAncFailed(m_Result)) {
        frame.m_HasAudio = false;
        frame.m_HasAux = false;
    }
    Finish(m_Result);
    return KVAPI_OK;
}

// --- encoder ---

MxActionAncEnc::MxActionAncEnc(IMxFrame& frame)
    : MxAction(kAncEnc), m_pFrame(&frame), m_pBuilder(MxAncBuilder::Create(frame.m_Props.GetFrameProps()))
{
}

MxActionAncEnc::~MxActionAncEnc() = default;

KVAPI_RESULT MxActionAncEnc::Execute(IMxFrame& frame, bool prereqsOk)
{
    if (!prereqsOk) {
        m_Result = KVAPI_E_INTERNAL;
        Finish(m_Result);
        return KVAPI_OK;
    }
    const int s = MxAncStreamOf(m_pBuf);
    auto* buf = dynamic_cast<MxDataBufAnc*>(m_pBuf);
    std::vector<MxAncBuildState>* states = MxBuildStatesOf(frame);
    // The constructor does not check its builder, so a standard without one is caught here,
    // together with a stream index past the state table.
    if (m_pBuilder == nullptr || states == nullptr || size_t(s) >= states->size() || frame.m_pCommonData == nullptr ||
        buf == nullptr) {
        m_Result = KVAPI_E_INTERNAL;
        return Finish(m_Result);
    }
    MxAncToc& toc = frame.m_pCommonData->m_AncToc[s];
    toc.Sort();
    MxAncBuildState& state = (*states)[size_t(s)];
    m_Result = state.BeginFrame(frame, buf, &toc, &frame.m_pCommonData->m_AudioBufs, &frame.m_Audio.m_Services,
                                &frame.m_TeletextLines);
    if (!MxAncFailed(m_Result))
        m_Result = m_pBuilder->Build(state);
    return Finish(m_Result);
}

// --- audio post-processing ---

namespace {

/// Collects the 192 channel-status bits of one channel; the block start of the previous
/// channel carries over to the odd channel of a pair.
void MxCaptureStatus(KvMxAudioChannel& c, int& p, bool isSd)
{
    // t counts the status bits taken in the current block, and 0 means still waiting for a block
    // start; p tells the caller where this channel's block began.
    c.m_ChanStatus.m_Valid = false;
    int t = 0;
    uint8_t acc = 0;
    const int n = c.m_pSamples != nullptr ? std::min(c.m_NumSamples, c.m_Capacity) : 0;
    const int carried = p;
    for (int i = 0; i < n; ++i) {
        const uint32_t w = static_cast<uint32_t>(c.m_pSamples[i]);
        // Bit 3 of the word marks a block start and bit 30 carries the channel-status bit.
        bool start = (w & 0x8) != 0;
        if (!start && carried != -1 && i == carried && !isSd)
            start = true;
        if (t == 0) {
            if (!start)
                continue;
            p = i;
        } else if (start) {
            // A start inside a block drops the bits taken so far and makes this sample bit 0 of a
            // new block; clearing p keeps the next channel from inheriting a position.
            t = 1;
            acc = (w & 0x40000000u) != 0 ? 0x80 : 0;
            p = -1;
            continue;
        }
        // Bits fill a byte from the top: bit 10 of the block goes to byte 1 with mask 0x80 >> 2 =
        // 0x20.
        if ((w & 0x40000000u) != 0)
            acc = static_cast<uint8_t>(acc | (0x80 >> (t % 8)));
        if (t % 8 == 7) {
            c.m_ChanStatus.m_Data[t / 8] = acc;
            acc = 0;
        }
        // The 192nd bit is t = 191, which has just completed byte 23, so the status is whole; a
        // shorter run leaves m_Valid false.
        if (t + 1 >= 192) {
            c.m_ChanStatus.m_Valid = true;
            break;
        }
        ++t;
    }
}

bool MxStatusIsPcm(const KvMxAudioChannelStatus& s)
{
    bool pcm = true;
    return s.IsPcm(pcm) == KVAPI_OK ? pcm : true;
}

} // namespace

KVAPI_RESULT MxActionAudioPostProc::Execute(IMxFrame& frame, bool prereqsOk)
{
    if (!prereqsOk || frame.m_pCommonData == nullptr) {
        frame.m_HasAudio = false;
        m_Result = KVAPI_E_INVALID_BUF;
        Finish(m_Result);
        return KVAPI_OK;
    }
    const MxFramePropsSdi& props = frame.m_Props.GetFrameProps();
    const bool isSd = props.IsSd();
    std::vector<MxDataBufAudio*>& bufs = frame.m_pCommonData->m_AudioBufs;

    // Channel status, then the samples the channel's format keeps.
    int p = -1;
    int prevIndex = -100;
    for (MxDataBufAudio* b : bufs) {
        KvMxAudioChannel& c = *b->m_pChannel;
        // The carried position survives only from an even channel to the odd one directly after
        // it: 2 then 3 keeps it, 3 then 4 clears it.
        if (!(c.m_Index % 2 == 1 && c.m_Index == prevIndex + 1))
            p = -1;
        prevIndex = c.m_Index;
        // Status must be captured before the shift below, which removes bits 3 and 30 from the
        // words.
        MxCaptureStatus(c, p, isSd);
        const int mode = b->m_ChannelCfg.m_Format;
        // Mode 1 keeps the words as they are, status bits included; mode 0 keeps PCM and other
        // modes keep non-PCM. A channel without a valid status counts as PCM.
        if (mode == 1)
            continue;
        const bool pcm = !c.m_ChanStatus.m_Valid || MxStatusIsPcm(c.m_ChanStatus);
        const bool keep = mode == 0 ? pcm : !pcm;
        if (!keep) {
            c.m_NumSamples = 0;
            continue;
        }
        const int n = c.m_pSamples != nullptr ? std::min(c.m_NumSamples, c.m_Capacity) : 0;
        // Moves bits 4 to 27 up to bits 8 to 31, giving a left-aligned 24-bit sample: 0x00000018
        // becomes 0x00000100.
        for (int i = 0; i < n; ++i)
            c.m_pSamples[i] = static_cast<int32_t>((static_cast<uint32_t>(c.m_pSamples[i]) << 4) & 0xFFFFFF00u);
    }

    // Services: one walk step per buffer at which a step starts.
    std::vector<MxAncParseState>* states = MxParseStatesOf(frame);
    const int perStream = std::max(props.GetNumAudioChannels(), 1);
    const int cadenceLen = int(props.GetAudioCadence().size());
    auto& services = frame.m_Audio.m_Services;
    size_t n = 0;
    for (size_t k = 0; k < bufs.size() && n < services.size(); ++n) {
        KvMxAudioChannel& c = *bufs[k]->m_pChannel;
        if (!c.m_Present) {
            c.m_ServiceIndex = -1;
            ++k;
            continue;
        }
        KvMxAudioService& svc = services[n];
        svc.m_Complete = false;
        svc.m_ChannelIdx.clear();
        c.m_ServiceIndex = int32_t(n);
        svc.m_ChannelIdx.push_back(c.m_Index);
        svc.m_NumSamples = c.m_NumSamples;

        // With 16 channels per stream, channel index 21 is channel 5 of stream 1 and so belongs to
        // that stream's second group of four.
        const int g = c.m_Index / perStream;
        const int j = c.m_Index % perStream;
        const MxAncParseGroup* group = nullptr;
        if (states != nullptr && g >= 0 && size_t(g) < states->size() && size_t(j / 4) < (*states)[size_t(g)].m_Groups.size())
            group = &(*states)[size_t(g)].m_Groups[size_t(j / 4)];
        const bool seen = group != nullptr && group->m_ControlSeen != 0;
        int afn = 1;
        if (group != nullptr)
            afn = seen && group->m_AudioFrameNumber >= 1 && group->m_AudioFrameNumber <= cadenceLen
                      ? group->m_AudioFrameNumber
                      : group->m_CadencePos;
        // Level B halves the frame number: 1 and 2 give 1, 3 and 4 give 2.
        if (props.Is3gLevelB())
            afn = (afn - 1) / 2 + 1;
        svc.m_AudioFrameNumber = afn;

        int wanted = 2;
        if (c.m_ChanStatus.m_Valid) {
            const bool pcm = MxStatusIsPcm(c.m_ChanStatus);
            svc.m_NonPcm = !pcm;
            int32_t rate = 48000;
            if (c.m_ChanStatus.GetSampleRate(rate) == KVAPI_OK)
                svc.m_SampleRate = rate;
            int32_t size = -1, aux = 0;
            svc.m_SampleSize = pcm && c.m_ChanStatus.GetWordLength(size, aux) == KVAPI_OK ? size : -1;
            // The top half of status byte 1 holds block bits 8 to 11, because the capture fills
            // bytes from the top; they decide how many channels the service takes.
            const int modeBits = (c.m_ChanStatus.m_Data[1] >> 4) & 0xF;
            switch (modeBits) {
            case 0: case 1: case 3: svc.m_Type = 2; wanted = 2; break;
            case 2: case 7: svc.m_Type = 1; wanted = 1; break;
            case 4: case 8: case 9: svc.m_Type = 3; wanted = 2; break;
            default: svc.m_Type = 0; wanted = 1; break;
            }
        } else {
            svc.m_NonPcm = false;
            svc.m_SampleSize = isSd ? 20 : 24;
            if (seen) {
                svc.m_SampleRate = group->m_SampleRate;
                // Without a valid status the group's control data decides: an active mask of 0x3
                // asks for two channels, 0x1 for one.
                wanted = std::popcount(static_cast<unsigned>(group->m_ActiveChannels & 0xF));
                svc.m_Type = wanted == 1 ? 1 : 2;
            } else {
                svc.m_SampleRate = 48000;
                svc.m_Type = 2;
                wanted = 2;
            }
        }
        ++k;
        while (int(svc.m_ChannelIdx.size()) < wanted && k < bufs.size()) {
            KvMxAudioChannel& more = *bufs[k]->m_pChannel;
            more.m_ServiceIndex = int32_t(n);
            svc.m_ChannelIdx.push_back(more.m_Index);
            svc.m_NumSamples += more.m_NumSamples;
            ++k;
        }
        // False when the buffers run out first, for example when the last one starts a service
        // that wants two.
        svc.m_Complete = int(svc.m_ChannelIdx.size()) == wanted;
    }
    m_Result = KVAPI_OK;
    Finish(m_Result);
    return KVAPI_OK;
}

} // namespace Kvapi::Hlm1_0
