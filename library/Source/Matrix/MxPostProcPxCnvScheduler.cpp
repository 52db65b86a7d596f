/*
 * Cuts an output frame into HANC, VANC, raw and video tasks and tracks how many of its lines are
 * written. Build makes the line plan, the ANC builders and the tasks, BeginFrame ties them to a
 * frame, and AddLine then takes the coded lines one by one. Each line adds slices to the current
 * task of its groups; a full task, or one at a closing line, is submitted. Collect takes results
 * back oldest first, returns the tasks to their groups and adds their lines to the done counts,
 * from which ComputeReady derives the ready lines. Queues and counters have no lock, so calls on
 * one scheduler must not overlap; workers only run tasks.
 */
#include <algorithm>
#include <cstring>

#include "KvMxFrame.h"
#include "KvMxVideoProps.h"
#include "Matrix/MxAncBuildState.h"
#include "Matrix/MxAncBuilder.h"
#include "Matrix/MxChannelMemless.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrame.h"
#include "Matrix/MxPostProcPxCnv.h"
#include "Matrix/MxRowConfig.h"
#include "Matrix/MxThreadPool.h"
#include "Matrix/PixelConversions/PxCnvScriptGen.h"
#include "VidStd/MxCodedFramePropsSdi.h"
#include "VidStd/MxVidStdPropsSdi.h"

