// A pixel-conversion script: a fixed sequence of kernel calls (nodes) that converts a small
// group of lines of one frame-piece layout into another, through intermediate line buffers
// that hold just what one step hands to the next. Building allocates everything; a run
// only writes the caller's line addresses into the node records and calls the kernels.
#pragma once

#include <cstdint>
#include <vector>

#include "KvMxFramePieceProps.h"
#include "KvapiResult.h"
#include "Matrix/PixelConversions/PxCnvKernel.h"
#include "Matrix/PixelConversions/PxCnvRegistry.h"

namespace Kvapi::PixelConversions {

struct PxCnvStage;

/// One node to build: the kernel of a conversion and kind, the stage it reads and the one
/// it writes, the first line of its step in each, and the phase counter it uses.
struct PxCnvNodeDesc
{
    PxCnvImplType m_ImplType = PXCNV_UNDEFINED;
    const PxCnvConversion* m_Conversion = nullptr;
    const PxCnvStage* m_SrcStage = nullptr;
    int32_t m_SrcLine = 0;
    const PxCnvStage* m_DstStage = nullptr;
    int32_t m_DstLine = 0;
    int32_t m_PhaseIndex = 0;
};

/// One point of a conversion chain.
struct PxCnvStage
{
    enum Kind : int32_t { SOURCE = 0, BUFFER = 1, DESTINATION = 2 };

    int32_t m_Kind = SOURCE;
    int32_t m_Index = 0;  ///< 0 the source; an intermediate stage i uses buffer i - 1
    PxCnvImplType m_ReaderType = PXCNV_UNDEFINED;
    const PxCnvConversion* m_Reader = nullptr;
    PxCnvImplType m_WriterType = PXCNV_UNDEFINED;
    const PxCnvConversion* m_Writer = nullptr;
    int32_t m_LinesPerRun = 1;
    int32_t m_LineGroup = 1;  ///< lines the stage holds at one time
    KvMxFramePieceProps m_Props;
    std::vector<PxCnvNodeDesc> m_NodeDescs;  ///< the nodes that read this stage, in order
    PxCnvStage* m_Next = nullptr;
    int32_t m_Pending = 0;
};

struct PxCnvNode
{
    PxCnvKernel m_Kernel = nullptr;
    PxCnvKernelArgs m_Args;
    int32_t m_SrcLine = 0;
    int32_t m_DstLine = 0;
    int32_t m_PhaseIndex = 0;
    // What the kernel is, for inspection.
    const PxCnvConversion* m_Conversion = nullptr;
    PxCnvImplType m_ImplType = PXCNV_UNDEFINED;
};

class PxCnvScript
{
public:
    static constexpr int kMaxPlanes = 3;
    static constexpr int kMaxLines = 8;

    struct RunReport
    {
        int32_t m_NumSrcLines = 0;
        int32_t m_NumDstLines = 0;
    };

    struct Info
    {
        KvMxFramePieceProps m_SrcProps;
        KvMxFramePieceProps m_DstProps;
        int32_t m_SrcLinesPerRun = 0;
        std::vector<int32_t> m_SrcFactors;
        int32_t m_DstLinesPerRun = 0;
        std::vector<int32_t> m_DstFactors;
        int32_t m_Cycle = 1;
    };

    /// The lines of one intermediate stage, one aligned block per plane.
    class NodeBuffer
    {
    public:
        NodeBuffer() = default;
        NodeBuffer(const NodeBuffer&) = delete;
        NodeBuffer& operator=(const NodeBuffer&) = delete;
        virtual ~NodeBuffer() { Free(); }

        /// Lines of 16-byte aligned, 16-byte padded rows per plane; KVAPI_E_OUT_OF_MEM
        /// keeps the planes allocated so far.
        KVAPI_RESULT Allocate(int lines, const KvMxFramePieceProps& props);
        void Free();

        int32_t m_NumPlanes = 0;
        PxCnvLines m_Planes[kMaxPlanes];
        void* m_Blocks[kMaxPlanes] = {};
    };

    PxCnvScript() = default;
    PxCnvScript(const PxCnvScript&) = delete;
    PxCnvScript& operator=(const PxCnvScript&) = delete;
    virtual ~PxCnvScript() { Clear(); }

    virtual Info GetInfo() const;
    /// Converts one group of lines. Only the planes of the record are read: per plane the
    /// lines offered, their addresses and symbols per line. {0, 0} when the script is not
    /// built, or the caller offers fewer planes or lines than a run needs.
    virtual RunReport Run(const PxCnvKernelArgs& caller);
    /// Calls each node's kernel once, in order, carrying the phase counters.
    virtual void RunNodes();
    virtual void Clear();
    /// KVAPI_E_OUT_OF_MEM when a buffer cannot be allocated, KVAPI_E_INTERNAL for nodes that
    /// name no kernel or lines outside the model's limits; the script is then unusable.
    virtual KVAPI_RESULT Build(const std::vector<PxCnvNodeDesc>& descs,
                               const KvMxFramePieceProps& srcProps,
                               const KvMxFramePieceProps& dstProps);

    void ResetCounters();
    /// Counter 0: the phase of the nodes that read the caller's source. No-op without
    /// counters.
    void SetFirstPhase(int32_t phase);
    /// The last counter: the phase of the nodes that write the caller's destination.
    void SetLastPhase(int32_t phase);

    bool IsBuilt() const { return m_Built; }
    int GetNumNodes() const { return m_NumNodes; }
    const PxCnvNode& GetNode(int i) const { return m_Nodes[i]; }
    int GetNumBuffers() const { return m_NumBuffers; }
    const std::vector<int32_t>& GetPhases() const { return m_Phases; }

private:
    KVAPI_RESULT BuildNode(const PxCnvNodeDesc& d, PxCnvNode& n);

    KvMxFramePieceProps m_SrcProps;
    KvMxFramePieceProps m_DstProps;
    int32_t m_Cycle = 1;
    int32_t m_SrcLinesPerRun = 0;
    int32_t m_SrcFactors[kMaxPlanes] = {1, 1, 1};
    int32_t m_DstLinesPerRun = 0;
    int32_t m_DstFactors[kMaxPlanes] = {1, 1, 1};
    int32_t m_NumNodes = 0;
    PxCnvNode* m_Nodes = nullptr;
    int32_t m_NumBuffers = 0;
    NodeBuffer* m_Buffers = nullptr;
    int32_t m_NumSrcPlanes = 0;
    uint8_t** m_SrcSlots[kMaxPlanes][kMaxLines] = {};
    int32_t m_NumDstPlanes = 0;
    uint8_t** m_DstSlots[kMaxPlanes][kMaxLines] = {};
    std::vector<int32_t> m_Phases;
    bool m_Built = false;
    // Prepared by Build for Run: the lines each plane needs, and where each slot's line
    // comes from.
    struct SlotRef
    {
        uint8_t** slot;
        bool source;
        int plane;
        int line;
    };
    int32_t m_SrcNeeded[kMaxPlanes] = {};
    int32_t m_DstNeeded[kMaxPlanes] = {};
    std::vector<SlotRef> m_SlotRefs;
};

} // namespace Kvapi::PixelConversions
