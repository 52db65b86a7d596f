/*
 * Sorts received SDI lines into ancillary, raw and picture tasks and reports how many lines are
 * done. Build makes the line plan and the tasks; each frame then takes BeginFrame, AddLine for its
 * coded lines in order, and EndFrame. A task goes from its group's free list through filling into
 * one queue of futures, and Collect takes its result, frees it and adds its lines to the counts
 * per piece. ComputeReady reduces these counts to the lines whose every piece is finished. The
 * lists and counts have no lock, so calls must not overlap.
 */
#include "Matrix/MxPreProcPxCnv.h"

#include <algorithm>
#include <cstring>

#include "KvMxFrame.h"
#include "KvMxVideoProps.h"
#include "Matrix/MxChannelMemless.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrame.h"
#include "Matrix/MxRowConfig.h"
#include "Matrix/MxThreadPool.h"
#include "Matrix/PixelConversions/PxCnvScriptGen.h"
#include "VidStd/MxCodedFramePropsSdi.h"
#include "VidStd/MxVidStdPropsSdi.h"

namespace Kvapi {

namespace {

// Limits how many batches of a group can run or wait before adding a line has to block in Collect.
// The two ancillary counts apply to each sub-image.
constexpr int kMxPreHancTasks = 8;
constexpr int kMxPreVancTasks = 4;
constexpr int kMxPreRawTasks = 8;
constexpr int kMxPreVideoTasks = 8;
constexpr uint64_t kMxPreSrcOpt425B = uint64_t(1) << 5;
constexpr uint64_t kMxPreDstOptNoPitch = uint64_t(1) << 22;

// A script for the pair; the generator's refusal is kept in result (the first one wins),
// so that a row whose pieces cannot be converted fails its preparation.
std::unique_ptr<PixelConversions::PxCnvScript> MxPreMakeScript(const KvMxFramePieceProps& src,
                                                              const KvMxFramePieceProps& dst, uint64_t srcOpt,
                                                              uint64_t dstOpt, KVAPI_RESULT& result)
{
    auto script = std::make_unique<PixelConversions::PxCnvScript>();
    PixelConversions::PxCnvScriptGen gen;
    PixelConversions::PxCnvRequest request;
    request.m_SrcProps = src;
    request.m_DstProps = dst;
    request.m_SrcRequest = srcOpt;
    request.m_DstRequest = dstOpt;
    // A script is returned even when generation fails, so the caller has to check result before
    // using it.
    const KVAPI_RESULT r = gen.Generate(request, *script);
    if (result == KVAPI_OK)
        result = r;
    return script;
}

PxCnvRunReport& operator+=(PxCnvRunReport& a, const PxCnvRunReport& b)
{
    a.m_NumSrcLines += b.m_NumSrcLines;
    a.m_NumDstLines += b.m_NumDstLines;
    return a;
}

} // namespace

// The lists hold bare pointers into m_Tasks, so none of the group's tasks may still be running or
// queued here.
void PxCnvTaskGroup::Clear()
{
    m_Free.clear();
    m_Waiting.clear();
    m_Tasks.clear();
    m_InFlight = 0;
    m_Current = nullptr;
    m_Sequence = 0;
}

void PxCnvTaskGroup::Add(std::unique_ptr<MxPreProcPxCnvTask> task)
{
    // The pointer is taken before the move, which leaves task empty.
    m_Free.push_back(task.get());
    m_Tasks.push_back(std::move(task));
}

MxPreProcPxCnvScheduler::MxPreProcPxCnvScheduler() = default;

MxPreProcPxCnvScheduler::~MxPreProcPxCnvScheduler()
{
    // Workers may still hold tasks; they finish before the tasks go.
    Collect(-1);
}

template <class F>
void MxPreProcPxCnvScheduler::ForEachGroup(F&& f)
{
    for (PxCnvTaskGroup& g : m_HancGroups)
        f(g);
    f(m_RawGroup);
    for (PxCnvTaskGroup& g : m_VancGroups)
        f(g);
    f(m_VideoGroup);
}

// Works out beforehand which pieces each coded line carries, where they go and where a batch has
// to close. Filled slices point at these entries, so the plan may change only when no task is
// pending; Build collects first for this reason.
KVAPI_RESULT MxPreProcPxCnvScheduler::BuildLinePlan(const MxVidStdPropsSdi& props, const MxRowConfig& config)
{
    const MxCodedFramePropsSdi coded(props);
    const MxFramePropsSdi& link = props.GetFrameProps();
    const int n = coded.IsValid() ? coded.CountLines() : 0;
    const int linkLines = link.IsValid() ? link.CountLines() : 0;
    if (n <= 0 || linkLines <= 0)
        return KVAPI_E_INVALID_VIDSTD;
    const int d = std::max(1, n / linkLines);
    const bool raw = config.m_Raw.m_Enable;
    const bool audio = config.m_Audio.m_Enable;
    const bool aux = config.m_Aux.m_Enable;
    const bool video = config.m_Video.m_Enable;
    // Raw capture takes the whole line, so it turns the separate aux, audio and video pieces off.
    const bool a = !raw && aux, b = !raw && audio, v = !raw && video;
    const bool is4k = props.Is4k();
    const int code = props.GetVidStd().m_VidStd;
    const auto& rawVbiLines = config.m_Aux.m_RawVbi.m_Lines;
    const bool rawVbiOn = aux && config.m_Aux.m_Type == 0 && config.m_Aux.m_RawVbi.m_Enable;

    m_LinePlan.assign(size_t(n), MxLinePlanEntry{});
    int vbiCount = 0, videoCount = 0, videoField[2] = {0, 0};
    for (int i = 0; i < n; ++i) {
        MxLinePlanEntry& e = m_LinePlan[size_t(i)];
        const int line = i + 1;
        const int field = coded.GetFieldOfLine(line);
        e.m_Line = i / d + 1;
        e.m_LineIndex = i / d;
        e.m_PairSecond = is4k && line % d == 0;
        e.m_InField2 = field == 2 ? 1 : 0;
        e.m_FieldEnd = e.m_FieldEndPair = line == coded.GetLastLine(field);
        e.m_FrameEnd = e.m_FrameEndPair = line == n;
        e.m_Raw = raw;
        e.m_Hanc = !raw;
        const bool isVbi = coded.IsVbiLine(line);
        const bool isVideo = coded.IsVideoLine(line);
        if ((isVbi || isVideo) && rawVbiOn)
            e.m_RawVbi = std::find(rawVbiLines.begin(), rawVbiLines.end(), e.m_Line) != rawVbiLines.end();
        if (isVbi) {
            e.m_Vbi = !raw;
            e.m_VbiIndex = vbiCount / d;
            e.m_VbiRunEnd = e.m_VbiRunEndPair = !coded.IsVbiLine(line + 1);
            ++vbiCount;
        }
        if (isVideo) {
            e.m_Video = !raw;
            e.m_VideoIndex = videoCount++;
            e.m_VideoFieldIndex = videoField[e.m_InField2]++;
            e.m_VideoFieldEnd = e.m_VideoFieldEndPair = line == coded.GetLastVideoLine(field);
        }
        const bool firstActive = line == coded.GetFirstVideoLine(1) || line == coded.GetFirstVideoLine(2);
        const bool afterFirst = line - 1 == coded.GetFirstVideoLine(1) || line - 1 == coded.GetFirstVideoLine(2);
        // Code 89 uses a field's first video line and code 88 the line after it. Both need aux and
        // video to be on.
        e.m_Wss = a && v && (config.m_Aux.m_DecodeAll || config.m_Aux.m_Wss.m_Enable) && code == 89 && firstActive;
        e.m_Line21 =
            a && v && (config.m_Aux.m_DecodeAll || config.m_Aux.m_Line21.m_Enable) && code == 88 && afterFirst;
        if (is4k) {
            e.m_SubImages = i % 2 == 1 ? std::vector<int32_t>{2, 3} : std::vector<int32_t>{0, 1};
            if (i > 0) {
                MxLinePlanEntry& prev = m_LinePlan[size_t(i - 1)];
                prev.m_FrameEndPair |= e.m_FrameEndPair;
                prev.m_FieldEndPair |= e.m_FieldEndPair;
                prev.m_VbiRunEndPair |= e.m_VbiRunEndPair;
                prev.m_VideoFieldEndPair |= e.m_VideoFieldEndPair;
            }
        } else {
            e.m_SubImages = {0};
        }
    }
    m_HancActive = (b || a) && n > 0;
    m_VancActive = a && vbiCount > 0;
    m_VideoActive = v && videoCount > 0;
    m_Interleave2Si = v && is4k && props.GetLinkStd() == 1;
    // Alternate video lines go to the upper and lower half of the picture: of 2160 lines, 0, 1, 2,
    // 3 land on 0, 1080, 1, 1081. This needs a second loop because the total is known only after
    // the first.
    if (m_Interleave2Si) {
        const int k = videoCount;
        for (MxLinePlanEntry& e : m_LinePlan) {
            if (e.m_VideoIndex < 0)
                continue;
            const int t = e.m_VideoIndex, u = e.m_VideoFieldIndex;
            e.m_VideoIndex = t % 2 == 0 ? t / 2 : t / 2 + k / 2;
            e.m_VideoFieldIndex = t % 2 == 0 ? u / 2 : u / 2 + k / 2;
        }
    }
    m_SdProps = link.IsSd();
    return KVAPI_OK;
}

// Makes one group per parser, so Build has to create the parsers and parse states first. The tasks
// of a group share these two, while each has a script of its own.
KVAPI_RESULT MxPreProcPxCnvScheduler::BuildHancVancTasks(const MxVidStdPropsSdi& props, bool vanc)
{
    KVAPI_RESULT result = KVAPI_OK;
    const MxFramePropsSdi& f = props.GetFrameProps();
    auto& groups = vanc ? m_VancGroups : m_HancGroups;
    auto& parsers = vanc ? m_VancParsers : m_HancParsers;
    auto& contexts = vanc ? m_VancContexts : m_HancContexts;
    const int subImages = int(parsers.size());
    groups.clear();
    groups.resize(size_t(subImages));
    // Two symbols make one pixel of width, so 3840 video symbols give 1920.
    const int width = vanc ? f.GetNumSymsVideo() / 2 : f.GetNumSymsHanc(true) / 2;
    const int lines = vanc ? f.GetNumVbiLines(3) : f.GetNumLines();
    const int dstFormat = f.IsSd() ? UYVY422_16B : YUV422P2_16B;
    const int type = vanc ? KvMxFramePieceProps::PIECE_VANC : KvMxFramePieceProps::PIECE_HANC;
    const KvMxFramePieceProps src(type, UYVY422_10B, width, lines, 1);
    const KvMxFramePieceProps dst(type, dstFormat, width, lines, 1);
    for (int s = 0; s < subImages; ++s) {
        for (int t = 0; t < (vanc ? kMxPreVancTasks : kMxPreHancTasks); ++t) {
            auto task = std::make_unique<MxPreProcPxCnvTaskAnc>(vanc, MxPreMakeScript(src, dst, 0, 0, result), s,
                                                                parsers[size_t(s)].get(), contexts[size_t(s)].get());
            task->InitSlices(&props, nullptr, PxCnvStageTask::kMaxLinesPerFrameTask, false);
            groups[size_t(s)].Add(std::move(task));
        }
    }
    return result;
}

void MxPreProcPxCnvScheduler::BuildRawTasks(const MxVidStdPropsSdi& props, const MxRowConfig& config)
{
    m_RawGroup.Clear();
    if (!config.m_Raw.m_Enable)
        return;
    for (int t = 0; t < kMxPreRawTasks; ++t) {
        auto task = std::make_unique<MxPreProcPxCnvTaskRaw>();
        task->Init(props, config, PxCnvStageTask::kMaxLinesPerFrameTask);
        m_RawGroup.Add(std::move(task));
    }
}

KVAPI_RESULT MxPreProcPxCnvScheduler::BuildVideoTasks(const MxVidStdPropsSdi& props, const MxRowConfig& config,
                                                      IMxFrame* sample)
{
    m_VideoGroup.Clear();
    if (!config.m_Video.m_Enable || config.m_Raw.m_Enable)
        return KVAPI_OK;
    KVAPI_RESULT result = KVAPI_OK;
    const KvMxVideoProps src = props.GetVideoProps(UYVY422_10B);
    // Scaling 2 halves width and height and 3 quarters them: 3840 by 2160 becomes 1920 by 1080 or
    // 960 by 540. Other values keep the size.
    const int div = config.m_Video.m_Scaling == 2 ? 2 : config.m_Video.m_Scaling == 3 ? 4 : 1;
    KvMxVideoProps dst = props.GetVideoProps(config.m_Video.m_PixelFormat);
    const KvMxFramePieceProps dstPiece(KvMxFramePieceProps::PIECE_VIDEO, config.m_Video.m_PixelFormat,
                                       src.m_Width / div, src.m_NumLines / div, src.m_FirstLine);
    uint64_t srcOpt = props.GetLinkStd() == 1 ? kMxPreSrcOpt425B : 0;
    uint64_t dstOpt = 0;
    // The option follows the sample's real picture: a single plane with a pitch of zero or less
    // sets it. Without a sample picture it stays off.
    if (sample != nullptr && sample->m_pDecData != nullptr && sample->m_pDecData->m_pVideo[0] != nullptr) {
        const KvMxVideoBuf* pic = sample->m_pDecData->m_pVideo[0]->m_pDesc;
        if (pic != nullptr)
            for (int p = 0; p < pic->m_NumPlanes && p < 3; ++p)
                if (pic->m_Planes[p].m_Pitch <= 0)
                    dstOpt = kMxPreDstOptNoPitch;
    }
    (void)dst;
    for (int t = 0; t < kMxPreVideoTasks; ++t) {
        auto script = MxPreMakeScript(src, dstPiece, srcOpt, dstOpt, result);
        std::unique_ptr<MxPreProcPxCnvTaskVideo> task;
        if (config.m_Video.m_ZeroCopy)
            task = std::make_unique<MxPreProcPxCnvTaskVideoZeroCopy>(std::move(script));
        else
            task = std::make_unique<MxPreProcPxCnvTaskVideo>(std::move(script));
        task->InitSlices(&props, &config, PxCnvStageTask::kMaxLinesPerFrameTask, m_Interleave2Si);
        m_VideoGroup.Add(std::move(task));
    }
    return result;
}

KVAPI_RESULT MxPreProcPxCnvScheduler::Build(MxThreadPool* pool, const MxVidStdPropsSdi& props,
                                            const MxRowConfig& config, IMxFrame* sample)
{
    // Has to come first: pending tasks use the parsers, parse states and plan that are replaced
    // below, and Collect still looks up the old groups.
    Collect(-1);
    if (auto r = BuildLinePlan(props, config); r != KVAPI_OK)
        return r;
    m_HancParsers.clear();
    m_HancContexts.clear();
    m_VancParsers.clear();
    m_VancContexts.clear();
    const int subImages = props.GetNumSubImages();
    for (int s = 0; s < subImages; ++s) {
        m_HancParsers.push_back(MxAncParser::Create(props.GetFrameProps()));
        m_HancContexts.push_back(std::make_unique<MxAncParseState>());
        m_VancParsers.push_back(MxAncParser::Create(props.GetFrameProps()));
        m_VancContexts.push_back(std::make_unique<MxAncParseState>());
    }
    const bool raw = config.m_Raw.m_Enable;
    m_HancGroups.clear();
    m_VancGroups.clear();
    KVAPI_RESULT r = raw ? KVAPI_OK : BuildHancVancTasks(props, false);
    BuildRawTasks(props, config);
    const KVAPI_RESULT rv = raw ? KVAPI_OK : BuildHancVancTasks(props, true);
    const KVAPI_RESULT rp = BuildVideoTasks(props, config, sample);
    // The other kinds are built even after a failure, and the first error in the order HANC, VANC,
    // video is returned.
    if (r == KVAPI_OK)
        r = rv != KVAPI_OK ? rv : rp;
    if (r != KVAPI_OK)
        return r;
    m_Pool = pool;
    // No frame is open after a build, so AddLine returns an empty report until BeginFrame.
    m_Frame = nullptr;
    m_Ready = {};
    m_HancDone.assign(size_t(subImages), PxCnvRunReport{});
    m_VancDone.assign(size_t(subImages), PxCnvRunReport{});
    m_VideoDone = {};
    m_LevelBPhase = props.GetFrameProps().Is3gLevelB() ? 2 : 0;
    return KVAPI_OK;
}

// Callers collect first. A task still in the queue would be put on the free list here and again
// when its future is collected.
void MxPreProcPxCnvScheduler::ResetAllTasks()
{
    ForEachGroup([](PxCnvTaskGroup& g) {
        for (auto& t : g.m_Tasks)
            t->Reset();
        // A half-filled task of an abandoned frame holds pointers into lines given back
        // to the channel: it starts over, and every task is free again.
        g.m_Current = nullptr;
        g.m_InFlight = 0;
        g.m_Waiting.clear();
        g.m_Free.clear();
        for (auto& t : g.m_Tasks)
            g.m_Free.push_back(t.get());
    });
}

KVAPI_RESULT MxPreProcPxCnvScheduler::BeginFrame(IMxFrame* frame)
{
    // Leftover work is taken in while m_Frame is still the previous frame, so a failed run marks
    // that one and not the new one.
    if (!m_Futures.empty()) {
        if (auto r = Collect(-1); r != KVAPI_OK)
            return r;
    }
    if (frame == nullptr)
        return KVAPI_E_INVALID_FRAME;
    frame->m_LevelBPhase = frame->m_Props.GetFrameProps().Is3gLevelB() ? m_LevelBPhase : 0;
    // No reference is taken, so the caller has to keep the frame alive through EndFrame.
    m_Frame = frame;
    m_Ready = {};
    std::fill(m_HancDone.begin(), m_HancDone.end(), PxCnvRunReport{});
    std::fill(m_VancDone.begin(), m_VancDone.end(), PxCnvRunReport{});
    m_VideoDone = {};
    m_FailedTasks = 0;
    ResetAllTasks();
    ForEachGroup([frame](PxCnvTaskGroup& g) {
        for (auto& t : g.m_Tasks)
            t->SetFrame(frame);
    });
    MxDecData* dec = frame->m_pDecData;
    // Ties each sub-image's parse state to the frame buffer it fills, m_pAnc2 for VANC and m_pAnc
    // for HANC. A missing buffer, or one of another class, is an internal error.
    auto bind = [&](std::vector<std::unique_ptr<MxAncParseState>>& contexts, bool vanc) -> KVAPI_RESULT {
        for (size_t s = 0; s < contexts.size(); ++s) {
            MxDataBuf* buf = dec == nullptr ? nullptr : (vanc ? dec->m_pAnc2[s] : dec->m_pAnc[s]);
            auto* anc = dynamic_cast<MxDataBufAnc*>(buf);
            if (anc == nullptr)
                return KVAPI_E_INTERNAL;
            if (auto r = contexts[s]->BindFrame(*frame, anc); r != KVAPI_OK)
                return r;
        }
        return KVAPI_OK;
    };
    if (m_HancActive) {
        if (auto r = bind(m_HancContexts, false); r != KVAPI_OK)
            return r;
    }
    if (m_VancActive) {
        if (auto r = bind(m_VancContexts, true); r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

// Returns running totals for the frame, not what this call finished. Input it cannot use gives an
// empty report, which must not be taken for a fall in the totals.
PxCnvRunReport MxPreProcPxCnvScheduler::AddLine(int codedLine, const MxSdiLineBuf* line)
{
    if (m_Frame == nullptr || line == nullptr || codedLine < 1 || codedLine > int(m_LinePlan.size()))
        return {};
    const MxLinePlanEntry& e = m_LinePlan[size_t(codedLine - 1)];
    if (e.m_Raw) {
        AddRawLine(e, *line);
    } else {
        if (e.m_Hanc)
            AddAncLine(e, *line, false);
        if (e.m_Video) {
            // When video is not converted, its lines count as done at once; otherwise the total
            // would stop at the VBI lines and hold back the ready count.
            if (m_VideoActive)
                AddVideoLine(e, *line);
            else
                m_VideoDone += PxCnvRunReport{1, 1};
        } else if (e.m_Vbi) {
            AddAncLine(e, *line, true);
        }
    }
    // At the end of a field this waits for all submitted work, so the totals returned there no
    // longer lag behind the workers.
    if (e.m_FrameEnd || e.m_FieldEnd)
        Collect(-1);
    return m_Ready;
}

// Adds the line to the open task of each sub-image it carries. k selects the line's first or
// second set of buffers, so on a {2, 3} line sub-image 3 reads the second set.
void MxPreProcPxCnvScheduler::AddAncLine(const MxLinePlanEntry& e, const MxSdiLineBuf& buf, bool vanc)
{
    auto& groups = vanc ? m_VancGroups : m_HancGroups;
    auto& done = vanc ? m_VancDone : m_HancDone;
    const bool active = vanc ? m_VancActive : m_HancActive;
    const int stopKind = vanc ? MxPreProcPxCnvTask::kVanc : MxPreProcPxCnvTask::kHanc;
    for (size_t k = 0; k < e.m_SubImages.size(); ++k) {
        const size_t s = size_t(e.m_SubImages[k]);
        if (s >= groups.size() || s >= done.size())
            continue;
        // The line is counted even though nothing is converted: ComputeReady takes the smaller of
        // two totals, and one stuck at zero would hold back the other.
        if (!active) {
            done[s] += PxCnvRunReport{1, 1};
            ComputeReady();
            continue;
        }
        PxCnvTaskGroup& g = groups[s];
        if (g.m_Current == nullptr) {
            // With nothing in flight, the group has no future whose collection would start a
            // waiting task, so the oldest is started here.
            if (g.m_Free.empty() && g.m_InFlight == 0 && !g.m_Waiting.empty()) {
                MxPreProcPxCnvTask* next = g.m_Waiting.front();
                g.m_Waiting.pop_front();
                Submit(next);
                g.m_InFlight = 1;
            }
            // Collect may stop at a task of the same kind from another sub-image, hence the loop
            // until this group has a free one.
            while (g.m_Free.empty() && !m_Futures.empty())
                Collect(stopKind);
            if (g.m_Free.empty())
                continue;  // no task can come back: the line is not converted
            // The open task stays at the front of m_Free while it fills and is popped on
            // submission. Collect adds at the back, so the front does not change in between.
            g.m_Current = g.m_Free.front();
        }
        MxPreProcPxCnvTask& t = *g.m_Current;
        PxCnvSlice& slice = t.CurrentSlice();
        const bool second = k == 1;
        slice.m_Symbols = vanc ? (second ? buf.m_VancSyms1 : buf.m_VancSyms0) : (second ? buf.m_HancSyms1 : buf.m_HancSyms0);
        uint8_t* p = vanc ? (second ? buf.m_Vanc1 : buf.m_Vanc0) : (second ? buf.m_Hanc1 : buf.m_Hanc0);
        if (p == nullptr) {
            // The line has no such area: nothing to parse, the line is done for this piece.
            done[s] += PxCnvRunReport{1, 1};
            continue;
        }
        PixelConversions::PxCnvLines& src = slice.m_Buffers.m_Src[0];
        if (src.m_NumLines < PixelConversions::PxCnvScript::kMaxLines)
            src.m_Lines[src.m_NumLines++] = p;
        if (!slice.m_Lines.empty())
            slice.m_Lines[0] = &e;
        t.CommitSlice();
        // HANC batches run to the end of the field, VANC batches only to the end of the VBI run.
        const bool close = vanc ? (e.m_VbiRunEndPair || e.m_FrameEndPair) : (e.m_FieldEndPair || e.m_FrameEndPair);
        if (close || t.IsFull()) {
            t.SetSequence(g.m_Sequence++);
            // Tasks of a sub-image share one parse state, so they run one at a time and in line
            // order. With task 1 running, 2 and 3 wait; collecting 1 submits 2, and m_InFlight
            // stays 1.
            if (g.m_InFlight != 0) {
                g.m_Waiting.push_back(&t);
            } else {
                Submit(&t);
                g.m_InFlight = 1;
            }
            g.m_Free.pop_front();
            g.m_Current = nullptr;
        }
    }
}

// Raw tasks share no parse state, so several may run at once and m_Waiting is not used. A line
// that finds no task is skipped and not counted.
void MxPreProcPxCnvScheduler::AddRawLine(const MxLinePlanEntry& e, const MxSdiLineBuf& buf)
{
    PxCnvTaskGroup& g = m_RawGroup;
    if (g.m_Current == nullptr) {
        while (g.m_Free.empty() && !m_Futures.empty())
            Collect(MxPreProcPxCnvTask::kRaw);
        if (g.m_Free.empty())
            return;
        g.m_Current = g.m_Free.front();
    }
    MxPreProcPxCnvTask& t = *g.m_Current;
    PxCnvSlice& slice = t.CurrentSlice();
    // The line goes in as two runs, m_Hanc0 and then m_Vanc0, each with its own symbol count, so
    // they need not be adjacent in memory.
    slice.m_Symbols = buf.m_HancSyms0 + buf.m_VancSyms0;
    slice.m_Buffers.m_Src[0].m_NumLines = 1;
    slice.m_Buffers.m_Src[0].m_Lines[0] = buf.m_Hanc0;
    slice.m_Buffers.m_Src[0].m_NumSymbols = buf.m_HancSyms0;
    slice.m_Buffers.m_Src[1].m_NumLines = 1;
    slice.m_Buffers.m_Src[1].m_Lines[0] = buf.m_Vanc0;
    slice.m_Buffers.m_Src[1].m_NumSymbols = buf.m_VancSyms0;
    slice.m_Lines[0] = &e;
    t.CommitSlice();
    if (!(e.m_FieldEnd || e.m_FrameEnd || t.IsFull()))
        return;
    t.SetSequence(g.m_Sequence++);
    Submit(&t);
    g.m_Free.pop_front();
    g.m_InFlight++;
    g.m_Current = nullptr;
}

void MxPreProcPxCnvScheduler::AddVideoLine(const MxLinePlanEntry& e, const MxSdiLineBuf& buf)
{
    PxCnvTaskGroup& g = m_VideoGroup;
    if (g.m_Current == nullptr) {
        while (g.m_Free.empty() && !m_Futures.empty())
            Collect(MxPreProcPxCnvTask::kVideo);
        if (g.m_Free.empty())
            return;
        g.m_Current = g.m_Free.front();
    }
    // The cast holds because BuildVideoTasks fills this group with that class or the zero-copy
    // class derived from it.
    auto& t = static_cast<MxPreProcPxCnvTaskVideo&>(*g.m_Current);
    t.AddLine(e, buf.m_Video, buf.m_VideoSyms);
    // The line's own flag is enough here: picture lines of all sub-images go to one group, so the
    // last line of the field does reach it.
    if (!(e.m_VideoFieldEnd || e.m_FrameEnd || t.IsFull()))
        return;
    t.SetSequence(g.m_Sequence++);
    Submit(&t);
    g.m_Free.pop_front();
    g.m_InFlight++;
    g.m_Current = nullptr;
}

// Adds one future and one task per call, even if the run or the enqueue throws. The two queues
// therefore stay in step, and Collect can pair their fronts.
void MxPreProcPxCnvScheduler::Submit(MxPreProcPxCnvTask* task)
{
    if (m_Pool == nullptr) {
        // Without workers the task runs here; the result still travels as a future.
        std::promise<PxCnvScriptTask::Result> done;
        try {
            done.set_value(task->Run());
        } catch (...) {
            done.set_exception(std::current_exception());
        }
        m_Futures.push_back(done.get_future());
    } else {
        try {
            // Run is virtual, so a call through the base class still reaches an override such as
            // the raw task's.
            m_Futures.push_back(m_Pool->Enqueue(&PxCnvScriptTask::Run, static_cast<PxCnvScriptTask*>(task)));
        } catch (...) {
            // A pool that no longer takes work fails the task the same way a failed run does.
            std::promise<PxCnvScriptTask::Result> failed;
            failed.set_exception(std::current_exception());
            m_Futures.push_back(failed.get_future());
        }
    }
    m_Submitted.push_back(task);
}

PxCnvTaskGroup& MxPreProcPxCnvScheduler::GroupOf(const MxPreProcPxCnvTask& task)
{
    const size_t s = size_t(task.GetSubImage());
    switch (task.GetKind()) {
    case MxPreProcPxCnvTask::kHanc:
        return m_HancGroups[s];
    case MxPreProcPxCnvTask::kVanc:
        return m_VancGroups[s];
    case MxPreProcPxCnvTask::kRaw:
        return m_RawGroup;
    default:
        return m_VideoGroup;
    }
}

// Takes results in submission order and blocks on the oldest, even if later ones are done. No task
// has kind -1, so that value empties the queue, including waiting tasks submitted on the way. The
// result is KVAPI_OK even after a failed run; failures show in m_FailedTasks and the frame's
// status.
KVAPI_RESULT MxPreProcPxCnvScheduler::Collect(int stopKind)
{
    while (!m_Futures.empty()) {
        Future f = std::move(m_Futures.front());
        m_Futures.pop_front();
        MxPreProcPxCnvTask* task = m_Submitted.front();
        m_Submitted.pop_front();
        PxCnvRunReport report;
        try {
            // If this throws, report keeps its default and the failed task's lines are missing
            // from the totals.
            report = f.get().first;
        } catch (...) {
            // A failed run must not end the stage: the frame carries the failure.
            ++m_FailedTasks;
            if (m_Frame != nullptr)
                m_Frame->m_Status = KV_FRMSTATUS_ERROR_INTERNAL;
        }
        // Done before the task is put on the free list, so that the next user finds it empty.
        task->Reset();
        PxCnvTaskGroup& g = GroupOf(*task);
        g.m_Free.push_back(task);
        if (!g.m_Waiting.empty()) {
            MxPreProcPxCnvTask* next = g.m_Waiting.front();
            g.m_Waiting.pop_front();
            // The next task takes the finished one's place, so m_InFlight is lowered only when
            // nothing waits.
            Submit(next);
        } else if (g.m_InFlight > 0) {
            g.m_InFlight--;
        }
        const size_t s = size_t(task->GetSubImage());
        switch (task->GetKind()) {
        case MxPreProcPxCnvTask::kHanc:
            m_HancDone[s] += report;
            break;
        case MxPreProcPxCnvTask::kVanc:
            m_VancDone[s] += report;
            break;
        case MxPreProcPxCnvTask::kRaw:
            // A raw task covers the whole line, so both totals get the same value; no HANC task
            // would raise the other one in this mode.
            m_VancDone[0] += report;
            m_HancDone[0] = m_VancDone[0];
            break;
        default:
            m_VideoDone += report;
            break;
        }
        if (task->GetKind() == stopKind)
            break;
    }
    ComputeReady();
    return KVAPI_OK;
}

// Outside raw mode a line counts once as HANC and once as VBI or video, so the ready count is the
// smaller of HANC and VANC plus video. With HANC at 600, VANC at 41 and video at 500, 541 source
// lines are ready.
void MxPreProcPxCnvScheduler::ComputeReady()
{
    if (m_HancDone.empty() || m_VancDone.empty())
        return;
    auto smallest = [](const std::vector<PxCnvRunReport>& done) {
        PxCnvRunReport r = done[0];
        // With four sub-images, each is on every other coded line, so the slowest count is
        // doubled: 500 lines of a sub-image stand for 1000 coded lines.
        if (done.size() == 4) {
            for (const PxCnvRunReport& d : done)
                if (d.m_NumSrcLines < r.m_NumSrcLines)
                    r = d;
            r.m_NumSrcLines *= 2;
            r.m_NumDstLines *= 2;
        }
        return r;
    };
    const PxCnvRunReport h = smallest(m_HancDone);
    PxCnvRunReport v = smallest(m_VancDone);
    v.m_NumSrcLines += m_VideoDone.m_NumSrcLines;
    if (h.m_NumSrcLines < v.m_NumSrcLines)
        m_Ready = h;
    else
        m_Ready = {v.m_NumSrcLines, v.m_NumDstLines + m_VideoDone.m_NumDstLines};
}

// Running and waiting tasks are finished, not cancelled; after that the half-filled ones are
// emptied as well.
KVAPI_RESULT MxPreProcPxCnvScheduler::Abort()
{
    auto r = Collect(-1);
    ResetAllTasks();
    return r;
}

KVAPI_RESULT MxPreProcPxCnvScheduler::EndFrame()
{
    if (m_Frame == nullptr)
        return KVAPI_OK;
    if (!m_Futures.empty()) {
        if (auto r = Collect(-1); r != KVAPI_OK)
            return r;
    }
    if (m_HancActive) {
        // The parsers may close the frame only when all HANC tasks are in, since those tasks work
        // on the same parse states.
        for (size_t s = 0; s < m_HancParsers.size(); ++s)
            m_HancParsers[s]->FinishFrame(*m_HancContexts[s]);
        // The next frame gets the opposite of the phase this frame holds now, after parsing: 1
        // after 2, otherwise 2.
        if (m_Frame->m_Props.GetFrameProps().Is3gLevelB())
            m_LevelBPhase = m_Frame->m_LevelBPhase == 2 ? 1 : 2;
        FinishAudio(*m_Frame);
    } else {
        m_Frame->m_HasAudio = false;
        m_Frame->m_HasAux = m_VancActive;
    }
    return KVAPI_OK;
}

// The order of the three passes matters. The first reads status bits from the received words, the
// second removes those bits, and the third needs both the status and the final sample counts.
void MxPreProcPxCnvScheduler::FinishAudio(IMxFrame& frame)
{
    if (frame.m_pCommonData == nullptr)
        return;
    const std::vector<MxDataBufAudio*>& bufs = frame.m_pCommonData->m_AudioBufs;
    const bool sd = frame.m_Props.GetFrameProps().IsSd();

    // Channel status: 192 status bits (bit 30) from a block start (bit 3) on. The second
    // channel of a pair may take its partner's start position when it has no mark there.
    int partnerStart = -1;
    int partnerChannel = -2;
    for (MxDataBufAudio* buf : bufs) {
        KvMxAudioChannel* ch = buf != nullptr ? buf->m_pChannel : nullptr;
        if (ch == nullptr)
            continue;
        KvMxAudioChannelStatus& st = ch->m_ChanStatus;
        st.m_Valid = false;
        // Capped by the capacity, so the loop stays inside the sample buffer.
        const int n = ch->m_pSamples != nullptr ? std::min(ch->m_NumSamples, ch->m_Capacity) : 0;
        const bool second = ch->m_Index % 2 == 1 && partnerChannel == ch->m_Index - 1;
        int start = -1;
        int bits = 0;
        bool restarted = false;
        std::memset(st.m_Data, 0, sizeof st.m_Data);
        for (int i = 0; i < n && bits < 192; ++i) {
            const uint32_t w = uint32_t(ch->m_pSamples[i]);
            // If channel 0 started its block at sample 40 and channel 1 has had no mark by then,
            // 40 counts as its mark. This holds just for the odd channel directly after its
            // partner, and not for SD.
            const bool mark = (w & 0x8) != 0 || (second && !sd && i == partnerStart && start == -1);
            if (mark) {
                // A second mark before 192 bits are in means the first block was cut short, so
                // collection starts over and the position is not offered to the partner. A regular
                // block from sample 40 ends at 231, before the mark at 232 is reached.
                if (start != -1)
                    restarted = true;
                start = i;
                bits = 0;
                std::memset(st.m_Data, 0, sizeof st.m_Data);
            }
            if (start == -1)
                continue;
            // Bits fill each byte from the top: status bit 0 goes to 0x80 of byte 0, bit 9 to 0x40
            // of byte 1.
            if (w & (1u << 30))
                st.m_Data[bits / 8] |= uint8_t(0x80 >> (bits % 8));
            ++bits;
        }
        // Too few samples after the last mark leave the block incomplete and the status invalid.
        st.m_Valid = bits >= 192;
        partnerStart = restarted ? -1 : start;
        partnerChannel = ch->m_Index;
    }

    // Samples by the channel's mode.
    for (MxDataBufAudio* buf : bufs) {
        KvMxAudioChannel* ch = buf != nullptr ? buf->m_pChannel : nullptr;
        if (ch == nullptr || ch->m_pSamples == nullptr)
            continue;
        // Mode 1 leaves the received words untouched, status bits included. Mode 0 keeps PCM and
        // mode 2 keeps non-PCM; a channel without a valid status counts as PCM.
        const int mode = buf->m_ChannelCfg.m_Mode;
        if (mode == 1)
            continue;
        bool pcm = true;
        const bool nonPcm = ch->m_ChanStatus.m_Valid && ch->m_ChanStatus.IsPcm(pcm) == KVAPI_OK && !pcm;
        const bool keep = nonPcm ? mode == 2 : mode == 0;
        const int n = std::min(ch->m_NumSamples, ch->m_Capacity);
        if (!keep) {
            ch->m_NumSamples = 0;
            continue;
        }
        // Bits 4 to 27 move to the top of the word and the status bits around them fall away:
        // 0x41234568 becomes 0x12345600.
        for (int i = 0; i < n; ++i)
            ch->m_pSamples[i] = int32_t(((uint32_t(ch->m_pSamples[i]) >> 4) & 0xFFFFFF) << 8);
    }

    // Services, channel by channel.
    auto& services = frame.m_Audio.m_Services;
    const int total = int(bufs.size());
    const int subImages = std::max<int>(1, int(m_HancContexts.size()));
    // Channels are split evenly over the sub-images: 64 over 4 give 16 each, so channel 21 belongs
    // to sub-image 1 and, as 21 % 16 / 4 = 1, to its group 1.
    const int perSub = std::max(1, total / subImages);
    const int cadenceEntries = int(frame.m_Props.GetFrameProps().GetAudioCadence().size());
    std::vector<bool> taken(size_t(total), false);
    int next = 0;
    for (int c = 0; c < total; ++c) {
        MxDataBufAudio* buf = bufs[size_t(c)];
        KvMxAudioChannel* ch = buf != nullptr ? buf->m_pChannel : nullptr;
        if (ch == nullptr || taken[size_t(c)])
            continue;
        // A disabled channel uses up a number too: with channel 0 disabled, channel 1 opens
        // service 1.
        const int n = next++;
        taken[size_t(c)] = true;
        if (!buf->m_ChannelCfg.m_Enable) {
            ch->m_ServiceIndex = -1;
            continue;
        }
        if (n >= int(services.size()))
            continue;
        KvMxAudioService& svc = services[size_t(n)];
        ch->m_ServiceIndex = n;
        svc.m_ChannelIdx.assign(1, c);
        svc.m_NumSamples = ch->m_NumSamples;
        svc.m_Complete = false;
        const int sub = c / perSub;
        const int group = (c % perSub) / 4;
        const MxAncParseGroup* g = size_t(sub) < m_HancContexts.size() &&
                                           size_t(group) < m_HancContexts[size_t(sub)]->m_Groups.size()
                                       ? &m_HancContexts[size_t(sub)]->m_Groups[size_t(group)]
                                       : nullptr;
        const bool control = g != nullptr && g->m_ControlSeen != 0;
        // The group's own number is used once control data was seen and it lies within the
        // cadence, from 1 to cadenceEntries; otherwise m_CadencePos stands in.
        if (g != nullptr)
            svc.m_AudioFrameNumber = control && g->m_AudioFrameNumber >= 1 && g->m_AudioFrameNumber <= cadenceEntries
                                         ? g->m_AudioFrameNumber
                                         : g->m_CadencePos;
        // The number of channels the service should have; the branches below change it where they
        // know better than a pair.
        int size = 2;
        const KvMxAudioChannelStatus& st = ch->m_ChanStatus;
        if (st.m_Valid) {
            bool pcm = true;
            st.IsPcm(pcm);
            svc.m_NonPcm = !pcm;
            int32_t rate = 48000;
            st.GetSampleRate(rate);
            svc.m_SampleRate = rate;
            int32_t length = -1, aux = 0;
            if (pcm)
                st.GetWordLength(length, aux);
            svc.m_SampleSize = pcm ? length : -1;
            // The upper half of byte 1 selects type and size: 0, 1 and 3 give a pair of type 2, 2
            // and 7 a single channel of type 1, 4, 8 and 9 a pair of type 3, and the rest a single
            // channel of type 0.
            const int m = st.m_Data[1] >> 4;
            if (m == 0 || m == 1 || m == 3) {
                svc.m_Type = 2;
            } else if (m == 2 || m == 7) {
                svc.m_Type = 1;
                size = 1;
            } else if (m == 4 || m == 8 || m == 9) {
                svc.m_Type = 3;
            } else {
                svc.m_Type = 0;
                size = 1;
            }
        } else {
            svc.m_NonPcm = false;
            svc.m_SampleSize = sd ? 20 : 24;
            // Without a status block the group's control data decides; without that too, a pair at
            // 48000 is assumed.
            if (control) {
                svc.m_SampleRate = g->m_SampleRate;
                size = 0;
                // Counts the set bits of the group's four channels: 0x3 gives a size of 2, 0x1 a
                // single channel.
                for (int b = 0; b < 4; ++b)
                    size += (g->m_ActiveChannels >> b) & 1;
                svc.m_Type = size == 1 ? 1 : 2;
            } else {
                svc.m_SampleRate = 48000;
                svc.m_Type = 2;
            }
        }
        // Takes directly following channels and stops at the first that is missing, taken or in
        // another sub-image. With 16 per sub-image, a pair opened at channel 15 cannot take 16 and
        // stays incomplete.
        for (int d = c + 1; d < total && int(svc.m_ChannelIdx.size()) < size; ++d) {
            MxDataBufAudio* other = bufs[size_t(d)];
            if (other == nullptr || other->m_pChannel == nullptr || taken[size_t(d)] || d / perSub != sub)
                break;
            taken[size_t(d)] = true;
            other->m_pChannel->m_ServiceIndex = n;
            svc.m_ChannelIdx.push_back(d);
            // A sum over the channels, not a count per channel: two channels of 1600 samples give
            // 3200.
            svc.m_NumSamples += other->m_pChannel->m_NumSamples;
        }
        svc.m_Complete = int(svc.m_ChannelIdx.size()) == size;
    }
}

} // namespace Kvapi