namespace Kvapi {

namespace {

// Bounds how many tasks of one group can be filling, waiting or running together; when all are
// taken, TakeFree has to collect before another line fits.
constexpr int kMxPostTasksPerGroup = 8;
// Request bit for the source side, set by BuildVideoTasks when a plane of the template picture has
// no positive pitch.
constexpr uint64_t kMxPostUserOptNoPitch = uint64_t(1) << 23;
// Request bit for the destination side, set for the SMPTE 425B 4K link, the same link standard
// that turns on the field remap in the line plan.
constexpr uint64_t kMxPostSdiOpt425B = uint64_t(1) << 4;

// A script for the pair; the first refusal of the generator is kept in result.
std::unique_ptr<PixelConversions::PxCnvScript> MxPostMakeScript(const KvMxFramePieceProps& src,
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
    const KVAPI_RESULT r = gen.Generate(request, *script);
    // An earlier error stays in place, so one result can be passed through a whole loop of scripts
    // and still name the first failure.
    if (result == KVAPI_OK)
        result = r;
    // The script is returned after a refusal too; callers have to look at result before any task
    // runs it.
    return script;
}

// Lines a filled task holds: one line entry per real line of its used slices.
int MxPostLinesHeld(MxPostProcPxCnvTask& task)
{
    int lines = 0;
    // Counted before the task is reset, so that a failed run reports the lines it was given. Null
    // entries are places of a slice that no line took.
    for (int i = 0; i < task.GetUsedSlices() && i < task.GetNumSlices(); ++i)
        for (const MxLinePlanEntry* e : task.Slice(i).m_Lines)
            lines += e != nullptr ? 1 : 0;
    return lines;
}

} // namespace

// Precondition: none of the tasks is queued or running, as they are destroyed here. The queues
// hold plain pointers into m_Tasks and are emptied first.
void MxPostPxCnvTaskGroup::Clear()
{
    m_Free.clear();
    m_Waiting.clear();
    m_Tasks.clear();
    m_InFlight = 0;
    m_Current = nullptr;
    m_Sequence = 0;
}

// m_Tasks owns the task and m_Free only points to it, so the pointer is taken before the move
// empties the argument.
void MxPostPxCnvTaskGroup::Add(std::unique_ptr<MxPostProcPxCnvTask> task)
{
    m_Free.push_back(task.get());
    m_Tasks.push_back(std::move(task));
}

MxPostProcPxCnvScheduler::MxPostProcPxCnvScheduler() = default;

MxPostProcPxCnvScheduler::~MxPostProcPxCnvScheduler()
{
    // Workers may still hold tasks; they finish before the tasks go.
    Collect(-1);
}

// Groups without tasks are visited as well, such as the raw group of a row that is not raw, so f
// has to cope with an empty m_Tasks.
template <class F>
void MxPostProcPxCnvScheduler::ForEachGroup(F&& f)
{
    for (MxPostPxCnvTaskGroup& g : m_HancGroups)
        f(g);
    f(m_RawGroup);
    for (MxPostPxCnvTaskGroup& g : m_VancGroups)
        f(g);
    f(m_VideoGroup);
}

// Describes each coded line once, so that AddLine only looks up what a line carries and where
// tasks must close. It also sets m_FieldRemap, which BuildVideoTasks reads, so it has to run
// first.
KVAPI_RESULT MxPostProcPxCnvScheduler::BuildLinePlan(const MxVidStdPropsSdi& props, const MxRowConfig& config)
{
    const MxCodedFramePropsSdi coded(props);
    const MxFramePropsSdi& link = props.GetFrameProps();
    const int a = coded.IsValid() ? coded.CountLines() : 0;
    const int linkLines = link.IsValid() ? link.CountLines() : 0;
    if (a <= 0 || linkLines <= 0)
        return KVAPI_E_INVALID_VIDSTD;
    const int b = std::max(1, a / linkLines);
    const bool raw = config.m_Raw.m_Enable;
    // Raw lines bring their own active area, so raw output rules out the separate HANC, VANC and
    // video pieces.
    const bool video = config.m_Video.m_Enable && !raw;
    const bool aux = config.m_Aux.m_Enable;
    const bool is4k = props.Is4k();
    const int code = props.GetVidStd().m_VidStd;
    const auto& rawVbiLines = config.m_Aux.m_RawVbi.m_Lines;
    const bool rawVbiOn = aux && config.m_Aux.m_Type == 0 && config.m_Aux.m_RawVbi.m_Mode == 0;

    m_LinePlan.assign(size_t(a), MxLinePlanEntry{});
    int vbiCount = 0, videoCount = 0, videoField[2] = {0, 0};
    for (int j = 0; j < a; ++j) {
        MxLinePlanEntry& e = m_LinePlan[size_t(j)];
        const int n = j + 1;
        const int field = coded.GetFieldOfLine(n);
        e.m_Line = j / b + 1;
        e.m_LineIndex = j / b;
        e.m_PairSecond = is4k && n % b == 0;
        e.m_InField2 = field == 2 ? 1 : 0;
        // The pair flags start equal to the line's own flags; for 4K the next pass of the loop may
        // add those of the following line.
        e.m_FieldEnd = e.m_FieldEndPair = n == coded.GetLastLine(field);
        e.m_FrameEnd = e.m_FrameEndPair = n == a;
        e.m_Raw = raw;
        e.m_Hanc = !raw;
        if (coded.IsVbiLine(n) && !raw) {
            e.m_Vbi = true;
            // Counts link lines, not coded ones: with b = 2 the first four blanking lines get 0,
            // 0, 1, 1. The video indexes below count every coded line.
            e.m_VbiIndex = vbiCount / b;
            e.m_VbiRunEnd = e.m_VbiRunEndPair = !coded.IsVbiLine(n + 1);
            ++vbiCount;
        }
        if (coded.IsVideoLine(n) && !raw) {
            e.m_Video = true;
            e.m_VideoIndex = videoCount++;
            e.m_VideoFieldIndex = videoField[e.m_InField2]++;
            e.m_VideoFieldEnd = e.m_VideoFieldEndPair = n == coded.GetLastVideoLine(field);
        }
        // The configured list is compared with the link line number, so with b = 2 both coded
        // lines of a listed link line are marked.
        if (rawVbiOn)
            e.m_RawVbi = std::find(rawVbiLines.begin(), rawVbiLines.end(), e.m_Line) != rawVbiLines.end();
        const bool firstActive = n == coded.GetFirstVideoLine(1) || n == coded.GetFirstVideoLine(2);
        const bool afterFirst = n - 1 == coded.GetFirstVideoLine(1) || n - 1 == coded.GetFirstVideoLine(2);
        e.m_Wss = aux && video && config.m_Aux.m_Wss.m_Mode == 0 && code == KVAPI_VIDSTD_625I50 && firstActive;
        e.m_Line21 =
            aux && video && config.m_Aux.m_Line21.m_Mode == 0 && code == KVAPI_VIDSTD_525I59_94 && afterFirst;
        if (is4k) {
            // Coded lines alternate between two pairs of sub-images, so each sub-image sees every
            // second line only.
            e.m_SubImages = j % 2 == 0 ? std::vector<int32_t>{0, 1} : std::vector<int32_t>{2, 3};
            // The last line of a run reaches just two of the four sub-images. Passing its end
            // flags back one line closes the tasks of the other two: of 2250 lines, both 2249 and
            // 2250 get m_FrameEndPair.
            if (j > 0) {
                MxLinePlanEntry& prev = m_LinePlan[size_t(j - 1)];
                prev.m_FrameEndPair |= e.m_FrameEndPair;
                prev.m_FieldEndPair |= e.m_FieldEndPair;
                prev.m_VbiRunEndPair |= e.m_VbiRunEndPair;
                prev.m_VideoFieldEndPair |= e.m_VideoFieldEndPair;
            }
        } else {
            e.m_SubImages = {0};
        }
    }
    // From here the video indexes of a 425B 4K frame are reordered: even lines take the first
    // half, odd lines the second. With 2160 video lines, indexes 0, 1, 2, 3 become 0, 1080, 1,
    // 1081.
    m_FieldRemap = video && is4k && props.GetLinkStd() == KVAPI_VIDLNK_4K_SMPTE425B;
    if (m_FieldRemap) {
        const int c = videoCount;
        for (MxLinePlanEntry& e : m_LinePlan) {
            if (!e.m_Video)
                continue;
            const int t = e.m_VideoIndex, f = e.m_VideoFieldIndex / 2;
            e.m_VideoIndex = t % 2 == 1 ? t / 2 + c / 2 : t / 2;
            e.m_VideoFieldIndex = t % 2 == 1 ? f + c / 2 : f;
        }
    }
    return KVAPI_OK;
}

// Makes one group per sub-image. The number of groups follows from the builders, so Build fills
// those first.
KVAPI_RESULT MxPostProcPxCnvScheduler::BuildAncTasks(const MxVidStdPropsSdi& props, const MxRowConfig& config,
                                                     bool vanc)
{
    KVAPI_RESULT result = KVAPI_OK;
    const MxFramePropsSdi& f = props.GetFrameProps();
    auto& groups = vanc ? m_VancGroups : m_HancGroups;
    auto& builders = vanc ? m_VancBuilders : m_HancBuilders;
    auto& contexts = vanc ? m_VancContexts : m_HancContexts;
    groups.clear();
    groups.resize(builders.size());
    // Two symbols, chroma and luma, make one sample of width: 3840 active symbols give a width of
    // 1920.
    const int width = vanc ? f.GetNumSymsVideo() / 2 : f.GetNumSymsHanc(true) / 2;
    const int lines = vanc ? f.GetNumVbiLines(3) : f.GetNumLines();
    const int type = vanc ? KvMxFramePieceProps::PIECE_VANC : KvMxFramePieceProps::PIECE_HANC;
    const KvMxFramePieceProps src(type, f.IsSd() ? UYVY422_16B : YUV422P2_16B, width, lines, 1);
    const KvMxFramePieceProps dst(type, UYVY422_10B, width, lines, 1);
    for (size_t s = 0; s < builders.size(); ++s) {
        // All tasks of a group share one builder and one context, which is why AddAncLine lets
        // only one of them run at a time.
        for (int t = 0; t < kMxPostTasksPerGroup; ++t) {
            auto task = std::make_unique<MxPostProcPxCnvTaskAnc>(vanc, MxPostMakeScript(src, dst, 0, 0, result), int(s),
                                                                 builders[s].get(), contexts[s].get());
            // The initialisation runs for every task, but only the first error is kept, here and
            // in the loops of the other builds.
            if (auto r = task->InitSlices(&props, &config, PxCnvStageTask::kMaxLinesPerFrameTask, false);
                result == KVAPI_OK)
                result = r;
            groups[s].Add(std::move(task));
        }
    }
    return result;
}

KVAPI_RESULT MxPostProcPxCnvScheduler::BuildVideoTasks(const MxVidStdPropsSdi& props, const MxRowConfig& config,
                                                       IMxFrame* templateFrame)
{
    m_VideoGroup.Clear();
    // The group stays empty without video; AddVideoLine then writes blanking into the active area
    // itself.
    if (!config.m_Video.m_Enable || config.m_Raw.m_Enable)
        return KVAPI_OK;
    KVAPI_RESULT result = KVAPI_OK;
    const KvMxVideoProps src = props.GetVideoProps(config.m_Video.m_PixelFormat);
    const KvMxVideoProps dst = props.GetVideoProps(UYVY422_10B);
    uint64_t userOpt = 0;
    // The template frame is optional and serves only to look at the plane pitches; without one no
    // user option is requested.
    if (templateFrame != nullptr && templateFrame->m_pEncData != nullptr && templateFrame->m_pEncData->m_pVideo[0] != nullptr) {
        const KvMxVideoBuf* pic = templateFrame->m_pEncData->m_pVideo[0]->m_pDesc;
        if (pic != nullptr)
            for (int p = 0; p < pic->m_NumPlanes && p < 3; ++p)
                if (pic->m_Planes[p].m_Pitch <= 0)
                    userOpt = kMxPostUserOptNoPitch;
    }
    const uint64_t sdiOpt = props.GetLinkStd() == KVAPI_VIDLNK_4K_SMPTE425B ? kMxPostSdiOpt425B : 0;
    for (int t = 0; t < kMxPostTasksPerGroup; ++t) {
        auto script = MxPostMakeScript(src, dst, userOpt, sdiOpt, result);
        std::unique_ptr<MxPostProcPxCnvTaskVideo> task;
        if (config.m_Video.m_ZeroCopy)
            task = std::make_unique<MxPostProcPxCnvTaskVideoZeroCopy>(std::move(script));
        else
            task = std::make_unique<MxPostProcPxCnvTaskVideo>(std::move(script));
        // The remap flag comes from BuildLinePlan, so slices and line indexes agree on the order
        // of the picture lines.
        if (auto r = task->InitSlices(&props, &config, PxCnvStageTask::kMaxLinesPerFrameTask, m_FieldRemap);
            result == KVAPI_OK)
            result = r;
        m_VideoGroup.Add(std::move(task));
    }
    return result;
}

KVAPI_RESULT MxPostProcPxCnvScheduler::Build(MxThreadPool* pool, const MxVidStdPropsSdi& props,
                                             const MxRowConfig& config, IMxFrame* templateFrame)
{
    // Running tasks use the builders, contexts and plan entries that are replaced below, so they
    // must all be in before anything changes.
    Collect(-1);
    if (auto r = BuildLinePlan(props, config); r != KVAPI_OK)
        return r;
    m_HancBuilders.clear();
    m_HancContexts.clear();
    m_VancBuilders.clear();
    m_VancContexts.clear();
    const int subImages = props.GetNumSubImages();
    for (int s = 0; s < subImages; ++s) {
        // HANC and VANC get a builder and context each, so a HANC and a VANC task of the same
        // sub-image can run side by side.
        for (bool vanc : {false, true}) {
            auto builder = MxAncBuilder::Create(props.GetFrameProps());
            auto context = std::make_unique<MxAncBuildState>();
            if (!builder)
                return KVAPI_E_OUT_OF_MEM;
            if (auto r = MxAncBuilder::Configure(*context, props, &config, s, false); r != KVAPI_OK)
                return r;
            (vanc ? m_VancBuilders : m_HancBuilders).push_back(std::move(builder));
            (vanc ? m_VancContexts : m_HancContexts).push_back(std::move(context));
        }
    }
    const bool raw = config.m_Raw.m_Enable;
    m_HancGroups.clear();
    m_VancGroups.clear();
    m_RawGroup.Clear();
    KVAPI_RESULT r = raw ? KVAPI_OK : BuildAncTasks(props, config, false);
    if (raw) {
        for (int t = 0; t < kMxPostTasksPerGroup; ++t) {
            auto task = std::make_unique<MxPostProcPxCnvTaskRaw>();
            if (auto ri = task->Init(props, config, PxCnvStageTask::kMaxLinesPerFrameTask); r == KVAPI_OK)
                r = ri;
            m_RawGroup.Add(std::move(task));
        }
    }
    if (r == KVAPI_OK && !raw)
        r = BuildAncTasks(props, config, true);
    if (r == KVAPI_OK)
        r = BuildVideoTasks(props, config, templateFrame);
    if (r != KVAPI_OK)
        return r;
    // Blanking repeats every four symbols (five bytes): whole groups are copied from here.
    const int videoSyms = std::max(0, props.GetFrameProps().GetNumSymsVideo());
    // Ten bits a symbol: 3840 symbols take 4800 bytes, and eight spare bytes follow.
    m_BlankVideo.assign(size_t(videoSyms) * 10 / 8 + 8, 0);
    MxPostProcBlank10(m_BlankVideo.data(), 0, videoSyms);
    m_Pool = pool;
    // AddLine does nothing until BeginFrame supplies a frame.
    m_Frame = nullptr;
    m_LinesAdded = m_Ready = m_VideoDone = 0;
    m_HancDone.assign(size_t(subImages), 0);
    m_VancDone.assign(size_t(subImages), 0);
    return KVAPI_OK;
}

// Puts every task back into its free list, wherever it was. No future may be outstanding, or a
// worker could still be using a task that is reset here.
void MxPostProcPxCnvScheduler::ResetAllTasks()
{
    ForEachGroup([](MxPostPxCnvTaskGroup& g) {
        for (auto& t : g.m_Tasks)
            t->Reset();
        g.m_Current = nullptr;
        g.m_InFlight = 0;
        g.m_Waiting.clear();
        g.m_Free.clear();
        for (auto& t : g.m_Tasks)
            g.m_Free.push_back(t.get());
    });
}

KVAPI_RESULT MxPostProcPxCnvScheduler::BeginFrame(IMxFrame* frame)
{
    // Comes before m_Frame changes, because Collect marks a failed run on m_Frame and that must
    // still be the frame the task belonged to.
    if (!m_Futures.empty()) {
        if (auto r = Collect(-1); r != KVAPI_OK)
            return r;
    }
    if (frame == nullptr)
        return KVAPI_E_INVALID_FRAME;
    m_Frame = frame;
    m_LinesAdded = m_Ready = m_VideoDone = 0;
    std::fill(m_HancDone.begin(), m_HancDone.end(), 0);
    std::fill(m_VancDone.begin(), m_VancDone.end(), 0);
    m_FailedTasks = 0;
    // A half-filled task of an abandoned frame points into lines of the ring that are
    // no longer this frame's: every task starts over.
    ResetAllTasks();
    ForEachGroup([frame](MxPostPxCnvTaskGroup& g) {
        for (auto& t : g.m_Tasks)
            t->SetFrame(frame);
    });
    // Without HANC groups, as in raw output, there is no ANC state to prepare.
    if (m_HancGroups.empty())
        return KVAPI_OK;
    MxEncData* enc = frame->m_pEncData;
    if (enc == nullptr)
        return KVAPI_E_INTERNAL;
    for (size_t s = 0; s < m_HancContexts.size(); ++s) {
        // The table of contents is sorted before the contexts start on the frame. Sub-images
        // beyond the fourth have no table or ANC buffer in the frame.
        if (frame->m_pCommonData != nullptr && s < 4)
            frame->m_pCommonData->m_AncToc[s].Sort();
        auto* hanc = dynamic_cast<MxDataBufAnc*>(s < 4 ? enc->m_pAnc[s] : nullptr);
        if (auto r = m_HancContexts[s]->BeginFrameMemless(*frame, hanc); r != KVAPI_OK)
            return r;
        // Only a real failure ends the start of the frame here; other results that differ from
        // KVAPI_OK pass.
        if (auto r = m_HancBuilders[s]->PrepareAudio(*m_HancContexts[s]); KvapiFailed(r))
            return r;
    }
    for (size_t s = 0; s < m_VancContexts.size(); ++s) {
        auto* vanc = dynamic_cast<MxDataBufAnc*>(s < 4 ? enc->m_pAnc2[s] : nullptr);
        if (auto r = m_VancContexts[s]->BeginFrameMemless(*frame, vanc); r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

// codedLine counts from 1. A call without a frame or line buffer, or with a number outside the
// plan, changes nothing and returns the current counts.
PxCnvRunReport MxPostProcPxCnvScheduler::AddLine(int codedLine, const MxSdiLineBuf* line)
{
    if (m_Frame == nullptr || line == nullptr || codedLine < 1 || codedLine > int(m_LinePlan.size()))
        return {m_LinesAdded, m_Ready};
    const MxLinePlanEntry& e = m_LinePlan[size_t(codedLine - 1)];
    ++m_LinesAdded;
    if (line->m_LineHdr != nullptr) {
        // The line header carries the blanking flag of the line.
        const uint32_t vbi = e.m_Vbi ? 1 : 0;
        std::memcpy(line->m_LineHdr, &vbi, sizeof vbi);
    }
    if (e.m_Raw) {
        AddRawLine(e, *line);
    } else {
        if (e.m_Hanc)
            AddAncLine(e, *line, false);
        // Exactly one branch accounts for the active area of a line: video, VANC, or neither.
        // ComputeReady depends on this when it adds the VANC and video counts.
        if (e.m_Video) {
            AddVideoLine(e, *line);
        } else if (e.m_Vbi) {
            AddAncLine(e, *line, true);
        } else {
            // Neither blanking nor picture: nothing goes into the line's active area.
            for (int32_t s : e.m_SubImages)
                if (size_t(s) < m_VancDone.size())
                    m_VancDone[size_t(s)] += 1;
        }
    }
    // At a field or frame end the call blocks until every submitted task is in; on other lines it
    // only recomputes the count and does not wait.
    if (e.m_FrameEnd || e.m_FieldEnd)
        Collect(-1);
    else
        ComputeReady();
    return {m_LinesAdded, m_Ready};
}

// The task returned stays at the front of m_Free while it is filled. Collect appends only at the
// back, so the caller can pop the front once the task is closed.
MxPostProcPxCnvTask* MxPostProcPxCnvScheduler::TakeFree(MxPostPxCnvTaskGroup& g, int kind)
{
    if (g.m_Current != nullptr)
        return g.m_Current;
    // A group of one-at-a-time tasks hands its oldest waiting task on before waiting.
    if (g.m_Free.empty() && g.m_InFlight == 0 && !g.m_Waiting.empty()) {
        MxPostProcPxCnvTask* next = g.m_Waiting.front();
        g.m_Waiting.pop_front();
        Submit(next);
        g.m_InFlight = 1;
    }
    // Collect stops at the first task of the kind, which may belong to another sub-image's group,
    // so this repeats until this group has a task or no futures are left.
    while (g.m_Free.empty() && !m_Futures.empty())
        Collect(kind);
    if (g.m_Free.empty())
        return nullptr;
    g.m_Current = g.m_Free.front();
    return g.m_Current;
}

void MxPostProcPxCnvScheduler::AddAncLine(const MxLinePlanEntry& e, const MxSdiLineBuf& buf, bool vanc)
{
    auto& groups = vanc ? m_VancGroups : m_HancGroups;
    auto& done = vanc ? m_VancDone : m_HancDone;
    const int kind = vanc ? MxPostProcPxCnvTask::kVanc : MxPostProcPxCnvTask::kHanc;
    for (size_t k = 0; k < e.m_SubImages.size(); ++k) {
        const size_t s = size_t(e.m_SubImages[k]);
        if (s >= groups.size() || s >= done.size())
            continue;
        // The first sub-image in the entry uses the first buffer of the line and the second the
        // other: for {2, 3}, sub-image 2 writes to m_Hanc0 and 3 to m_Hanc1.
        const bool second = k == 1;
        uint8_t* p = vanc ? (second ? buf.m_Vanc1 : buf.m_Vanc0) : (second ? buf.m_Hanc1 : buf.m_Hanc0);
        if (p == nullptr) {
            // The line has no such area: nothing to write for this piece.
            done[s] += 1;
            continue;
        }
        MxPostPxCnvTaskGroup& g = groups[s];
        MxPostProcPxCnvTask* t = TakeFree(g, kind);
        // No task can be had: the line counts as done so that the ready count does not stall on
        // this piece.
        if (t == nullptr) {
            done[s] += 1;
            continue;
        }
        PxCnvSlice& slice = t->CurrentSlice();
        slice.m_Symbols = vanc ? (second ? buf.m_VancSyms1 : buf.m_VancSyms0) : (second ? buf.m_HancSyms1 : buf.m_HancSyms0);
        slice.m_Buffers.m_Dst[0].m_NumLines = 1;
        slice.m_Buffers.m_Dst[0].m_Lines[0] = p;
        // The slice keeps a pointer into m_LinePlan, so the plan must stay unchanged while tasks
        // are filled or running.
        if (!slice.m_Lines.empty())
            slice.m_Lines[0] = &e;
        t->CommitSlice();
        // The pair flags are used because this sub-image may have no later line in the run; with
        // the plain flags its last, partly filled task would never be submitted.
        const bool close = vanc ? (e.m_VbiRunEndPair || e.m_FrameEndPair) : (e.m_FieldEndPair || e.m_FrameEndPair);
        if (close || t->IsFull()) {
            t->SetSequence(g.m_Sequence++);
            // Tasks of one sub-image run strictly in turn because they share the builder's state.
            // Collect starts the waiting one when its predecessor is in.
            if (g.m_InFlight != 0) {
                g.m_Waiting.push_back(t);
            } else {
                Submit(t);
                g.m_InFlight = 1;
            }
            g.m_Free.pop_front();
            g.m_Current = nullptr;
        }
    }
}

// Raw tasks share no builder, so they are submitted at once and several may run together. One
// slice covers both areas of the line, hence the sum of the symbols.
void MxPostProcPxCnvScheduler::AddRawLine(const MxLinePlanEntry& e, const MxSdiLineBuf& buf)
{
    MxPostPxCnvTaskGroup& g = m_RawGroup;
    MxPostProcPxCnvTask* t = TakeFree(g, MxPostProcPxCnvTask::kRaw);
    if (t == nullptr) {
        m_VancDone[0] += 1;
        m_HancDone[0] = m_VancDone[0];
        return;
    }
    PxCnvSlice& slice = t->CurrentSlice();
    slice.m_Symbols = buf.m_HancSyms0 + buf.m_VancSyms0;
    slice.m_Buffers.m_Dst[0].m_Lines[0] = buf.m_Hanc0;
    slice.m_Buffers.m_Dst[1].m_Lines[0] = buf.m_Vanc0;
    slice.m_Lines[0] = &e;
    t->CommitSlice();
    if (!(e.m_FieldEnd || e.m_FrameEnd || t->IsFull()))
        return;
    t->SetSequence(g.m_Sequence++);
    Submit(t);
    g.m_Free.pop_front();
    g.m_InFlight++;
    g.m_Current = nullptr;
}

void MxPostProcPxCnvScheduler::AddVideoLine(const MxLinePlanEntry& e, const MxSdiLineBuf& buf)
{
    MxPostPxCnvTaskGroup& g = m_VideoGroup;
    MxPostProcPxCnvTask* t = g.m_Tasks.empty() ? nullptr : TakeFree(g, MxPostProcPxCnvTask::kVideo);
    if (t == nullptr) {
        // A row without pictures sends black: whole blanking groups copied, the rest filled.
        if (buf.m_Video != nullptr) {
            // Four symbols fill five bytes: 3840 symbols make 960 groups, or 4800 bytes. The
            // prepared buffer caps the copy, and symbols beyond the whole groups are written one
            // by one.
            const int groups = std::min(buf.m_VideoSyms, int(m_BlankVideo.size() * 8 / 10)) / 4;
            std::memcpy(buf.m_Video, m_BlankVideo.data(), size_t(groups) * 5);
            if (groups * 4 < buf.m_VideoSyms)
                MxPostProcBlank10(buf.m_Video, groups * 4, buf.m_VideoSyms - groups * 4);
        }
        m_VideoDone += 1;
        return;
    }
    // The cast holds because BuildVideoTasks puts only video tasks, plain or zero copy, into this
    // group.
    auto& v = static_cast<MxPostProcPxCnvTaskVideo&>(*t);
    v.AddLine(e, buf.m_Video, buf.m_VideoSyms);
    if (!(e.m_VideoFieldEnd || e.m_FrameEnd || v.IsFull()))
        return;
    v.SetSequence(g.m_Sequence++);
    Submit(&v);
    g.m_Free.pop_front();
    g.m_InFlight++;
    g.m_Current = nullptr;
}

void MxPostProcPxCnvScheduler::Submit(MxPostProcPxCnvTask* task)
{
    // Without a pool the task has finished when this returns. Result or exception still goes
    // through a future, so Collect treats both ways alike.
    if (m_Pool == nullptr) {
        std::promise<PxCnvScriptTask::Result> done;
        try {
            done.set_value(task->Run());
        } catch (...) {
            done.set_exception(std::current_exception());
        }
        m_Futures.push_back(done.get_future());
    } else {
        try {
            m_Futures.push_back(m_Pool->Enqueue(&PxCnvScriptTask::Run, static_cast<PxCnvScriptTask*>(task)));
        } catch (...) {
            // A pool that no longer takes work fails the task as a failed run does.
            std::promise<PxCnvScriptTask::Result> failed;
            failed.set_exception(std::current_exception());
            m_Futures.push_back(failed.get_future());
        }
    }
    // Each future has its task at the same position in m_Submitted; Collect pops both together, so
    // neither may be changed alone.
    m_Submitted.push_back(task);
}

MxPostPxCnvTaskGroup& MxPostProcPxCnvScheduler::GroupOf(const MxPostProcPxCnvTask& task)
{
    const size_t s = size_t(task.GetSubImage());
    switch (task.GetKind()) {
    case MxPostProcPxCnvTask::kHanc:
        return m_HancGroups[s];
    case MxPostProcPxCnvTask::kVanc:
        return m_VancGroups[s];
    case MxPostProcPxCnvTask::kRaw:
        return m_RawGroup;
    default:
        return m_VideoGroup;
    }
}

// Takes futures in the order of submission, so tasks of other kinds ahead of the wanted one are
// collected too. The task kinds start at 0, so -1 matches none and empties the queue. The result
// is KVAPI_OK even after failed runs; those show in m_FailedTasks and the frame's status.
KVAPI_RESULT MxPostProcPxCnvScheduler::Collect(int stopKind)
{
    while (!m_Futures.empty()) {
        Future f = std::move(m_Futures.front());
        m_Futures.pop_front();
        MxPostProcPxCnvTask* task = m_Submitted.front();
        m_Submitted.pop_front();
        int lines = 0;
        try {
            lines = f.get().first.m_NumDstLines;
        } catch (...) {
            // A failed run must not end the stage: its lines still count, so that the
            // frame keeps its length in the ring, and the frame reports the failure.
            lines = MxPostLinesHeld(*task);
            ++m_FailedTasks;
            if (m_Frame != nullptr)
                m_Frame->m_Status = KV_FRMSTATUS_ERROR_INTERNAL;
        }
        task->Reset();
        MxPostPxCnvTaskGroup& g = GroupOf(*task);
        g.m_Free.push_back(task);
        // The waiting task takes over the finished one's place, so m_InFlight stays as it is. Its
        // future joins the back of the queue, and a full collect therefore works off the waiting
        // tasks as well.
        if (!g.m_Waiting.empty()) {
            MxPostProcPxCnvTask* next = g.m_Waiting.front();
            g.m_Waiting.pop_front();
            Submit(next);
        } else if (g.m_InFlight > 0) {
            g.m_InFlight--;
        }
        const size_t s = size_t(task->GetSubImage());
        switch (task->GetKind()) {
        case MxPostProcPxCnvTask::kHanc:
            m_HancDone[s] += lines;
            break;
        case MxPostProcPxCnvTask::kVanc:
            m_VancDone[s] += lines;
            break;
        // A raw task writes the HANC and the active area together, so both counts of sub-image 0
        // move in step.
        case MxPostProcPxCnvTask::kRaw:
            m_VancDone[0] += lines;
            m_HancDone[0] = m_VancDone[0];
            break;
        default:
            m_VideoDone += lines;
            break;
        }
        if (task->GetKind() == stopKind)
            break;
    }
    ComputeReady();
    return KVAPI_OK;
}

// A line needs its HANC and its active area, so the smaller count decides: 40 HANC lines against
// 20 VANC plus 16 video lines give 36 ready.
void MxPostProcPxCnvScheduler::ComputeReady()
{
    if (m_HancDone.empty() || m_VancDone.empty())
        return;
    auto smallest = [](const std::vector<int32_t>& done) {
        const int32_t m = *std::min_element(done.begin(), done.end());
        // With four sub-images each one gets every second line, so the slowest count is doubled.
        // After 11 lines the counts are 6, 6, 5, 5, which gives 10.
        return done.size() == 4 ? 2 * m : m;
    };
    m_Ready = std::min(smallest(m_HancDone), smallest(m_VancDone) + m_VideoDone);
}

// Waits for the running tasks first, since the reset must not touch a task in use. Half-filled
// tasks are dropped without being run; the frame and the line counts stay until the next
// BeginFrame or Build.
KVAPI_RESULT MxPostProcPxCnvScheduler::Abort()
{
    const KVAPI_RESULT r = Collect(-1);
    ResetAllTasks();
    return r;
}

} // namespace Kvapi
