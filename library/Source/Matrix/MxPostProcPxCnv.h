// The output stage's conversions of frame pieces into SDI lines of the transmit ring: HANC
// and VANC lines built by the sub-image's ANC builder and packed to 10-bit symbols, raw
// lines copied from the raw-SDI buffer, active video from the pictures (or, zero copy, left
// where the user wrote it).
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <vector>

#include "KvMxFrame.h"
#include "KvapiResult.h"
#include "Matrix/MxLinePlan.h"
#include "Matrix/PixelConversions/PxCnvRawSegment.h"
#include "Matrix/PxCnvScriptTask.h"

namespace Kvapi {

class MxAncBuilder;
class MxAncBuildState;
class MxThreadPool;
struct MxAncLineInfo;
struct MxSdiLineBuf;
class KvMxRowConfig;

/// count symbols of 10-bit blanking (chroma, luma) into a packed line from symbol first on.
void MxPostProcBlank10(uint8_t* line, int first, int count);

class MxPostProcPxCnvTask : public PxCnvStageTask
{
public:
    enum Kind : int32_t { kHanc = 0, kRaw = 1, kVanc = 2, kVideo = 3 };

    MxPostProcPxCnvTask(int kind, std::unique_ptr<PixelConversions::PxCnvScript> script)
        : PxCnvStageTask(kind, std::move(script), false)
    {
    }
    /// The ANC tasks' sub-image; 0 for the others.
    virtual int GetSubImage() const { return 0; }
};

/// HANC (vanc false) or VANC (vanc true) lines of one sub-image, one line a slice: the
/// builder writes the line's 16-bit words, the script packs them into the ring's line.
class MxPostProcPxCnvTaskAnc : public MxPostProcPxCnvTask
{
public:
    MxPostProcPxCnvTaskAnc(bool vanc, std::unique_ptr<PixelConversions::PxCnvScript> script, int subImage,
                           MxAncBuilder* builder, MxAncBuildState* context)
        : MxPostProcPxCnvTask(vanc ? kVanc : kHanc, std::move(script))
        , m_SubImage(subImage)
        , m_Builder(builder)
        , m_Context(context)
    {
    }
    int GetSubImage() const override { return m_SubImage; }
    void PrepareSlice(PxCnvSlice* slice) override;
    PxCnvRunReport RunSlice(PxCnvSlice* slice) override;
    /// The frame's raw VBI record of the line when it holds data; null otherwise.
    MxAncLineInfo* UseRawVbi(const MxLinePlanEntry& entry) const;
    /// Symbols the builder produced for the last prepared slice.
    int GetProduced() const { return m_Produced; }

private:
    const int32_t m_SubImage;
    MxAncBuilder* const m_Builder;     // the scheduler's
    MxAncBuildState* const m_Context;  // the scheduler's
    bool m_ShortLine = false;
    int32_t m_Produced = 0;
};

/// Whole lines from the frame's raw-SDI buffer into the line's HANC and active areas; no
/// script.
class MxPostProcPxCnvTaskRaw : public MxPostProcPxCnvTask
{
public:
    MxPostProcPxCnvTaskRaw() : MxPostProcPxCnvTask(kRaw, nullptr) {}
    /// In place of InitSlices: maxLines slices of one line each.
    KVAPI_RESULT Init(const MxVidStdPropsSdi& props, const KvMxRowConfig& config, int maxLines);
    Result Run() override;
    /// 8-bit lines cannot carry 0x3FF: the first TRS words of EAV and SAV get it back.
    static void FixTrs(uint8_t* hanc, int hancSymbols, bool sd);
    int GetBitsPerSymbol() const { return m_BitsPerSymbol; }

private:
    PixelConversions::PxCnvRawSegmentFn m_Copy = nullptr;
    int32_t m_BitsPerSymbol = 10;
    bool m_Sd = false;
};

class MxPostProcPxCnvTaskVideo : public MxPostProcPxCnvTask
{
public:
    explicit MxPostProcPxCnvTaskVideo(std::unique_ptr<PixelConversions::PxCnvScript> script)
        : MxPostProcPxCnvTask(kVideo, std::move(script))
    {
    }
    KVAPI_RESULT InitDestination(const MxVidStdPropsSdi* vidStd, const MxRowConfig* config) override;
    void PrepareSlice(PxCnvSlice* slice) override;
    void FinishSlice(PxCnvSlice* slice) override;
    /// A slice without any picture line sends its lines black.
    PxCnvRunReport RunSlice(PxCnvSlice* slice) override;
    /// Whether the used slices grew.
    virtual bool AddLine(const MxLinePlanEntry& entry, uint8_t* data, int symbols);

