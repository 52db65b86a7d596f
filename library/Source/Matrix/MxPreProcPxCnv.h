// The input stage's conversions of received SDI lines into frame pieces: the task classes
// (HANC and VANC into 16-bit ANC symbols and the sub-image's ANC parser, raw lines into the
// raw-SDI buffer, active video into the pictures or, zero copy, only their line addresses)
// and the scheduler that plans the frame's lines, fills the tasks, runs them on the stage's
// workers and counts the lines whose every piece is done.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <vector>

#include "KvapiResult.h"
#include "Matrix/MxAncParser.h"
#include "Matrix/MxLinePlan.h"
#include "Matrix/PixelConversions/PxCnvRawSegment.h"
#include "Matrix/PxCnvScriptTask.h"

namespace Kvapi {

class MxThreadPool;
struct MxSdiLineBuf;

class MxPreProcPxCnvTask : public PxCnvStageTask
{
public:
    enum Kind : int32_t { kHanc = 0, kRaw = 1, kVanc = 2, kVideo = 3 };

    MxPreProcPxCnvTask(int kind, std::unique_ptr<PixelConversions::PxCnvScript> script)
        : PxCnvStageTask(kind, std::move(script), true)
    {
    }
    /// The ANC tasks' sub-image; 0 for the others.
    virtual int GetSubImage() const { return 0; }
};

/// HANC (vanc false) or VANC (vanc true) lines of one sub-image, one line a slice.
class MxPreProcPxCnvTaskAnc : public MxPreProcPxCnvTask
{
public:
    MxPreProcPxCnvTaskAnc(bool vanc, std::unique_ptr<PixelConversions::PxCnvScript> script, int subImage,
                          MxAncParser* parser, MxAncParseState* context)
        : MxPreProcPxCnvTask(vanc ? kVanc : kHanc, std::move(script))
        , m_SubImage(subImage)
        , m_Parser(parser)
        , m_Context(context)
    {
    }
    int GetSubImage() const override { return m_SubImage; }
    void PrepareSlice(PxCnvSlice* slice) override;
    void FinishSlice(PxCnvSlice* slice) override;

private:
    const int32_t m_SubImage;
    MxAncParser* const m_Parser;      // the scheduler's
    MxAncParseState* const m_Context;  // the scheduler's
};

/// Whole lines packed into the frame's raw-SDI buffer; no script.
class MxPreProcPxCnvTaskRaw : public MxPreProcPxCnvTask
{
public:
    MxPreProcPxCnvTaskRaw() : MxPreProcPxCnvTask(kRaw, nullptr) {}
    /// In place of InitSlices: maxLines slices of one line each.
    KVAPI_RESULT Init(const MxVidStdPropsSdi& props, const KvMxRowConfig& config, int maxLines);
    Result Run() override;

private:
    PixelConversions::PxCnvRawSegmentFn m_Packer = nullptr;
    int32_t m_BitsPerSymbol = 10;
    bool m_Sd = false;
};

class MxPreProcPxCnvTaskVideo : public MxPreProcPxCnvTask
{
public:
    explicit MxPreProcPxCnvTaskVideo(std::unique_ptr<PixelConversions::PxCnvScript> script)
        : MxPreProcPxCnvTask(kVideo, std::move(script))
    {
    }
    KVAPI_RESULT InitDestination(const MxVidStdPropsSdi* vidStd, const MxRowConfig* config) override;
    void PrepareSlice(PxCnvSlice* slice) override;
    void FinishSlice(PxCnvSlice* slice) override;
    /// Whether the used slices grew.
    virtual bool AddLine(const MxLinePlanEntry& entry, uint8_t* data, int symbols);

protected:
    struct DestPlane
    {
        uint8_t* m_Data = nullptr;
        int32_t m_Size = 0;
        int32_t m_Extra = 0;
        int32_t m_Fourth = -1;
    };
    std::vector<std::vector<DestPlane>> m_DestLines;
};

/// Publishes each picture line as the address of the received line in the ring.
class MxPreProcPxCnvTaskVideoZeroCopy : public MxPreProcPxCnvTaskVideo
{
public:
    using MxPreProcPxCnvTaskVideo::MxPreProcPxCnvTaskVideo;
    KVAPI_RESULT InitDestination(const MxVidStdPropsSdi* vidStd, const MxRowConfig* config) override;
    void PrepareSlice(PxCnvSlice* slice) override;
    void FinishSlice(PxCnvSlice* slice) override;
    PxCnvRunReport RunSlice(PxCnvSlice* slice) override;
    bool AddLine(const MxLinePlanEntry& entry, uint8_t* data, int symbols) override;
};

/// The tasks of one piece kind (and sub-image).
struct PxCnvTaskGroup
{
    std::vector<std::unique_ptr<MxPreProcPxCnvTask>> m_Tasks;
    std::deque<MxPreProcPxCnvTask*> m_Free;
    std::deque<MxPreProcPxCnvTask*> m_Waiting;
    int32_t m_InFlight = 0;
    MxPreProcPxCnvTask* m_Current = nullptr;
    int64_t m_Sequence = 0;

