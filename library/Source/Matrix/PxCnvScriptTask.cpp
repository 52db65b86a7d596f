/*
 * Runs a conversion script over a frame piece in slices and keeps the counts and buffers those
 * runs need. The base constructor copies the script's geometry once, and InitSlices turns it into
 * slices, line lists and scratch lines. A stage then fills and commits slices, Run takes the
 * committed ones through PrepareSlice, RunSlice and FinishSlice, and Reset clears what was
 * written. m_UsedSlices bounds what Run executes and m_FilledSlices what Reset clears, so
 * InitSlices comes before filling and Reset before reuse.
 */
#include "Matrix/PxCnvScriptTask.h"

#include <algorithm>

#include "Matrix/MxLinePlan.h"

namespace Kvapi {

PxCnvScriptTask::PxCnvScriptTask(std::unique_ptr<PixelConversions::PxCnvScript> script)
    : m_Script(std::move(script))
{
    // Without a script the lines per run keep their default of 0, which InitSlices reads as a task
    // without slices.
    if (!m_Script)
        return;
    const PixelConversions::PxCnvScript::Info info = m_Script->GetInfo();
    m_SourceProps = info.m_SrcProps;
    m_DestProps = info.m_DstProps;
    m_SourceLinesPerRun = info.m_SrcLinesPerRun;
    m_SourcePlaneDivisors = info.m_SrcFactors;
    m_DestLinesPerRun = info.m_DstLinesPerRun;
    m_DestPlaneDivisors = info.m_DstFactors;
    m_LineGroup = info.m_Cycle;
}

PxCnvStageTask::PxCnvStageTask(int kind, std::unique_ptr<PixelConversions::PxCnvScript> script, bool sdiIsSource)
    : PxCnvScriptTask(std::move(script))
    , m_Kind(kind)
    , m_SdiIsSource(sdiIsSource)
{
}

void PxCnvStageTask::Reset()
{
    // Every slice written since the last reset, not only the used ones: an abandoned frame
    // leaves no line pointers behind.
    const int filled = std::min(std::max(m_FilledSlices, m_UsedSlices), int(m_Slices.size()));
    for (int i = 0; i < filled; ++i) {
        PxCnvSlice& s = m_Slices[size_t(i)];
        for (int p = 0; p < s.m_Buffers.m_NumSrc && p < 3; ++p)
            s.m_Buffers.m_Src[p].m_NumLines = 0;
        for (int p = 0; p < s.m_Buffers.m_NumDst && p < 3; ++p)
            s.m_Buffers.m_Dst[p].m_NumLines = 0;
        s.m_DummySource = 0;
        s.m_DummyDest = 0;
        for (auto& line : s.m_Lines)
            line = nullptr;
    }
    m_UsedSlices = 0;
    m_FilledSlices = 0;
}

PxCnvScriptTask::Result PxCnvStageTask::Run()
{
    PxCnvRunReport sum;
    for (int i = 0; i < m_UsedSlices && i < int(m_Slices.size()); ++i) {
        PxCnvSlice* slice = &m_Slices[size_t(i)];
        PrepareSlice(slice);
        const PxCnvRunReport r = RunSlice(slice);
        FinishSlice(slice);
        sum.m_NumSrcLines += r.m_NumSrcLines;
        sum.m_NumDstLines += r.m_NumDstLines;
    }
    return {sum, this};
}

KVAPI_RESULT PxCnvStageTask::SetFrame(IMxFrame* frame)
{
    m_Frame = frame;
    if (m_Script)
        m_Script->ResetCounters();
    return KVAPI_OK;
}

KVAPI_RESULT PxCnvStageTask::InitDestination(const MxVidStdPropsSdi*, const MxRowConfig*)
{
    return KVAPI_OK;
}

void PxCnvStageTask::PrepareSlice(PxCnvSlice*) {}

void PxCnvStageTask::FinishSlice(PxCnvSlice*) {}

PxCnvRunReport PxCnvStageTask::RunSlice(PxCnvSlice* slice)
{
    if (!m_Script)
        return {};
    const PxCnvRunReport r = m_Script->Run(slice->m_Buffers);
    // The script counts the dummy lines as well, so they are taken off: a run over 4 source lines
    // with 1 dummy reports 3.
    return {r.m_NumSrcLines - slice->m_DummySource, r.m_NumDstLines - slice->m_DummyDest};
}

KVAPI_RESULT PxCnvStageTask::InitSlices(const MxVidStdPropsSdi* vidStd, const MxRowConfig* config, int maxLines,
                                        bool interleave)
{
    const int n = GetSdiLinesPerRun();
    const int g = m_LineGroup;
    int lines = maxLines;
    // Rounds down to whole line groups, so that the last slices never hold part of a group. With
    // 256 lines, a group of 2 and 3 lines per run this gives 252 lines, hence 84 slices.
    if (g > 1 && n > 0)
        lines = lines / (g * n) * (g * n);
    m_Interleave = interleave;
    // A task without a script (n 0) has no slices of its own: its stage class sizes them.
    const int count = n > 0 && lines > 0 ? lines / n : 0;
    m_Slices.resize(size_t(count));
    const int numSrc = std::min(m_SourceProps.GetNumPlanes(), 3);
    const int numDst = std::min(m_DestProps.GetNumPlanes(), 3);
    for (PxCnvSlice& s : m_Slices) {
        s.m_Lines.assign(size_t(n), nullptr);
        s.m_Buffers.m_NumSrc = numSrc;
        for (int p = 0; p < numSrc; ++p) {
            s.m_Buffers.m_Src[p].m_NumLines = 0;
            s.m_Buffers.m_Src[p].m_NumSymbols = m_SourceProps.m_Planes[size_t(p)].m_NumSyms;
        }
        s.m_Buffers.m_NumDst = numDst;
        for (int p = 0; p < numDst; ++p) {
            s.m_Buffers.m_Dst[p].m_NumLines = 0;
            s.m_Buffers.m_Dst[p].m_NumSymbols = m_DestProps.m_Planes[size_t(p)].m_NumSyms;
        }
    }
    // One zeroed line for each destination plane, rebuilt on every call because the line size may
    // have changed with the frame.
    m_ScratchLines.clear();
    for (int p = 0; p < m_DestProps.GetNumPlanes(); ++p)
        m_ScratchLines.emplace_back(size_t(std::max(0, m_DestProps.m_Planes[size_t(p)].GetLineSize(1))), uint8_t(0));
    m_UsedSlices = 0;
    m_FilledSlices = count;  // kept slices may hold an earlier size's dummy counts
    return InitDestination(vidStd, config);
}

} // namespace Kvapi
