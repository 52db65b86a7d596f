// A unit of conversion work of a memoryless row stage: a pixel-conversion script run over
// the lines of one frame piece in batches (slices), one script run per slice. The stage
// fills a task on its own thread and hands it to a worker; the worker's result names the
// task, so the stage learns both what was converted and which task is free again.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "KvMxFramePieceProps.h"
#include "KvapiResult.h"
#include "Matrix/PixelConversions/PxCnvKernel.h"
#include "Matrix/PixelConversions/PxCnvScript.h"

namespace Kvapi {

class IMxFrame;
class MxRowConfig;
class MxVidStdPropsSdi;
struct MxLinePlanEntry;

using PxCnvRunReport = PixelConversions::PxCnvScript::RunReport;

class PxCnvScriptTask
{
public:
    using Result = std::pair<PxCnvRunReport, PxCnvScriptTask*>;

    PxCnvScriptTask(const PxCnvScriptTask&) = delete;
    PxCnvScriptTask& operator=(const PxCnvScriptTask&) = delete;

    virtual void Reset() = 0;
    virtual Result Run() = 0;

    PixelConversions::PxCnvScript* GetScript() const { return m_Script.get(); }

protected:
    /// Takes the script over; null for a task that runs none.
    explicit PxCnvScriptTask(std::unique_ptr<PixelConversions::PxCnvScript> script);
    // Owners destroy tasks through their concrete class.
    ~PxCnvScriptTask() = default;

    std::unique_ptr<PixelConversions::PxCnvScript> m_Script;
    KvMxFramePieceProps m_SourceProps;
    KvMxFramePieceProps m_DestProps;
    int32_t m_SourceLinesPerRun = 0;
    std::vector<int32_t> m_SourcePlaneDivisors;
    int32_t m_DestLinesPerRun = 0;
    std::vector<int32_t> m_DestPlaneDivisors;
    int32_t m_LineGroup = 1;
};

/// One script run: its lines and the run's argument record.
struct PxCnvSlice
{
    std::vector<const MxLinePlanEntry*> m_Lines;
    int32_t m_DummySource = 0;
    int32_t m_DummyDest = 0;
    int32_t m_Symbols = 0;
    PixelConversions::PxCnvKernelArgs m_Buffers;
};

/// The slice machinery a row stage's tasks share. The SDI side is the script's source for
/// an input task and its destination for an output task.
class PxCnvStageTask : public PxCnvScriptTask
{
public:
    static constexpr int kMaxLinesPerFrameTask = 256;

    PxCnvStageTask(int kind, std::unique_ptr<PixelConversions::PxCnvScript> script, bool sdiIsSource);
    virtual ~PxCnvStageTask() = default;

    void Reset() override;
    Result Run() override;

    virtual KVAPI_RESULT SetFrame(IMxFrame* frame);
    virtual KVAPI_RESULT InitDestination(const MxVidStdPropsSdi* vidStd, const MxRowConfig* config);
    virtual void PrepareSlice(PxCnvSlice* slice);
    virtual void FinishSlice(PxCnvSlice* slice);
    virtual PxCnvRunReport RunSlice(PxCnvSlice* slice);

    /// Sizes slices, line lists and scratch lines for a frame, so that filling and
    /// running allocate nothing.
    KVAPI_RESULT InitSlices(const MxVidStdPropsSdi* vidStd, const MxRowConfig* config, int maxLines,
                            bool interleave);

    int GetKind() const { return m_Kind; }
    int64_t GetSequence() const { return m_Sequence; }
    void SetSequence(int64_t sequence) { m_Sequence = sequence; }
    IMxFrame* GetFrame() const { return m_Frame; }
    int GetNumSlices() const { return int(m_Slices.size()); }
    int GetUsedSlices() const { return m_UsedSlices; }
    bool IsFull() const { return m_UsedSlices >= int(m_Slices.size()); }
    /// Lines of the SDI side one run takes.
    int GetSdiLinesPerRun() const { return m_SdiIsSource ? m_SourceLinesPerRun : m_DestLinesPerRun; }
    PxCnvSlice& Slice(int i) { return FillSlice(i); }
    /// The slice the next lines go into; counted as used once it holds its lines.
    PxCnvSlice& CurrentSlice() { return FillSlice(m_UsedSlices); }
    void CommitSlice() { ++m_UsedSlices; }
    const std::vector<std::vector<uint8_t>>& GetScratchLines() const { return m_ScratchLines; }

protected:
    /// Every write into a slice goes through here, so that Reset knows how far to clear.
    PxCnvSlice& FillSlice(int i)
    {
        m_FilledSlices = std::max(m_FilledSlices, i + 1);
        return m_Slices[size_t(i)];
    }

    const int32_t m_Kind;
    int64_t m_Sequence = -1;
    IMxFrame* m_Frame = nullptr;
    std::vector<PxCnvSlice> m_Slices;
    int32_t m_UsedSlices = 0;
    int32_t m_FilledSlices = 0;  // slices written since the last reset: 0 .. this - 1
    bool m_Interleave = false;
    std::vector<std::vector<uint8_t>> m_ScratchLines;

private:
    const bool m_SdiIsSource;
};

} // namespace Kvapi
