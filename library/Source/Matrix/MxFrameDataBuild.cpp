/*
 * Gives a frame its audio, ancillary, video and raw buffers and the lists of actions that fill
 * them. Common data comes from the frame properties and row configuration; decode data sets up its
 * buffers and lets the input side add the actions. Encode data then finds a source for the output
 * transfers: its own buffers, a matching input transfer, or an init action. Prerequisites make a
 * transfer wait for the actions that produce its data. Decode data must be built before encode
 * data, which may borrow its buffers. The buffer slots and action lists own what they hold.
 */
#include <algorithm>

#include "KvMxVideoProps.h"
#include "Matrix/MxAction.h"
#include "Matrix/MxAction4k.h"
#include "Matrix/MxActionAnc.h"
#include "Matrix/MxActionTf.h"
#include "Matrix/MxActionVbi.h"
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

// Codes up to 4095 do not stop a build: a result of 1 lets it go on, 4096 ends it.
bool MxBuildFailed(KVAPI_RESULT r)
{
    return static_cast<int>(r) > 4095;
}

/// The channel configuration of audio buffer i.
KvMxAudioChannelConfig MxChannelConfigOf(const KvMxRowConfig& c, int32_t i)
{
    // Disabled audio gives a default-constructed configuration whatever the row lists. Otherwise
    // the first entry with the index wins, and an index without an entry gets the row's default.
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
        // The slot owns the buffer before it is configured, so after a failure below it is still
        // released with the codec data.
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
        // A field without lines gets no buffer, nor does field 2 of a progressive standard; the
        // slot is then left as it was.
        if (numLines[f] <= 0 || (f == 1 && !props.IsInterlaced()))
            continue;
        auto* buf = new MxDataBufVideo(f + 1, records[f], -1);
        MxReleaseRef(slots[f]);
        slots[f] = buf;
        KVAPI_RESULT r = buf->ConfigureFromRowConfig(video, props);
        // Decode passes false and gets buffers that are configured but have no memory from here;
        // encode passes true.
        if (!MxBuildFailed(r) && withMemory)
            r = buf->AllocFromFrame(frame);
        if (MxBuildFailed(r))
            return r;
    }
    return KVAPI_OK;
}

// Releases the actions of the lists from index keep on and leaves the lists below it with their
// contents. The resize also grows: two lists with a keep of 4 lose nothing and gain two empty
// ones.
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
    // One buffer for each channel of each sub-image: 16 channels and 2 sub-images make 32.
    const int32_t n = props.GetNumAudioChannels() * frame.m_Props.GetNumSubImages();
    // Named rather than temporary because c may refer to it until the method ends.
    const KvMxRowConfig defaults;
    const KvMxRowConfig& c = frame.m_pRowConfig != nullptr ? *frame.m_pRowConfig : defaults;
    // The old buffers point at the frame's channel records, so they go before those records are
    // cleared.
    for (MxDataBufAudio*& b : m_AudioBufs)
        MxReleaseRef(b);
    m_AudioBufs.clear();
    frame.m_Audio.m_Channels.Clear();
    // Sized once, before the loop: each buffer is given the address of its record, which a later
    // resize could move.
    frame.m_Audio.m_Channels.Resize(size_t(std::max(n, 0)));
    m_AudioBufs.reserve(size_t(std::max(n, 0)));
    for (int32_t i = 0; i < n; ++i) {
        const KvMxAudioChannelConfig cfg = MxChannelConfigOf(c, i);
        auto* buf = new MxDataBufAudio(&frame.m_Audio.m_Channels[size_t(i)]);
        m_AudioBufs.push_back(buf);
        const KVAPI_RESULT r = buf->Configure(i, cfg, props);
        if (MxBuildFailed(r))
            return r;
        // A disabled channel still gets memory when its mode is 0.
        if (cfg.m_Enable || cfg.m_Mode == 0)
            buf->AllocFromFrame(frame);
    }
    frame.m_Audio.m_Services.Clear();
    frame.m_Audio.m_Services.Resize(size_t(std::max(n, 0)));
    for (KvMxAudioService& s : frame.m_Audio.m_Services) {
        s.m_Complete = false;
        s.m_Type = 0;
        // Room for every channel index now, so that filling a service with up to n indexes later
        // needs no allocation; the clear in Reset keeps the capacity.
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
    // Room for the horizontal part of all lines plus the picture part of the blanking lines. With
    // 1000 lines of 200 symbols and 40 blanking lines of 2000, that is 200000 + 80000 = 280000
    // symbols, or 560000 bytes, for each sub-image.
    const int64_t syms = (int64_t(props.GetNumLines()) * props.GetNumSymsHanc(false) +
                          int64_t(props.GetNumVbiLines(3)) * props.GetNumSymsVideo()) *
                         frame.m_Props.GetNumSubImages();
    // Allocate takes a 32-bit byte count, so a size that does not fit leaves the frame without
    // this memory. That is no error: m_pAncMemory stays null and users must go by it or by
    // m_AncMemorySize.
    if (syms <= 0 || syms * 2 > INT32_MAX)
        return KVAPI_OK;
    // The block belongs to the frame's collection, so nothing here frees it.
    m_pAncMemory = static_cast<uint16_t*>(frame.Allocate(static_cast<int32_t>(syms * 2), 32));
    m_AncMemorySize = m_pAncMemory != nullptr ? static_cast<int32_t>(syms) : 0;
    m_AncWritePos = 0;
    return KVAPI_OK;
}

