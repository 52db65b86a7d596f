/*
 * Turns a list of node descriptors into a chain of kernel calls and runs it on the caller's lines.
 * Build gives each node an argument record whose line pointers either stay fixed on intermediate
 * buffers or are listed as slots, which Run fills from the caller's record before calling the
 * kernels in order. Run does nothing until a Build has succeeded. The phase counters persist from
 * one run to the next, so a script carries state along a stream until they are reset or set.
 */
#include "Matrix/PixelConversions/PxCnvScript.h"

#include <algorithm>
#include <cstring>

#include "Xp/Base/XpAlignedAlloc.h"

namespace Kvapi::PixelConversions {

namespace {

// Picture lines per plane line: 2 for the chroma plane of a 4:2:0 layout, else 1.
int VerticalFactor(const MxPlaneProps& plane)
{
    // A ratio of 2 to 1 gives 2. Zero, negative or below-one ratios give 1, so callers can divide
    // by the result.
    const auto [num, den] = plane.m_VerRatio;
    return num > 0 && den > 0 && num >= den ? num / den : 1;
}

} // namespace

// Expects an empty buffer, since it overwrites the block pointers without freeing them. If a plane
// fails, the earlier ones stay recorded in m_Blocks, where Free finds them.
KVAPI_RESULT PxCnvScript::NodeBuffer::Allocate(int lines, const KvMxFramePieceProps& props)
{
    m_NumPlanes = 0;
    const int planes = std::min(props.GetNumPlanes(), kMaxPlanes);
    for (int p = 0; p < planes; ++p) {
        const MxPlaneProps& plane = props.m_Planes[p];
        const int bytes = plane.GetLineSize(16);
        // Four lines on a plane with factor 2 need two lines; a single line there would divide to
        // 0, so at least one is kept.
        const int count = std::clamp(lines / VerticalFactor(plane), 1, kMaxLines);
        void* block = AlignedAlloc(16, size_t(count) * size_t(bytes > 0 ? bytes : 16));
        if (block == nullptr)
            return KVAPI_E_OUT_OF_MEM;
        m_Blocks[p] = block;
        PxCnvLines& out = m_Planes[p];
        out = PxCnvLines{};
        for (int j = 0; j < count; ++j)
            out.m_Lines[j] = static_cast<uint8_t*>(block) + size_t(j) * size_t(bytes);
        out.m_NumSymbols = plane.m_NumSyms;
        out.m_NumLines = count;
        ++m_NumPlanes;
    }
    return KVAPI_OK;
}

// Nodes hold copies of these line pointers, so a buffer must not be freed while a node using it
// can still run.
void PxCnvScript::NodeBuffer::Free()
{
    for (void*& block : m_Blocks) {
        AlignedFree(block);
        block = nullptr;
    }
    for (PxCnvLines& plane : m_Planes)
        plane = PxCnvLines{};
    m_NumPlanes = 0;
}

PxCnvScript::Info PxCnvScript::GetInfo() const
{
    Info info;
    info.m_SrcProps = m_SrcProps;
    info.m_DstProps = m_DstProps;
    info.m_SrcLinesPerRun = m_SrcLinesPerRun;
    // Copies just the entries of the planes in use; the rest of the factor array has no meaning.
    info.m_SrcFactors.assign(m_SrcFactors, m_SrcFactors + m_NumSrcPlanes);
    info.m_DstLinesPerRun = m_DstLinesPerRun;
    info.m_DstFactors.assign(m_DstFactors, m_DstFactors + m_NumDstPlanes);
    info.m_Cycle = m_Cycle;
    return info;
}

void PxCnvScript::Clear()
{
    delete[] m_Nodes;
    m_Nodes = nullptr;
    m_NumNodes = 0;
    delete[] m_Buffers;
    m_Buffers = nullptr;
    m_NumBuffers = 0;
    m_SrcLinesPerRun = m_DstLinesPerRun = 0;
    // The slots point into the records of the nodes deleted above, so they and the slot list must
    // go together with them.
    std::memset(m_SrcSlots, 0, sizeof m_SrcSlots);
    std::memset(m_DstSlots, 0, sizeof m_DstSlots);
    m_SlotRefs.clear();
    m_Built = false;
}

// Binds one descriptor to its record. Descriptors must come in run order: the first node that
// writes a buffer allocates it, and a reader listed before it would be given no planes.
KVAPI_RESULT PxCnvScript::BuildNode(const PxCnvNodeDesc& d, PxCnvNode& n)
{
    const PxCnvConversion* c = d.m_Conversion;
    n.m_Kernel = c != nullptr ? c->GetKernel(d.m_ImplType) : nullptr;
    if (n.m_Kernel == nullptr || d.m_SrcStage == nullptr || d.m_DstStage == nullptr)
        return KVAPI_E_INTERNAL;  // a node without a kernel would call null
    n.m_Conversion = c;
    n.m_ImplType = d.m_ImplType;
    n.m_SrcLine = d.m_SrcLine;
    n.m_DstLine = d.m_DstLine;
    n.m_PhaseIndex = d.m_PhaseIndex;
    // The upper bound is inclusive because Build makes one counter more than there are buffers:
    // with two buffers, indices 0 to 2 are valid.
    if (d.m_PhaseIndex < 0 || d.m_PhaseIndex > m_NumBuffers)
        return KVAPI_E_INTERNAL;

    // The source side, then the destination side, of the node's record.
    for (int side = 0; side < 2; ++side) {
        const PxCnvStage& stage = side == 0 ? *d.m_SrcStage : *d.m_DstStage;
        const int firstLine = side == 0 ? d.m_SrcLine : d.m_DstLine;
        const int stepLines = side == 0 ? c->m_SrcLines : c->m_DstLines;
        PxCnvLines* planes = side == 0 ? n.m_Args.m_Src : n.m_Args.m_Dst;
        int32_t& numPlanes = side == 0 ? n.m_Args.m_NumSrc : n.m_Args.m_NumDst;
        const int propsPlanes = std::min(stage.m_Props.GetNumPlanes(), kMaxPlanes);

        if (stage.m_Kind == PxCnvStage::BUFFER) {
            // Buffer stages count from 1, hence the subtraction when indexing m_Buffers.
            if (stage.m_Index < 1 || stage.m_Index > m_NumBuffers)
                return KVAPI_E_INTERNAL;
            NodeBuffer& buffer = m_Buffers[stage.m_Index - 1];
            if (side == 1 && buffer.m_NumPlanes == 0) {
                if (auto r = buffer.Allocate(stage.m_LineGroup, stage.m_Props); r != KVAPI_OK)
                    return r;
            }
            numPlanes = buffer.m_NumPlanes;
            for (int p = 0; p < buffer.m_NumPlanes; ++p) {
                const int f = VerticalFactor(stage.m_Props.m_Planes[p]);
                for (int k = 0; k < stepLines; ++k) {
                    const int line = (firstLine + k) / f;
                    if (k >= kMaxLines || line >= buffer.m_Planes[p].m_NumLines)
                        return KVAPI_E_INTERNAL;
                    planes[p].m_Lines[k] = buffer.m_Planes[p].m_Lines[line];
                }
                planes[p].m_NumLines = stepLines / f;
                planes[p].m_NumSymbols = buffer.m_Planes[p].m_NumSymbols;
            }
            continue;
        }

        // The caller's source or destination: its lines arrive through the slots.
        const bool isSource = side == 0;
        if (stage.m_Kind != (isSource ? PxCnvStage::SOURCE : PxCnvStage::DESTINATION))
            return KVAPI_E_INTERNAL;
        int32_t& linesPerRun = isSource ? m_SrcLinesPerRun : m_DstLinesPerRun;
        if (linesPerRun + stage.m_LineGroup > kMaxLines || stage.m_LineGroup > kMaxLines)
            return KVAPI_E_INTERNAL;
        numPlanes = propsPlanes;
        (isSource ? m_NumSrcPlanes : m_NumDstPlanes) = propsPlanes;
        for (int p = 0; p < propsPlanes; ++p) {
            const MxPlaneProps& plane = stage.m_Props.m_Planes[p];
            (isSource ? m_SrcFactors : m_DstFactors)[p] = VerticalFactor(plane);
            planes[p].m_NumSymbols = plane.m_NumSyms;
            planes[p].m_NumLines = stage.m_LineGroup;
            // The slot keeps the address of the record's pointer, not a line, so the node array
            // must stay in place as long as the slots are used.
            for (int k = 0; k < stage.m_LineGroup; ++k)
                (isSource ? m_SrcSlots : m_DstSlots)[p][linesPerRun + k] = &planes[p].m_Lines[k];
        }
        linesPerRun += stage.m_LineGroup;
    }
    // A product is a multiple of every node's cycle: cycles of 2 and 3 give 6.
    m_Cycle *= c->m_Cycle;
    return KVAPI_OK;
}

KVAPI_RESULT PxCnvScript::Build(const std::vector<PxCnvNodeDesc>& descs,
                                const KvMxFramePieceProps& srcProps,
                                const KvMxFramePieceProps& dstProps)
{
    Clear();
    int buffers = 0;
    // The highest index written decides the number of buffers.
    for (const PxCnvNodeDesc& d : descs)
        if (d.m_DstStage != nullptr && d.m_DstStage->m_Kind == PxCnvStage::BUFFER)
            buffers = std::max(buffers, d.m_DstStage->m_Index);
    m_NumBuffers = buffers;
    m_Buffers = buffers > 0 ? new NodeBuffer[size_t(buffers)] : nullptr;
    m_NumNodes = int32_t(descs.size());
    m_Nodes = m_NumNodes > 0 ? new PxCnvNode[size_t(m_NumNodes)] : nullptr;
    m_Cycle = 1;
    m_NumSrcPlanes = m_NumDstPlanes = 0;
    // On failure m_Built is still false from Clear, so Run refuses the half-built script; the next
    // Clear or Build discards its nodes.
    for (int i = 0; i < m_NumNodes; ++i)
        if (auto r = BuildNode(descs[size_t(i)], m_Nodes[i]); r != KVAPI_OK)
            return r;
    m_Phases.assign(size_t(m_NumBuffers) + 1, 0);
    // Which caller line each reserved slot takes: line (k * needed) / lines per run of its
    // plane, so that a subsampled plane's line serves every step line it covers.
    m_SlotRefs.clear();
    for (int side = 0; side < 2; ++side) {
        const int planes = side == 0 ? m_NumSrcPlanes : m_NumDstPlanes;
        const int linesPerRun = side == 0 ? m_SrcLinesPerRun : m_DstLinesPerRun;
        const int32_t* factors = side == 0 ? m_SrcFactors : m_DstFactors;
        int32_t* needed = side == 0 ? m_SrcNeeded : m_DstNeeded;
        auto& slots = side == 0 ? m_SrcSlots : m_DstSlots;
        for (int i = 0; i < planes; ++i) {
            needed[i] = linesPerRun / factors[i];
            for (int k = 0; k < linesPerRun; ++k)
                if (slots[i][k] != nullptr)
                    m_SlotRefs.push_back({slots[i][k], side == 0, i, k * needed[i] / linesPerRun});
        }
    }
    m_SrcProps = srcProps;
    m_DstProps = dstProps;
    // A script that reads or writes nothing of the caller's cannot run.
    m_Built = m_NumNodes > 0 && m_SrcLinesPerRun > 0 && m_DstLinesPerRun > 0;
    return m_Built ? KVAPI_OK : KVAPI_E_INTERNAL;
}

// The caller's planes and line counts are checked before any slot is filled. A refusal returns an
// empty report and leaves records and phases untouched.
PxCnvScript::RunReport PxCnvScript::Run(const PxCnvKernelArgs& caller)
{
    if (!m_Built || caller.m_NumSrc < m_NumSrcPlanes || caller.m_NumDst < m_NumDstPlanes)
        return {};
    for (int i = 0; i < m_NumSrcPlanes; ++i)
        if (caller.m_Src[i].m_NumLines < m_SrcNeeded[i])
            return {};
    for (int i = 0; i < m_NumDstPlanes; ++i)
        if (caller.m_Dst[i].m_NumLines < m_DstNeeded[i])
            return {};
    // Redone on every run, because the caller may pass different lines each time.
    for (const SlotRef& s : m_SlotRefs)
        *s.slot = (s.source ? caller.m_Src : caller.m_Dst)[s.plane].m_Lines[s.line];
    if (m_NumNodes == 1) {
        // A single node may run on part of a line: the caller's counts, for this run only.
        // Only the counts change, so only they are kept (a whole record is 600 bytes).
        PxCnvKernelArgs& args = m_Nodes[0].m_Args;
        int32_t built[2][kMaxPlanes];
        for (int p = 0; p < kMaxPlanes; ++p) {
            built[0][p] = args.m_Src[p].m_NumSymbols;
            built[1][p] = args.m_Dst[p].m_NumSymbols;
        }
        for (int p = 0; p < m_NumSrcPlanes; ++p)
            args.m_Src[p].m_NumSymbols = caller.m_Src[p].m_NumSymbols;
        for (int p = 0; p < m_NumDstPlanes; ++p)
            args.m_Dst[p].m_NumSymbols = caller.m_Dst[p].m_NumSymbols;
        RunNodes();
        // Puts the built counts back, so that a partial line does not shorten what the record says
        // after this run.
        for (int p = 0; p < kMaxPlanes; ++p) {
            args.m_Src[p].m_NumSymbols = built[0][p];
            args.m_Dst[p].m_NumSymbols = built[1][p];
        }
    } else {
        RunNodes();
    }
    return {m_SrcLinesPerRun, m_DstLinesPerRun};
}

void PxCnvScript::RunNodes()
{
    if (!m_Built)
        return;
    // Array order matters, since a later node reads the buffers that earlier ones filled.
    for (int i = 0; i < m_NumNodes; ++i) {
        PxCnvNode& node = m_Nodes[i];
        if (node.m_Kernel == nullptr)
            continue;
        // The kernel receives the counter and returns its next value. Nodes with the same index
        // share one counter, each continuing where the previous one stopped.
        int32_t& phase = m_Phases[size_t(node.m_PhaseIndex)];
        node.m_Args.m_Phase = phase;
        phase = node.m_Kernel(&node.m_Args);
    }
}

void PxCnvScript::ResetCounters()
{
    std::fill(m_Phases.begin(), m_Phases.end(), 0);
}

// Sets counter 0. Build resets all counters to 0, so this has to come after it; before the first
// Build there is no counter and the call has no effect.
void PxCnvScript::SetFirstPhase(int32_t phase)
{
    if (!m_Phases.empty())
        m_Phases.front() = phase;
}

// Sets the counter whose index is the number of buffers. In a script without buffers that is also
// counter 0, so this and SetFirstPhase overwrite each other.
void PxCnvScript::SetLastPhase(int32_t phase)
{
    if (!m_Phases.empty())
        m_Phases.back() = phase;
}

} // namespace Kvapi::PixelConversions
