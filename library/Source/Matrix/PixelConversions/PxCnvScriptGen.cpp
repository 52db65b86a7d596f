/*
 * Turns a conversion request into a built script through a pipeline that Generate drives. The
 * request becomes a list of step bits, registered conversions are picked to cover them, the picks
 * are put in an order their pixel formats accept, and the chain is laid out as stages whose kernel
 * calls are scheduled and handed to PxCnvScript::Build. Step selection and ordering read the
 * request from members, so these must be filled before RequiredSteps or PlanChain is called. UYVY
 * is the hub of the layouts: a layout step leads either from it or to it.
 */
#include "Matrix/PixelConversions/PxCnvScriptGen.h"

#include <algorithm>
#include <functional>

namespace Kvapi::PixelConversions {

namespace {

enum Family { NO_FAMILY, UYVY, RGB, V210_FAMILY, LUMA, P420_2, P422, P422_2, YUYV };

Family FamilyOf(const MxPixelFormatProps& f)
{
    if (f.IsUyvy())
        return UYVY;
    if (f.IsBgr())
        return RGB;
    if (f.IsV210())
        return V210_FAMILY;
    if (f.IsY())
        return LUMA;
    if (f.IsYuv420P2())
        return P420_2;
    if (f.IsYuv422P())
        return P422;
    if (f.IsYuv422P2())
        return P422_2;
    if (f.IsYuyv())
        return YUYV;
    return NO_FAMILY;
}

// One non-UYVY family with its step in each direction. UYVY needs no row because LayoutStep looks
// up the other side.
struct LayoutSteps
{
    Family family;
    uint64_t fromUyvy, toUyvy;
};

constexpr LayoutSteps kLayoutSteps[] = {
    {RGB, PXCNV_STEP_UYVY_TO_RGB, PXCNV_STEP_RGB_TO_UYVY},
    {V210_FAMILY, PXCNV_STEP_UYVY_TO_V210, PXCNV_STEP_V210_TO_UYVY},
    {LUMA, PXCNV_STEP_UYVY_TO_Y, PXCNV_STEP_Y_TO_UYVY},
    {P420_2, PXCNV_STEP_UYVY_TO_420P2, PXCNV_STEP_420P2_TO_UYVY},
    {P422, PXCNV_STEP_UYVY_TO_422P, PXCNV_STEP_422P_TO_UYVY},
    {P422_2, PXCNV_STEP_UYVY_TO_422P2, PXCNV_STEP_422P2_TO_UYVY},
    {YUYV, PXCNV_STEP_UYVY_TO_YUYV, PXCNV_STEP_YUYV_TO_UYVY},
};

} // namespace

PxCnvScriptGen::PxCnvScriptGen()
{
    GetCpuFeatures(m_CpuFeatures);
}

PxCnvScriptGen::PxCnvScriptGen(const CpuFeatures& cpu) : m_CpuFeatures(cpu) {}

KVAPI_RESULT PxCnvScriptGen::Generate(const KvMxFramePieceProps& src,
                                      const KvMxFramePieceProps& dst, PxCnvScript& script)
{
    PxCnvRequest request;
    request.m_SrcProps = src;
    request.m_DstProps = dst;
    return Generate(request, script);
}

KVAPI_RESULT PxCnvScriptGen::Generate(const PxCnvRequest& request, PxCnvScript& script)
{
    if (request.m_SrcProps.GetPixelFormat() != UYVY422_10B
        && request.m_DstProps.GetPixelFormat() != UYVY422_10B)
        return KVAPI_E_INVALID_FORMAT;
    // The step functions and OrderChain read these members instead of taking parameters, so one
    // generator object can work on only one request at a time.
    m_SrcProps = request.m_SrcProps;
    m_DstProps = request.m_DstProps;

    const uint64_t src = request.m_SrcRequest;
    if (src != 0 && src != PXCNV_STEP_Q2SI_TO_FULL && src != PXCNV_REQ_UNPACK_IF_V210
        && src != PXCNV_STEP_UNPACK_V210)
        return KVAPI_E_NOT_SUPPORTED;
    // The conditional request is resolved here, so a V210 source gets the concrete unpack step
    // that conversions are matched against.
    m_FirstSteps = m_SrcProps.m_PxFmt.IsV210() && src == PXCNV_REQ_UNPACK_IF_V210
                     ? uint64_t(PXCNV_STEP_UNPACK_V210) : src;
    const uint64_t dst = request.m_DstRequest;
    if (dst != 0 && dst != PXCNV_STEP_FULL_TO_Q2SI && dst != PXCNV_REQ_PACK_IF_V210
        && dst != PXCNV_STEP_PACK_V210)
        return KVAPI_E_NOT_SUPPORTED;
    m_LastSteps = m_DstProps.m_PxFmt.IsV210() && dst == PXCNV_REQ_PACK_IF_V210
                    ? uint64_t(PXCNV_STEP_PACK_V210) : dst;

    // No conversion changes the layout between UYVY and BGRX or a format without a layout.
    if (FamilyOf(m_SrcProps.m_PxFmt) == NO_FAMILY || FamilyOf(m_DstProps.m_PxFmt) == NO_FAMILY)
        return KVAPI_E_NOT_SUPPORTED;

    const std::vector<uint64_t> steps = RequiredSteps();
    if (steps.empty())
        return KVAPI_E_INTERNAL;
    bool ordered = true;
    // A chain that cannot be ordered still comes back non-empty, so emptiness and the ordered flag
    // are tested separately and give different errors.
    const Chain chain = PlanChain(steps, ordered);
    if (chain.empty())
        return KVAPI_E_INTERNAL;
    if (!ordered)
        return KVAPI_E_NOT_SUPPORTED;
    // The node descriptors hold raw pointers to these stages, so the stages must stay alive until
    // Build returns.
    auto stages = BuildStages(chain);
    const std::vector<PxCnvNodeDesc> descs = ScheduleNodes(stages);
    if (descs.empty())
        return KVAPI_E_INTERNAL;
    return script.Build(descs, m_SrcProps, m_DstProps);
}

uint64_t PxCnvScriptGen::DepthStep() const
{
    const int from = m_SrcProps.m_PxFmt.m_BitsPerSym, to = m_DstProps.m_PxFmt.m_BitsPerSym;
    if (from == 8 && to == 10)
        return PXCNV_STEP_8_TO_10;
    if (from == 10 && to == 8)
        return PXCNV_STEP_10_TO_8;
    if (from == 10 && to == 16)
        return PXCNV_STEP_10_TO_16;
    if (from == 16 && to == 10)
        return PXCNV_STEP_16_TO_10;
    return 0;
}

uint64_t PxCnvScriptGen::LayoutStep() const
{
    const Family from = FamilyOf(m_SrcProps.m_PxFmt), to = FamilyOf(m_DstProps.m_PxFmt);
    // True when both sides are UYVY or neither is, and then there is no layout step. With RGB to
    // UYVY, the other family is RGB and the row's toUyvy step is returned.
    if ((from == UYVY) == (to == UYVY))
        return 0;
    const Family other = from == UYVY ? to : from;
    for (const LayoutSteps& row : kLayoutSteps)
        if (row.family == other)
            return from == UYVY ? row.fromUyvy : row.toUyvy;
    return 0;
}

uint64_t PxCnvScriptGen::ScaleStep() const
{
    // Guards the two divisions below against a zero divisor.
    if (m_DstProps.m_NumLines <= 0 || m_DstProps.m_Width <= 0)
        return 0;
    const int r = m_SrcProps.m_NumLines / m_DstProps.m_NumLines;
    const int w = m_SrcProps.m_Width / m_DstProps.m_Width;
    // Both axes must shrink by the same factor: 1920x1080 to 960x540 gives 2 and 2, hence the
    // halving step. Enlarging gives a quotient of 0 and no step.
    if (r == 4 && w == 4)
        return PXCNV_STEP_SCALE4;
    if (r == 2 && w == 2)
        return PXCNV_STEP_SCALE2;
    return 0;
}

std::vector<uint64_t> PxCnvScriptGen::RequiredSteps() const
{
    std::vector<uint64_t> steps;
    auto add = [&steps](uint64_t step) {
        if (step != 0)
            steps.push_back(step);
    };
    add(m_FirstSteps);
    // Both branches put scaling next to the UYVY422_10B side. This order does not decide the
    // chain: CoverSteps sorts the combinations by value and OrderChain arranges the picks by
    // format.
    if (m_DstProps.GetPixelFormat() == UYVY422_10B) {
        add(DepthStep());
        add(LayoutStep());
        add(ScaleStep());
    } else {
        add(ScaleStep());
        add(LayoutStep());
        add(DepthStep());
    }
    add(m_LastSteps);
    // With equal formats and no other work, a copy step keeps the list from being empty, which
    // Generate would report as an error.
    if (steps.empty() && m_SrcProps.m_PxFmt == m_DstProps.m_PxFmt
        && m_SrcProps.GetPixelFormat() == UYVY422_10B)
        steps.push_back(PXCNV_STEP_COPY);
    return steps;
}

PxCnvScriptGen::Chain PxCnvScriptGen::PlanChain(const std::vector<uint64_t>& steps, bool& ordered) const
{
    std::vector<PxCnvImplType> kinds;
    if (m_CpuFeatures.m_avx2)
        kinds.push_back(PXCNV_AVX2);
    if (m_CpuFeatures.m_sse41)
        kinds.push_back(PXCNV_SSE41);
    if (m_CpuFeatures.m_ssse3)
        kinds.push_back(PXCNV_SSSE3);
    // The portable kinds are added whatever the CPU offers, so there is always something to try.
    kinds.push_back(PXCNV_OPT_C);
    kinds.push_back(PXCNV_REF);

    Chain best;
    ordered = true;
    // Each pass drops one more kind from the front, while CoverSteps may still fall back to the
    // later ones. If starting at AVX2 takes three conversions and starting at SSSE3 takes two, the
    // second wins; on a tie the earlier start stays.
    for (size_t p = 0; p < kinds.size(); ++p) {
        bool candidateOrdered = true;
        Chain candidate = CoverSteps(steps, {kinds.begin() + ptrdiff_t(p), kinds.end()}, candidateOrdered);
        const bool portable = kinds[p] == PXCNV_OPT_C || kinds[p] == PXCNV_REF;
        // A SIMD chain with fewer conversions (a fused one) beats a longer one started at
        // a faster kind; the portable kinds never displace a SIMD chain.
        if ((best.empty() && !candidate.empty())
            || (!portable && !candidate.empty() && candidate.size() < best.size())) {
            best = std::move(candidate);
            ordered = candidateOrdered;
        }
    }
    return best;
}

// Greedy cover: for each kind in turn, it keeps taking the conversion that matches the largest
// combination of remaining steps, and moves to the next kind when none matches. The steps are
// passed by value because they are consumed.
PxCnvScriptGen::Chain PxCnvScriptGen::CoverSteps(std::vector<uint64_t> steps,
                                                 const std::vector<PxCnvImplType>& kinds,
                                                 bool& ordered) const
{
    Chain chosen;
    const auto& list = PxCnvRegistry::GetList();
    for (PxCnvImplType kind : kinds) {
        bool matched = true;
        while (!steps.empty() && matched) {
            // Every OR of a subset of the remaining steps, the largest value first.
            std::vector<uint64_t> combos{0};
            for (uint64_t step : steps) {
                // The size is fixed before the inner loop because the vector grows inside it.
                // Steps 1 and 4 turn {0} into {0, 1}, then {0, 1, 4, 5}, tried as 5, 4, 1.
                const size_t n = combos.size();
                for (size_t i = 0; i < n; ++i)
                    combos.push_back(combos[i] | step);
            }
            std::sort(combos.begin(), combos.end(), std::greater<>());
            matched = false;
            for (uint64_t combo : combos) {
                // Zero sorts last, so reaching it means no combination matched; matched stays
                // false and the next kind gets its turn.
                if (combo == 0)
                    break;
                // The mask must be equal, so a conversion that does more than the remaining steps
                // ask for is not taken.
                const auto it = std::find_if(list.begin(), list.end(), [&](const PxCnvConversion* c) {
                    return c->GetStepMask() == combo && c->GetKernel(kind) != nullptr;
                });
                if (it == list.end())
                    continue;
                const uint64_t mask = (*it)->GetStepMask();
                std::erase_if(steps, [mask](uint64_t s) { return (s & mask) == s; });
                chosen.emplace_back(kind, *it);
                matched = true;
                break;
            }
        }
    }

    Chain chain;
    ordered = OrderChain(chosen, m_SrcProps.GetPixelFormat(), chain);
    return ordered ? chain : chosen;  // unordered, it still counts what it covers
}

// Each pick accepts the format the previous one made. The preferred pick is a source-side
// unpack, then a step that keeps the format (other than the destination-side one), then
// the first that accepts it; when that pick leaves conversions nothing accepts (a depth
// step of a faster kind chosen before the layout step it must follow), the other
// candidates are tried in turn.
bool PxCnvScriptGen::OrderChain(Chain chosen, int current, Chain& chain) const
{
    // Everything has been placed, which ends the recursion with success.
    if (chosen.empty())
        return true;
    std::vector<size_t> candidates;
    for (size_t i = 0; i < chosen.size(); ++i)
        if (chosen[i].second->GetOutputFormat(current) != -1)
            candidates.push_back(i);
    auto preferred = std::find_if(candidates.begin(), candidates.end(), [&](size_t i) {
        return chosen[i].second->GetStepMask() == m_FirstSteps;
    });
    if (preferred == candidates.end())
        preferred = std::find_if(candidates.begin(), candidates.end(), [&](size_t i) {
            const PxCnvConversion* c = chosen[i].second;
            return c->GetOutputFormat(current) == current && c->GetStepMask() != m_LastSteps;
        });
    // Moves the preferred index to the front and keeps the others in order: {0, 2, 3} with 3
    // preferred becomes {3, 0, 2}.
    if (preferred != candidates.end())
        std::rotate(candidates.begin(), preferred, preferred + 1);
    for (size_t pick : candidates) {
        const auto picked = chosen[pick];
        Chain rest = chosen;
        const PxCnvKernel kernel = picked.second->GetKernel(picked.first);
        // The copy still contains the pick, so the search finds an entry and erase is not given
        // the end iterator.
        rest.erase(std::find_if(rest.begin(), rest.end(), [kernel](const auto& c) {
            return c.second->GetKernel(c.first) == kernel;
        }));
        const size_t mark = chain.size();
        chain.push_back(picked);
        if (OrderChain(std::move(rest), picked.second->GetOutputFormat(current), chain))
            return true;
        // The chain is shared by all recursion levels, so a failed attempt must be undone before
        // the next candidate is tried.
        chain.resize(mark);
    }
    return false;
}

// A chain of n conversions gives n + 1 stages, each conversion reading one and writing the next.
// Stages are held by pointer so that the references, m_Next and the descriptors stay valid while
// the vector grows.
std::vector<std::unique_ptr<PxCnvStage>> PxCnvScriptGen::BuildStages(const Chain& chain) const
{
    std::vector<std::unique_ptr<PxCnvStage>> stages;
    auto first = std::make_unique<PxCnvStage>();
    first->m_Props.Init(m_SrcProps.GetPixelFormat(), m_SrcProps.m_Width, 1, -1);
    stages.push_back(std::move(first));

    for (const auto& [kind, c] : chain) {
        PxCnvStage& s = *stages.back();
        s.m_ReaderType = kind;
        s.m_Reader = c;
        s.m_LineGroup = std::max(s.m_Writer != nullptr ? s.m_Writer->m_DstLines : 1, c->m_SrcLines);
        // When a reader needs more lines than a run delivers here, all stages so far are scaled up
        // together to keep their ratios. If a conversion takes 4 lines and makes 1, the counts are
        // 4 and 1; a following reader of 2 lines turns them into 8 and 2.
        if (s.m_LinesPerRun < c->m_SrcLines)
            for (auto& stage : stages)
                stage->m_LinesPerRun *= c->m_SrcLines;
        auto next = std::make_unique<PxCnvStage>();
        next->m_Index = int32_t(stages.size());
        next->m_WriterType = kind;
        next->m_Writer = c;
        const uint64_t mask = c->GetStepMask();
        const int width = s.m_Props.m_Width / ((mask & PXCNV_STEP_SCALE2) ? 2 : (mask & PXCNV_STEP_SCALE4) ? 4 : 1);
        next->m_Props.Init(c->GetOutputFormat(s.m_Props.GetPixelFormat()), width, 1, -1);
        next->m_LinesPerRun = c->m_SrcLines > 0 ? s.m_LinesPerRun * c->m_DstLines / c->m_SrcLines : 0;
        // Provisional: if another conversion reads this stage, the next pass raises the group to
        // that reader's line count when it is larger.
        next->m_LineGroup = c->m_DstLines;
        s.m_Next = next.get();
        stages.push_back(std::move(next));
    }
    for (auto& stage : stages)
        stage->m_Kind = PxCnvStage::BUFFER;
    stages.front()->m_Kind = PxCnvStage::SOURCE;
    stages.back()->m_Kind = PxCnvStage::DESTINATION;

    for (size_t i = 0; i + 1 < stages.size(); ++i) {
        PxCnvStage& s = *stages[i];
        const PxCnvStage& n = *stages[i + 1];
        const PxCnvConversion* r = s.m_Reader;
        if (r->m_SrcLines <= 0)
            continue;  // a generator reads nothing: never part of a chain
        // Line positions wrap at the group size, so a stage of 4 lines per run and a group of 2 is
        // addressed as 0, 1, 0, 1. The schedule must therefore consume a group before it is
        // overwritten.
        for (int e = 0, m = 0; e < s.m_LinesPerRun; e += r->m_SrcLines, m += r->m_DstLines)
            s.m_NodeDescs.push_back({s.m_ReaderType, r, &s, e % s.m_LineGroup, &n,
                                     m % n.m_LineGroup, s.m_Index});
    }
    return stages;
}

std::vector<PxCnvNodeDesc> PxCnvScriptGen::ScheduleNodes(std::vector<std::unique_ptr<PxCnvStage>>& stages)
{
    std::vector<PxCnvNodeDesc> out;
    if (stages.empty())
        return out;
    // Index of the next unscheduled node per stage. It outlives a single visit because a stage is
    // entered again each time its group fills.
    std::vector<size_t> taken(stages.size(), 0);
    // Depth first: a node runs as soon as the lines it reads are in its source stage.
    std::function<void(size_t)> visit = [&](size_t i) {
        PxCnvStage& s = *stages[i];
        // The first test must come first: the destination stage has no nodes and no reader, and
        // m_Reader would be null there.
        while (taken[i] < s.m_NodeDescs.size() && s.m_Pending >= s.m_Reader->m_SrcLines) {
            const PxCnvNodeDesc& d = s.m_NodeDescs[taken[i]++];
            s.m_Pending -= s.m_Reader->m_SrcLines;
            out.push_back(d);
            PxCnvStage& next = *stages[i + 1];
            next.m_Pending += s.m_Reader->m_DstLines;
            // Descends only when a whole group is ready. With a 1-to-1 conversion A, a 2-to-1
            // conversion B and 4 source lines, the order is A A B A A B, so B empties the two-line
            // buffer before A refills it.
            if (next.m_Pending == next.m_LineGroup)
                visit(i + 1);
        }
    };
    // The whole run's source lines are available from the start; the other stages begin at zero
    // and fill as nodes are scheduled.
    stages.front()->m_Pending = stages.front()->m_LinesPerRun;
    visit(0);
    return out;
}

} // namespace Kvapi::PixelConversions