// Returns the frame to an empty state for its next use while keeping the buffers and memory of
// Build. The audio cadence position must be right before the call, as the sample counts are
// derived from it.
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
        // Positions count from 1 and wrap: in a cadence of 5 entries, position 1 reads entry 0,
        // position 5 entry 4 and position 6 entry 0 again.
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
    // Rewinding is enough; the old symbols stay in memory until overwritten.
    m_AncWritePos = 0;
}

// --- decode data ---

MxFrameImpl::DecData::~DecData()
{
    // Runs before the base destructor, so the actions go while the buffer slots still hold their
    // references.
    MxReleaseCodecActions(m_ActionLists, 0);
}

void MxFrameImpl::DecData::ResetLists()
{
    ResetActionLists(m_ActionLists);
}

KVAPI_RESULT MxFrameImpl::DecData::Build(MxRowConfig& config, IMxInputSide& input, MxFrameImpl& frame)
{
    // One list per decode thread; a negative thread count is taken as 0.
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
    // Comes last so that the input side finds the buffer slots filled.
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

// Kind 2 gets video buffers with memory of its own. Other kinds share the decode buffers, so what
// was decoded is sent on without a copy at this stage.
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
            // Both codec data objects release their slots when destroyed, so a shared buffer needs
            // a second reference.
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
    // The mode decides here, not the enable flag that decoding looks at: mode 0 gets the buffers.
    if (frame.m_Props.IsVidStd(kMxVidStd625) && config.m_Aux.m_Wss.m_Mode == 0) {
        const KVAPI_RESULT r = MxMakeLinePair(frame, m_pWss, 1, kMxFmtYuv422P2_8, true);
        if (MxBuildFailed(r))
            return r;
    }
    if (frame.m_Props.IsVidStd(kMxVidStd525) && config.m_Aux.m_Line21.m_Mode == 0)
        return MxMakeLinePair(frame, m_pLine21, 2, kMxFmtYuv422P2_8, false);
    return KVAPI_OK;
}

namespace {

/// A transform from source to target, shared when it may be, else given memory.
MxActionTf* MxEncTransform(IMxFrame& frame, MxDataBuf* source, MxDataBuf* target, bool shareCopies)
{
    auto* tf = new MxActionTf;
    tf->SetSource(source);
    tf->SetBuffer(target);
    tf->Prepare(frame);
    // Prepare has to run first, as the pass-through answer and the copy flag are read from the
    // prepared transform. A plain copy shares memory only if the caller allows it: ancillary
    // outputs do, while video and raw outputs get memory for the copy.
    if (tf->IsPassThrough() || (shareCopies && (tf->m_Flags & MxActionTf::kCopy) != 0)) {
        tf->m_Shared = true;
        tf->ShareMemory();
    } else {
        tf->AllocBuffer(frame);
    }
    return tf;
}

/// The input transfer of the same link whose target passes the test.
template <class Test>
MxDataBuf* MxMatchingInput(const std::vector<MxAction*>& inputs, int32_t link, Test test)
{
    // The first transfer that fits wins, so the order of the input actions decides between several
    // candidates.
    for (MxAction* a : inputs) {
        if (a->m_Kind != MxAction::kDma || static_cast<MxActionDma*>(a)->m_Link != link || a->m_pBuf == nullptr)
            continue;
        if (test(*a->m_pBuf))
            return a->m_pBuf;
    }
    return nullptr;
}

} // namespace