    bool InsertRawVbi(const MxLinePlanEntry& entry, uint8_t* line, int symbols);
    bool InsertWss(const MxLinePlanEntry& entry, uint8_t* line, int symbols);
    bool InsertLine21(const MxLinePlanEntry& entry, uint8_t* line, int symbols);

protected:
    std::vector<std::vector<MxVideoLineSegment>> m_SourceLines;
    bool m_NoSource = false;
};

/// Frames of the cache's reserve pool convert as the video task does; the user wrote every
/// other frame's active video straight into the ring, so nothing is converted for them.
class MxPostProcPxCnvTaskVideoZeroCopy : public MxPostProcPxCnvTaskVideo
{
public:
    using MxPostProcPxCnvTaskVideo::MxPostProcPxCnvTaskVideo;
    PxCnvRunReport RunSlice(PxCnvSlice* slice) override;
    void PrepareSlice(PxCnvSlice* slice) override;
    void FinishSlice(PxCnvSlice* slice) override;
    bool AddLine(const MxLinePlanEntry& entry, uint8_t* data, int symbols) override;

private:
    bool Converts() const;
};

/// The tasks of one piece kind (and sub-image) of the output.
struct MxPostPxCnvTaskGroup
{
    std::vector<std::unique_ptr<MxPostProcPxCnvTask>> m_Tasks;
    std::deque<MxPostProcPxCnvTask*> m_Free;
    std::deque<MxPostProcPxCnvTask*> m_Waiting;
    int32_t m_InFlight = 0;
    MxPostProcPxCnvTask* m_Current = nullptr;
    int64_t m_Sequence = 0;

    void Clear();
    void Add(std::unique_ptr<MxPostProcPxCnvTask> task);
};

/// Plans the output frame's lines, fills the tasks of the pieces each line carries, runs
/// them on the stage's workers in order (one ANC task of a sub-image at a time) and counts
/// the lines whose every piece is written.
class MxPostProcPxCnvScheduler
{
public:
    using Future = std::future<PxCnvScriptTask::Result>;

    MxPostProcPxCnvScheduler();
    ~MxPostProcPxCnvScheduler();
    MxPostProcPxCnvScheduler(const MxPostProcPxCnvScheduler&) = delete;
    MxPostProcPxCnvScheduler& operator=(const MxPostProcPxCnvScheduler&) = delete;

    /// Without a pool the tasks run on the caller's thread.
    KVAPI_RESULT Build(MxThreadPool* pool, const MxVidStdPropsSdi& props, const MxRowConfig& config,
                       IMxFrame* templateFrame);
    KVAPI_RESULT BeginFrame(IMxFrame* frame);
    /// {lines added, ready lines}.
    PxCnvRunReport AddLine(int codedLine, const MxSdiLineBuf* line);
    /// Waits for the oldest futures until one of stopKind (-1: none) or all are in.
    KVAPI_RESULT Collect(int stopKind);
    KVAPI_RESULT Abort();

    KVAPI_RESULT BuildLinePlan(const MxVidStdPropsSdi& props, const MxRowConfig& config);
    const std::vector<MxLinePlanEntry>& GetLinePlan() const { return m_LinePlan; }
    int GetReadyLines() const { return m_Ready; }
    int GetLinesAdded() const { return m_LinesAdded; }
    bool GetFieldRemap() const { return m_FieldRemap; }
    int GetNumHancGroups() const { return int(m_HancGroups.size()); }
    /// Tasks whose run ended in an exception since the last BeginFrame.
    int GetNumFailedTasks() const { return m_FailedTasks; }
    IMxFrame* GetFrame() const { return m_Frame; }

private:
    KVAPI_RESULT BuildAncTasks(const MxVidStdPropsSdi& props, const MxRowConfig& config, bool vanc);
    KVAPI_RESULT BuildVideoTasks(const MxVidStdPropsSdi& props, const MxRowConfig& config, IMxFrame* templateFrame);
    void AddAncLine(const MxLinePlanEntry& e, const MxSdiLineBuf& buf, bool vanc);
    void AddRawLine(const MxLinePlanEntry& e, const MxSdiLineBuf& buf);
    void AddVideoLine(const MxLinePlanEntry& e, const MxSdiLineBuf& buf);
    void Submit(MxPostProcPxCnvTask* task);
    /// A free task of the group, collecting until one comes back; null when none can.
    MxPostProcPxCnvTask* TakeFree(MxPostPxCnvTaskGroup& g, int kind);
    MxPostPxCnvTaskGroup& GroupOf(const MxPostProcPxCnvTask& task);
    void ComputeReady();
    void ResetAllTasks();
    template <class F>
    void ForEachGroup(F&& f);

    IMxFrame* m_Frame = nullptr;
    std::vector<MxLinePlanEntry> m_LinePlan;
    int32_t m_LinesAdded = 0;
    int32_t m_Ready = 0;
    std::vector<int32_t> m_HancDone;
    std::vector<int32_t> m_VancDone;
    int32_t m_VideoDone = 0;
    MxThreadPool* m_Pool = nullptr;
    std::deque<Future> m_Futures;
    std::deque<MxPostProcPxCnvTask*> m_Submitted;  // beside each future: its task
    std::deque<MxPostPxCnvTaskGroup> m_HancGroups;
    std::vector<std::unique_ptr<MxAncBuilder>> m_HancBuilders;
    std::vector<std::unique_ptr<MxAncBuildState>> m_HancContexts;
    MxPostPxCnvTaskGroup m_RawGroup;
    std::deque<MxPostPxCnvTaskGroup> m_VancGroups;
    std::vector<std::unique_ptr<MxAncBuilder>> m_VancBuilders;
    std::vector<std::unique_ptr<MxAncBuildState>> m_VancContexts;
    MxPostPxCnvTaskGroup m_VideoGroup;
    bool m_FieldRemap = false;
    int32_t m_FailedTasks = 0;
    std::vector<uint8_t> m_BlankVideo;  // one active area of 10-bit blanking, copied into lines without pictures
};

} // namespace Kvapi