    void Clear();
    void Add(std::unique_ptr<MxPreProcPxCnvTask> task);
};

class MxPreProcPxCnvScheduler
{
public:
    using Future = std::future<PxCnvScriptTask::Result>;

    MxPreProcPxCnvScheduler();
    ~MxPreProcPxCnvScheduler();

    KVAPI_RESULT Build(MxThreadPool* pool, const MxVidStdPropsSdi& props, const MxRowConfig& config,
                       IMxFrame* sample);
    KVAPI_RESULT BeginFrame(IMxFrame* frame);
    /// The ready lines; {0, 0} without a frame.
    PxCnvRunReport AddLine(int codedLine, const MxSdiLineBuf* line);
    KVAPI_RESULT EndFrame();
    KVAPI_RESULT Abort();
    /// Waits for the oldest futures until one of stopKind (-1: none) or all are in.
    KVAPI_RESULT Collect(int stopKind);

    const std::vector<MxLinePlanEntry>& GetLinePlan() const { return m_LinePlan; }
    PxCnvRunReport GetReady() const { return m_Ready; }
    bool HancActive() const { return m_HancActive; }
    bool VancActive() const { return m_VancActive; }
    bool VideoActive() const { return m_VideoActive; }
    bool Interleave2Si() const { return m_Interleave2Si; }
    int GetNumHancGroups() const { return int(m_HancGroups.size()); }
    /// Tasks whose run ended in an exception since the last BeginFrame.
    int GetNumFailedTasks() const { return m_FailedTasks; }
    IMxFrame* GetFrame() const { return m_Frame; }

    KVAPI_RESULT BuildLinePlan(const MxVidStdPropsSdi& props, const MxRowConfig& config);
    /// The frame's channel status blocks from the received sample words, the samples
    /// kept or dropped by each channel's mode, and the audio services.
    void FinishAudio(IMxFrame& frame);

private:
    KVAPI_RESULT BuildHancVancTasks(const MxVidStdPropsSdi& props, bool vanc);
    void BuildRawTasks(const MxVidStdPropsSdi& props, const MxRowConfig& config);
    KVAPI_RESULT BuildVideoTasks(const MxVidStdPropsSdi& props, const MxRowConfig& config, IMxFrame* sample);
    void AddAncLine(const MxLinePlanEntry& e, const MxSdiLineBuf& buf, bool vanc);
    void AddRawLine(const MxLinePlanEntry& e, const MxSdiLineBuf& buf);
    void AddVideoLine(const MxLinePlanEntry& e, const MxSdiLineBuf& buf);
    void Submit(MxPreProcPxCnvTask* task);
    PxCnvTaskGroup& GroupOf(const MxPreProcPxCnvTask& task);
    void ComputeReady();
    void ResetAllTasks();
    template <class F>
    void ForEachGroup(F&& f);

    IMxFrame* m_Frame = nullptr;
    std::vector<MxLinePlanEntry> m_LinePlan;
    PxCnvRunReport m_Ready;
    std::vector<PxCnvRunReport> m_HancDone;
    std::vector<PxCnvRunReport> m_VancDone;
    PxCnvRunReport m_VideoDone;
    MxThreadPool* m_Pool = nullptr;
    std::deque<Future> m_Futures;
    std::deque<MxPreProcPxCnvTask*> m_Submitted;  // beside each future: its task
    std::deque<PxCnvTaskGroup> m_HancGroups;  // a deque: groups are not copyable
    std::vector<std::unique_ptr<MxAncParser>> m_HancParsers;
    std::vector<std::unique_ptr<MxAncParseState>> m_HancContexts;
    PxCnvTaskGroup m_RawGroup;
    std::deque<PxCnvTaskGroup> m_VancGroups;
    std::vector<std::unique_ptr<MxAncParser>> m_VancParsers;
    std::vector<std::unique_ptr<MxAncParseState>> m_VancContexts;
    PxCnvTaskGroup m_VideoGroup;
    bool m_Interleave2Si = false;
    bool m_HancActive = false;
    bool m_VancActive = false;
    bool m_VideoActive = false;
    int32_t m_LevelBPhase = 2;
    int32_t m_FailedTasks = 0;
    bool m_SdProps = false;
};

} // namespace Kvapi
