// Turns a conversion request (source and destination piece properties, optional stream
// requests) into a built script: the steps the request needs, covered by registered
// conversions of the fastest kinds the CPU runs and the fewest conversions, ordered so
// that each accepts what the previous one produces, laid out in stages and scheduled one
// node per kernel call in streaming order. One side is always UYVY422_10B.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "KvMxFramePieceProps.h"
#include "KvapiResult.h"
#include "Matrix/PixelConversions/PxCnvRegistry.h"
#include "Matrix/PixelConversions/PxCnvScript.h"
#include "Xp/Base/XpCpu.h"

namespace Kvapi::PixelConversions {

struct PxCnvRequest
{
    KvMxFramePieceProps m_SrcProps;
    KvMxFramePieceProps m_DstProps;
    /// 0, or the step of "CnvQ2si_Full" (bit 5), unpack V210 (bit 26), or unpack when the
    /// source is V210 (bit 23).
    uint64_t m_SrcRequest = 0;
    /// 0, or the step of "CnvFull_Q2si" (bit 4), pack V210 (bit 25), or pack when the
    /// destination is V210 (bit 22).
    uint64_t m_DstRequest = 0;
};

class PxCnvScriptGen
{
public:
    using Chain = std::vector<std::pair<PxCnvImplType, const PxCnvConversion*>>;

    /// With the features of this process's CPU.
    PxCnvScriptGen();
    explicit PxCnvScriptGen(const CpuFeatures& cpu);
    virtual ~PxCnvScriptGen() = default;

    /// KVAPI_E_INVALID_FORMAT when neither side is UYVY422_10B; KVAPI_E_NOT_SUPPORTED for a
    /// request outside the allowed values, a side in no layout family or a chain that
    /// cannot be ordered; KVAPI_E_INTERNAL when nothing is to be done or nothing covers
    /// it; the result of building the script otherwise.
    KVAPI_RESULT Generate(const PxCnvRequest& request, PxCnvScript& script);
    KVAPI_RESULT Generate(const KvMxFramePieceProps& src, const KvMxFramePieceProps& dst,
                          PxCnvScript& script);

    // The stages of Generate, apart for inspection.
    std::vector<uint64_t> RequiredSteps() const;
    /// Empty when nothing covers the steps; ordered false when the chosen conversions
    /// cannot be put in an order in which each accepts what the previous one made.
    Chain PlanChain(const std::vector<uint64_t>& steps, bool& ordered) const;

    uint64_t m_FirstSteps = 0;
    KvMxFramePieceProps m_SrcProps;
    KvMxFramePieceProps m_DstProps;
    uint64_t m_LastSteps = 0;
    CpuFeatures m_CpuFeatures;

private:
    Chain CoverSteps(std::vector<uint64_t> steps, const std::vector<PxCnvImplType>& kinds,
                     bool& ordered) const;
    bool OrderChain(Chain chosen, int current, Chain& chain) const;
    std::vector<std::unique_ptr<PxCnvStage>> BuildStages(const Chain& chain) const;
    static std::vector<PxCnvNodeDesc> ScheduleNodes(std::vector<std::unique_ptr<PxCnvStage>>& stages);
    uint64_t DepthStep() const;
    uint64_t LayoutStep() const;
    uint64_t ScaleStep() const;
};

} // namespace Kvapi::PixelConversions