// Tells whether the first line of a 4K output transfer, converted to a line of the whole picture,
// lies in the source buffer. Later lines of the target are not checked, and a target that is not
// video gives false.
bool IsSourceLineInRange(IMxFrame& frame, const MxActionDma& action, const MxDataBufVideo& source)
{
    const auto* target = dynamic_cast<const MxDataBufVideo*>(action.m_pBuf);
    if (target == nullptr)
        return false;
    int64_t a = target->m_pDesc->m_Planes[0].m_StartLine;
    if (frame.m_Props.IsLinkStd(1)) {
        if (action.m_Link == 2 || action.m_Link == 3)
            a += frame.m_Props.GetFrameProps().GetNumVideoLines(1);
    } else {
        // In this layout neighbouring picture lines are spread over the links, so a link line
        // stands for every second picture line: 1 gives 1, 2 gives 3 and 3 gives 5.
        a = 2 * a - 1;
    }
    const KvMxPlaneBuf& s = source.m_pDesc->m_Planes[0];
    return a >= s.m_StartLine && a <= int64_t(s.m_StartLine) + s.m_NumLines - 1;
}

// Plans the work behind the output transfers. The encode buffers come first, as they are the
// preferred sources. Then each transfer is matched to a source, and 4K transfers fed from one
// picture are collected and served by split actions at the end of their output's turn.
KVAPI_RESULT MxFrameImpl::EncData::BuildActions(MxRowConfig& config, MxFrameImpl& frame, IMxOutputEncode& encode,
                                                std::vector<MxDmaData*> outputDma, int32_t kind)
{
    // At least one list must exist, because front and back are used below.
    const size_t n = size_t(std::max(encode.GetNumThreads(), 1));
    MxReleaseCodecActions(m_ActionLists, n);
    m_ActionLists.resize(n);
    KVAPI_RESULT r = BuildVideo(config, frame, kind);
    if (!MxBuildFailed(r) && config.m_Raw.m_Enable && kind == 2)
        r = BuildRaw(config, frame);
    if (!MxBuildFailed(r))
        r = BuildAux(config, frame);
    if (MxBuildFailed(r))
        return r;

    std::vector<MxAction*> inputs;
    if (frame.m_pInputDma != nullptr)
        inputs = frame.m_pInputDma->m_Actions;
    const bool is4k = frame.m_Props.Is4k();
    const bool isSd = frame.m_Props.GetFrameProps().IsSd();
    // Ancillary and raw work goes to the first list, video line work to the last, which spreads
    // the load over threads. With one thread both names mean the same list.
    std::vector<MxAction*>& first = m_ActionLists.front();
    std::vector<MxAction*>& last = m_ActionLists.back();
    // Queues an action and makes the dependant wait for it. The list takes over the creator's
    // reference, which MxReleaseCodecActions later gives back.
    auto addTo = [](std::vector<MxAction*>& list, MxAction* a, MxAction& dependant) {
        list.push_back(a);
        dependant.m_Prereqs.push_back(a);
    };
    MxDataBufRawSdi* rawSource = nullptr;
    // Kind 2 sends from its own raw buffer, other kinds straight from the decoded one, which may
    // be absent.
    if (config.m_Raw.m_Enable)
        rawSource = kind == 2 ? m_pRaw : (frame.m_pDecData != nullptr ? frame.m_pDecData->m_pRaw : nullptr);

    for (MxDmaData* dma : outputDma) {
        // Collected separately for each output, so a split never serves two of them.
        std::vector<MxActionDma*> videoSplits, rawSplits;
        for (MxAction* action : dma->m_Actions) {
            if (action->m_Kind != MxAction::kDma || action->m_pBuf == nullptr)
                continue;
            auto& out = *static_cast<MxActionDma*>(action);
            MxDataBuf* b = out.m_pBuf;
            if (b->m_Kind == MxDataBuf::kVideo) {
                auto* bv = static_cast<MxDataBufVideo*>(b);
                const int f = bv->m_FieldIndex == 2 ? 1 : 0;
                // The special lines have buffers of their own, so an output of that type must not
                // be matched against the picture.
                MxDataBufVideo* s = bv->m_IsLine21 ? m_pLine21[f] : bv->m_IsWss ? m_pWss[f] : m_pVideo[f];
                MxActionTf* tf = nullptr;
                // Left for the splits after the loop, since several links are cut from the same
                // source buffer.
                if (is4k && s != nullptr && IsSourceLineInRange(frame, out, *s)) {
                    videoSplits.push_back(&out);
                    continue;
                }
                // The row's own buffer comes first, then the input of the same link, and an init
                // action when neither covers the output. A 4K output that gets here skips the
                // first choice.
                if (!is4k && s != nullptr && bv->IsWithin(*s)) {
                    tf = MxEncTransform(frame, s, bv, false);
                } else if (MxDataBuf* in = MxMatchingInput(inputs, out.m_Link, [bv](MxDataBuf& t) {
                               return t.m_Kind == MxDataBuf::kVideo && bv->IsWithin(static_cast<MxDataBufVideo&>(t));
                           })) {
                    // Tells the input transfer which lines are read from it, so the need for them
                    // is on record.
                    in->RegisterUse(1, bv->m_pDesc->m_Planes[0].m_StartLine, bv->m_pDesc->m_Planes[0].m_NumLines);
                    tf = MxEncTransform(frame, in, bv, false);
                } else {
                    auto* init = new MxActionInit;
                    init->SetBuffer(bv);
                    init->AllocBuffer(frame);
                    addTo(last, init, out);
                    continue;
                }
                if (s != nullptr && bv->m_IsLine21) {
                    auto* enc = new MxActionLine21Enc(f == 0 ? &frame.m_Line21_1 : &frame.m_Line21_2);
                    enc->SetBuffer(s);
                    enc->AllocBuffer(frame);
                    // The encoder writes s, so it is a prerequisite of the transform rather than
                    // of the transfer: encoder, transform, transfer.
                    addTo(last, enc, *tf);
                } else if (s != nullptr && bv->m_IsWss) {
                    auto* enc = new MxActionWssEnc(f == 0 ? &frame.m_Wss1 : &frame.m_Wss2);
                    enc->SetBuffer(s);
                    enc->AllocBuffer(frame);
                    addTo(last, enc, *tf);
                }
                addTo(last, tf, out);
            } else if (b->m_Kind == MxDataBuf::kAnc) {
                auto* ba = static_cast<MxDataBufAnc*>(b);
                MxDataBuf* source = nullptr;
                // With audio or ancillary data enabled the content is written anew, and the
                // input's ancillary data is not used as a source even where its layout matches.
                if (config.m_Audio.m_Enable || config.m_Aux.m_Enable) {
                    auto* buf = new MxDataBufAnc;
                    buf->ConfigureLike(*ba, isSd ? 2 : 12, ba->m_IncludeSav);
                    auto* enc = new MxActionAncEnc(frame);
                    enc->SetBuffer(buf);
                    // The action must hold its own reference by now, because buf is still used
                    // below as the source of the transform.
                    buf->Release();
                    enc->AllocBuffer(frame);
                    addTo(first, enc, out);
                    source = buf;
                } else if (MxDataBuf* in = MxMatchingInput(inputs, out.m_Link,
                                                           [ba](MxDataBuf& t) { return ba->HasSameLayout(t); })) {
                    in->RegisterUse(1, 1, -1);
                    source = in;
                } else {
                    auto* buf = new MxDataBufAnc;
                    buf->ConfigureLike(*ba, 2, ba->m_IncludeSav);
                    auto* init = new MxActionInit;
                    init->SetBuffer(buf);
                    buf->Release();
                    init->AllocBuffer(frame);
                    addTo(first, init, out);
                    source = buf;
                }
                // Pushed after the action that fills the source, so it follows that action in the
                // list; the transfer waits for both. Swapping the pushes would put the reader
                // ahead of the writer.
                addTo(first, MxEncTransform(frame, source, ba, true), out);
            } else {
                auto* br = dynamic_cast<MxDataBufRawSdi*>(b);
                if (br == nullptr)
                    continue;
                if (is4k) {
                    // Raw 4K outputs inside the raw source are gathered for a single split instead
                    // of getting a transform each.
                    if (config.m_Raw.m_Enable && rawSource != nullptr && br->IsWithin(*rawSource))
                        rawSplits.push_back(&out);
                    continue;
                }
                MxDataBuf* source = nullptr;
                // Same preference as for video: the row's raw data, then the input of the same
                // link, then an init action on the target itself.
                if (config.m_Raw.m_Enable && rawSource != nullptr && br->IsWithin(*rawSource)) {
                    source = rawSource;
                } else if (MxDataBuf* in = MxMatchingInput(inputs, out.m_Link, [br](MxDataBuf& t) {
                               auto* tr = dynamic_cast<MxDataBufRawSdi*>(&t);
                               return tr != nullptr && br->IsWithin(*tr);
                           })) {
                    in->RegisterUse(1, br->m_pDesc->m_StartLine, br->m_pDesc->m_NumLines);
                    source = in;
                }
                if (source == nullptr) {
                    auto* init = new MxActionInit;
                    init->SetBuffer(br);
                    init->AllocBuffer(frame);
                    addTo(first, init, out);
                    continue;
                }
                addTo(first, MxEncTransform(frame, source, br, false), out);
            }
        }
        if (!rawSplits.empty() && rawSource != nullptr) {
            // One action serves all the collected links, and each transfer waits for it.
            auto* split = new MxActionSplit4kRaw(rawSource);
            first.push_back(split);
            for (MxActionDma* a : rawSplits) {
                split->AddDestination(static_cast<MxDataBufRawSdi*>(a->m_pBuf));
                a->m_Prereqs.push_back(split);
            }
            // Called once the destinations are complete, as with the video splits below.
            split->Prepare(frame);
        }
        MxDataBufVideo* v = m_pVideo[0];
        if (!videoSplits.empty() && v != nullptr) {
            const int32_t h = v->m_pDesc->m_NumLines;
            const int32_t y = v->m_pDesc->m_Planes[0].m_StartLine;
            const int32_t threads = int32_t(n);
            // Bands of whole multiples of 8 lines, at least 8.
            int32_t c = h / std::max(1, threads - 1);
            // Rounded up to a multiple of 8. For 2160 lines and 4 threads c is 2160 / 3 = 720, and
            // k becomes 3 bands. For 8 threads 308 is rounded up to 312, giving 7 bands with 288
            // lines in the last.
            c = std::max(8, (c + 7) / 8 * 8);
            const int32_t k = (h + c - 1) / c;
            // Last line of the upper half, for example 1080 in a picture of 2160 lines.
            const int32_t g = KvMxVideoProps(frame.m_Props, v->m_pDesc->m_PixelFormat).m_NumLines / 2;
            for (int32_t j = 0; j < k; ++j) {
                const int32_t start = y + j * c;
                const int32_t u = std::min(c, h - j * c);
                auto* split = new MxActionSplit4k(v, start, u);
                // With several threads the bands start at list 1, leaving list 0 to the ancillary
                // and raw work: 3 bands on 4 threads use lists 1, 2 and 3. The minimum catches a
                // surplus band: 2161 lines make a fourth of one line, which joins list 3.
                const size_t list = std::min(n - 1, size_t(threads > 1 ? j + 1 : j));
                m_ActionLists[list].push_back(split);
                std::vector<MxActionDma*> dests;
                if (frame.m_Props.IsLinkStd(1)) {
                    for (MxActionDma* a : videoSplits) {
                        const int32_t li = static_cast<MxDataBufVideo*>(a->m_pBuf)->m_LinkIndex;
                        if (((li == 0 || li == 1) && start <= g) || ((li == 2 || li == 3) && g < start + u - 1))
                            dests.push_back(a);
                    }
                } else if (u < 2 || start % 2 != 0 || videoSplits.size() < 4) {
                    // Fewer than four links split in link order.
                    dests = videoSplits;
                } else {
                    // From an odd start line the second pair of links is added before the first.
                    // The indexes are positions in videoSplits, so they depend on the order of the
                    // output's actions.
                    dests = {videoSplits[2], videoSplits[3], videoSplits[0], videoSplits[1]};
                }
                for (MxActionDma* a : dests) {
                    split->AddDestination(static_cast<MxDataBufVideo*>(a->m_pBuf));
                    // A transfer fed by several bands collects one prerequisite per band and so
                    // waits for all of them.
                    a->m_Prereqs.push_back(split);
                }
                split->Prepare(frame);
            }
        }
    }
    return KVAPI_OK;
}

} // namespace Kvapi::Hlm1_0
