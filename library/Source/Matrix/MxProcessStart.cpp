// The process's start-up and stop, its frame-collection cache, and the calls out of the
// control state onto the real sides.
#include <algorithm>
#include <chrono>
#include <thread>

#include "Device/Core/Device.h"
#include "Matrix/MxControlThread.h"
#include "Matrix/MxFrameImpl.h"
#include "Matrix/MxProcessImpl.h"
#include "Matrix/MxRowConfig.h"
#include "Matrix/MxUtility.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi::Hlm1_0 {

namespace {

// 54 MHz ticks in 100 s: the frame period is this over the rate in hundredths.
constexpr int64_t kMxStartTicksPer100s = 5400000000LL;
// 10 ms at 54 MHz; StartPlan stores it as the plan's input clock delay.
constexpr int64_t kMxStartLateMarginTicks = 540000;
// A stop waits this long for the control thread before it gives up on it.
constexpr int kMxStopWaitMs = 2000;

bool MxStartIsLevelBCode(int code)
{
    return code == 51 || code == 53 || code == 55 || code == 57 || code == 59 || code == 61;
}

// Gives -1 both for a null channel and for a failed read, so a caller can test one value for "no
// counter".
int64_t MxStartFrameCounter(HdChannel* c)
{
    int64_t frame = -1;
    return c != nullptr && KvapiSucceeded(c->GetCurFrame(&frame)) ? frame : -1;
}

} // namespace

/// The control state's calls out, onto the process's sides and pools.
class MxProcessSides : public IMxControlSides
{
public:
    explicit MxProcessSides(MxProcessImpl& p) : m_P(p) {}
    int64_t GetRefClock() override { return int64_t(m_P.GetRefClock()); }
    int64_t ReadInputClock(int input) override
    {
        // An input whose own clock can't be read uses the process's reference clock instead.
        uint64_t count = 0;
        return KvapiSucceeded(m_P.GetInputSide(input).ReadRefClock(count)) ? int64_t(count) : GetRefClock();
    }
    void InputSetNextFrame(int input, int buf) override { m_P.GetInputSide(input).SetNextFrame(buf); }
    int64_t InputFrameCounter(int input) override
    {
        // A USB channel's interrupts name slots, not counter values: nothing to compare.
        MxPreProcess& side = m_P.GetInputSide(input);
        return MxStartFrameCounter(side.IsUsb() ? nullptr : side.GetChannel(0));
    }
    void InputStartTransfer(int input, int buf, MxFrameImpl& f) override
    {
        m_P.GetInputSide(input).StartTransfer(buf, f);
    }
    void InputStartDecode(int input, MxFrameImpl& f) override { m_P.GetInputSide(input).StartDecode(f); }
    void StartEncode(int k, MxFrameImpl& f) override { m_P.GetEncoder(k).StartEncode(f); }
    void OutputStartTransfer(int j, int buf, MxFrameImpl& f) override { m_P.GetOutputSide(j).StartTransfer(buf, f); }
    void OutputSetNextFrame(int j, int buf) override { m_P.GetOutputSide(j).SetNextFrame(buf); }
    int64_t OutputFrameCounter(int j) override { return MxStartFrameCounter(m_P.GetOutputSide(j).GetChannel(0)); }
    void StartPhase(KvMxData& d) override { m_P.GetUserProcess().StartPhase(d); }
    // An input's collection holds a frame for each row the input feeds and lives in the pool of
    // the first of these rows; without an input the row's own pool is used. The status is set on
    // each frame before the list goes out. An empty list means that no collection came, as when
    // the process stops.
    std::vector<MxFrameImpl*> TakeFrames(int input, int row, int64_t frame, int kind, int status) override
    {
        const int poolRow = input >= 0 ? m_P.m_InputFirstRow[size_t(input)] : row;
        MxFrameCollection* c = m_P.TakeFrameCollection(poolRow, frame, kind);
        if (c == nullptr)
            return {};
        for (MxFrameImpl* f : c->m_Frames)
            f->m_Status = status;
        return c->m_Frames;
    }

private:
    MxProcessImpl& m_P;
};

bool MxProcessImpl::SharesFrameMemory(const MxPortData& output, const MxPortData& input)
{
    // Link by link: every link's output port on the pair of that link's input port (one
    // buffer index names the frame on every link).
    if (output.m_Ports.empty() || output.m_Ports.size() != input.m_Ports.size())
        return false;
    for (size_t k = 0; k < output.m_Ports.size(); ++k) {
        const MxPhysPort& o = output.m_Ports[k];
        const MxPhysPort& i = input.m_Ports[k];
        // Ports count from 1, so 1 and 2 give pair 0, and 3 and 4 give pair 1. Ports 2 and 3 are
        // neighbours but don't share a memory.
        if (!o.m_Device || o.m_Device.Get() != i.m_Device.Get() || (o.m_Port - 1) / 2 != (i.m_Port - 1) / 2)
            return false;
    }
    return true;
}

bool MxProcessImpl::IsControlThreadRunning() const
{
    return m_pControlThread != nullptr && m_pControlThread->IsRunning();
}

// Describes one collection for the input: its rows in ascending order, its standards and the
// current generation as version. It reads the rows from m_Plan, so StartPlan must have run.
MxFrameDesc MxProcessImpl::InputDesc(int input) const
{
    MxFrameDesc desc;
    for (size_t r = 0; r < m_Plan.m_Rows.size(); ++r)
        if (m_Plan.m_Rows[r].m_Input == input)
            desc.m_Rows.push_back({m_Rows[r].m_pConfig, int(r)});
    desc.m_VidStd = m_Inputs[size_t(input)].GetVidStd();
    desc.m_LinkStd = m_Inputs[size_t(input)].GetLinkStd();
    desc.m_Version = m_CacheGeneration;
    return desc;
}

// Checks the configuration before any thread exists and sets rows for the later steps. It also
// empties the pools and gives the rows their next generation, and these two effects remain when a
// check fails.
KVAPI_RESULT MxProcessImpl::StartChecks(int& rows)
{
    rows = ComputeRowsInUse();
    for (int r = 0; r < kMaxRows; ++r) {
        ClearPools(m_Rows[size_t(r)]);
        // One ahead, because Start raises m_CacheGeneration after the checks and the plan have
        // succeeded. With the counter at 4 the rows expect 5, and FillCache later stamps 5 on its
        // collections. A failed check leaves the counter at 4, so the next attempt arrives at 5
        // again.
        m_Rows[size_t(r)].m_Generation = m_CacheGeneration + 1;
    }
    if (rows == 0)
        return KVAPI_E_NOT_ATTACHED;
    // -1 means that no side has been seen yet. The rate carries on from the inputs into the
    // outputs, so both must agree to the hundredth: 5994 beside 6000 is refused.
    int rate = -1;
    for (int i = 0; i < m_NumInputs; ++i) {
        if (const KVAPI_RESULT r = m_Inputs[size_t(i)].PrepareVidStd(); KvapiFailed(r))
            return r;
        const int h = MxUtility::GetFrameRateHundredths(m_Inputs[size_t(i)].GetVidStd());
        if (rate != -1 && h != rate)
            return KVAPI_E_FRAMERATE_MISMATCH;
        rate = h;
    }
    for (int j = 0; j < m_NumOutputs; ++j) {
        if (const KVAPI_RESULT r = m_Outputs[size_t(j)].PrepareVidStd(); KvapiFailed(r))
            return r;
        const int h = MxUtility::GetFrameRateHundredths(m_Outputs[size_t(j)].GetVidStd());
        if (rate != -1 && h != rate)
            return KVAPI_E_FRAMERATE_MISMATCH;
        rate = h;
    }
    // Covers the unused rows below the highest one too: with rows 0 and 2 set up and row 1 left
    // empty, the start fails with KVAPI_E_CONFIG.
    for (int row = 0; row < rows; ++row) {
        const Row& r = m_Rows[size_t(row)];
        if (r.m_pConfig == nullptr)
            return KVAPI_E_CONFIG;
        // A row without an input needs at least one output; a row with an input may have none.
        if (r.m_Input == -1) {
            if (r.m_Outputs.empty())
                return KVAPI_E_NOT_ATTACHED;
            continue;
        }
        const KvVideoStandard in = m_Inputs[size_t(r.m_Input)].GetVidStd();
        for (const int o : r.m_Outputs) {
            const KvVideoStandard out = m_Outputs[size_t(o)].GetVidStd();
            // A row's input and outputs must have the same standard and variant.
            if (out.m_VidStd != in.m_VidStd || out.m_Variant != in.m_Variant)
                return KVAPI_E_INVALID_VIDSTD;
        }
    }
    // Comes after the loop above because it dereferences m_pConfig, which that loop has shown to
    // be non-null for these rows.
    for (int row = 0; row < rows; ++row) {
        const Row& r = m_Rows[size_t(row)];
        for (const int o : r.m_Outputs)
            if (const KVAPI_RESULT res = m_Outputs[size_t(o)].CheckRowConfig(*r.m_pConfig); KvapiFailed(res))
                return res;
        if (r.m_Input != -1)
            if (const KVAPI_RESULT res = m_Inputs[size_t(r.m_Input)].CheckRowConfig(*r.m_pConfig); KvapiFailed(res))
                return res;
    }
    return KVAPI_OK;
}

// Works out the delay, the reference port, the clock figures and the buffer sharing in a local
// plan. m_Plan is replaced at the end, so a start refused for its delay leaves the plan of the run
// before in place.
KVAPI_RESULT MxProcessImpl::StartPlan(int rows)
{
    int minDelay = 0;
    double frames = 0;
    if (const KVAPI_RESULT r = GetMinDelay(minDelay, frames); KvapiFailed(r))
        return r;
    int defaultDelay = 0;
    if (const KVAPI_RESULT r = GetMinDelayWithMargin(defaultDelay, frames); KvapiFailed(r))
        return r;
    // -1 stands for a delay that was not set and takes the minimum plus one. With a minimum of 4,
    // an unset delay becomes 5, a set 4 is accepted and a set 3 is refused.
    int delay = m_Delay;
    if (delay == -1)
        delay = defaultDelay;
    else if (delay < minDelay)
        return KVAPI_E_INVALID_DELAY;

    MxControlPlan plan;
    plan.m_Delay = delay;
    plan.m_NumPhases = std::max(m_NumPhases, 1);
    // Two phases give a margin of 2, or 4 when there are output rows.
    plan.m_LateMargin = m_NumPhases + (m_NumOutputRows > 0 ? 2 : 0);
    // The reference port: a level-B output beats any other, then the highest port value.
    m_RefOutput = m_RefInput = -1;
    if (m_NumOutputs > 0) {
        int best = 0;
        for (int j = 1; j < m_NumOutputs; ++j) {
            const bool lb = MxStartIsLevelBCode(m_Outputs[size_t(j)].GetVidStd().m_VidStd);
            const bool bestLb = MxStartIsLevelBCode(m_Outputs[size_t(best)].GetVidStd().m_VidStd);
            // The comparison is strict, so on a tie the output with the lower index stays the
            // reference.
            if ((lb && !bestLb) ||
                (lb == bestLb && m_Outputs[size_t(j)].GetMaxPortValue() > m_Outputs[size_t(best)].GetMaxPortValue()))
                best = j;
        }
        m_RefOutput = best;
        plan.m_LevelBOutput = MxStartIsLevelBCode(m_Outputs[size_t(best)].GetVidStd().m_VidStd);
    } else if (m_NumInputs > 0) {
        // An input becomes the reference when there are no outputs at all.
        int best = 0;
        for (int i = 1; i < m_NumInputs; ++i)
            if (m_Inputs[size_t(i)].GetMaxPortValue() > m_Inputs[size_t(best)].GetMaxPortValue())
                best = i;
        m_RefInput = best;
    }
    // Tells every output, not just the chosen one, so that a choice made by an earlier start is
    // withdrawn.
    for (int j = 0; j < m_NumOutputs; ++j)
        m_Outputs[size_t(j)].SetReference(j == m_RefOutput);
    plan.m_RefOutput = m_RefOutput;
    plan.m_RefInput = m_RefInput;
    const KvVideoStandard refStd =
        m_RefOutput >= 0 ? m_Outputs[size_t(m_RefOutput)].GetVidStd() : m_Inputs[size_t(std::max(m_RefInput, 0))].GetVidStd();
    // Kept at 1 or more, because it is the divisor of the next step.
    const int refRate = std::max(MxUtility::GetFrameRateHundredths(refStd), 1);
    // A rate of 5000 gives 1080000 ticks, which is 20 ms; 5994 gives 900900, with the fraction
    // dropped.
    plan.m_FramePeriod = kMxStartTicksPer100s / refRate;
    if (m_NumInputs > 0) {
        const KvVideoStandard first = m_Inputs[0].GetVidStd();
        const MxFramePropsSdi props(first);
        const int lines = std::max(props.GetNumLines(), 1);
        // The duration of twenty lines of the first input. At a rate of 2500 and 1125 lines:
        // 2160000 * 20 / 1125 = 38400 ticks. Multiplying before dividing by the lines keeps the
        // rounding loss small.
        plan.m_TwentyLines = kMxStartTicksPer100s / std::max(MxUtility::GetFrameRateHundredths(first), 1) * 20 / lines;
        plan.m_InputClockDelay = kMxStartLateMarginTicks;
    }

    // Rows, inputs and outputs with their buffer tables.
    plan.m_Rows.assign(size_t(rows), MxControlPlan::Row());
    plan.m_Inputs.assign(size_t(m_NumInputs), MxControlPlan::Input());
    plan.m_OutputRows.assign(size_t(m_NumOutputRows), MxControlPlan::OutputRow());
    plan.m_OutputPorts.assign(size_t(m_NumOutputs), MxControlPlan::OutputPort());
    // -1 marks an input that no row uses; FillCache skips it.
    m_InputFirstRow.fill(-1);
    for (int j = 0; j < m_NumOutputs; ++j)
        plan.m_OutputPorts[size_t(j)].m_NumBufs = m_Outputs[size_t(j)].GetNumFrameBufs();
    for (int i = 0; i < m_NumInputs; ++i) {
        MxControlPlan::Input& in = plan.m_Inputs[size_t(i)];
        in.m_NumBufs = m_Inputs[size_t(i)].GetNumFrameBufs();
        in.m_LevelB = MxFramePropsSdi(m_Inputs[size_t(i)].GetVidStd()).Is3gLevelB();
    }
    for (int row = 0; row < rows; ++row) {
        const Row& r = m_Rows[size_t(row)];
        MxControlPlan::Row& pr = plan.m_Rows[size_t(row)];
        pr.m_Input = r.m_Input;
        pr.m_OutputRow = r.m_OutputRow;
        pr.m_NumFrames = r.m_pConfig != nullptr ? std::max(r.m_pConfig->m_NumFrames, 1) : 1;
        if (r.m_OutputRow >= 0)
            plan.m_OutputRows[size_t(r.m_OutputRow)].m_Ports = r.m_Outputs;
        if (r.m_Input < 0)
            continue;
        MxControlPlan::Input& in = plan.m_Inputs[size_t(r.m_Input)];
        // Rows are visited in ascending order, so this keeps the lowest row of the input. Its pool
        // serves the whole input, and TakeFrames and FillCache must both go by this index.
        if (m_InputFirstRow[size_t(r.m_Input)] == -1)
            m_InputFirstRow[size_t(r.m_Input)] = row;
        if (!r.m_Outputs.empty())
            in.m_NoOutput = false;
        for (const int o : r.m_Outputs) {
            // An input pairs with one output at most. Once m_SharedOutput is set, a further output
            // counts as not sharing, even on the same pair of ports.
            const bool shares = in.m_SharedOutput == -1 &&
                                SharesFrameMemory(m_Outputs[size_t(o)].GetPortData(), m_Inputs[size_t(r.m_Input)].GetPortData());
            if (shares) {
                in.m_SharedOutput = o;
                plan.m_OutputPorts[size_t(o)].m_SharedInput = r.m_Input;
            }
            // Kind 1 is needed if one output can't play from the input's memory, or if the buffers
            // don't last for the delay. With 16 buffers, 9 remain after the 7 held back: an output
            // delay plus process delay of 9 still fits, 10 does not. Later outputs don't take the
            // choice back.
            if (!shares || in.m_NumBufs - 7 < m_OutputStates[size_t(o)].m_Delay + delay)
                in.m_CollectionKind = 1;
        }
    }
    // The two ports of a pair have one frame memory: an output port on an input's pair that
    // no row of that input sends to still takes its buffers from the input's array, so that
    // play-out and capture never pick the same device buffer.
    for (int o = 0; o < m_NumOutputs; ++o) {
        if (plan.m_OutputPorts[size_t(o)].m_SharedInput >= 0)
            continue;
        for (int i = 0; i < m_NumInputs; ++i) {
            MxControlPlan::Input& in = plan.m_Inputs[size_t(i)];
            // This pairing leaves m_CollectionKind alone, since no frames go from this input to
            // that output.
            if (in.m_SharedOutput == -1 &&
                SharesFrameMemory(m_Outputs[size_t(o)].GetPortData(), m_Inputs[size_t(i)].GetPortData())) {
                in.m_SharedOutput = o;
                plan.m_OutputPorts[size_t(o)].m_SharedInput = i;
                break;
            }
        }
    }
    m_Plan = plan;
    m_Delay = m_Delay == -1 ? -1 : m_Delay;
    return KVAPI_OK;
}

// Starts the sides, then the callback stage, the cache thread and the control thread last, when
// what it drives is up. A failure returns at once with the earlier parts still running; Start then
// calls UndoStart.
KVAPI_RESULT MxProcessImpl::StartThreads(int rows)
{
    const KvMxThreadSettings& workers = m_Options.m_ProcThreads;
    for (int i = 0; i < m_NumInputs; ++i) {
        // The number of rows that this input feeds.
        int fed = 0;
        for (int row = 0; row < rows; ++row)
            fed += m_Rows[size_t(row)].m_Input == i ? 1 : 0;
        const int n = MxChooseNumWorkers(workers, m_Inputs[size_t(i)].GetVidStd().m_VidStd);
        if (const KVAPI_RESULT r = m_Inputs[size_t(i)].Start(fed, n); KvapiFailed(r))
            return r;
    }
    for (int k = 0; k < m_NumOutputRows; ++k) {
        // The first row of this output row that has outputs decides the number of workers, by the
        // standard of its first output. Without such a row it stays at 1.
        int n = 1;
        for (int row = 0; row < rows; ++row)
            if (m_Rows[size_t(row)].m_OutputRow == k && !m_Rows[size_t(row)].m_Outputs.empty()) {
                n = MxChooseNumWorkers(workers, m_Outputs[size_t(m_Rows[size_t(row)].m_Outputs[0])].GetVidStd().m_VidStd);
                break;
            }
        if (const KVAPI_RESULT r = m_Encoders[size_t(k)].StartThreads(n); KvapiFailed(r))
            return r;
    }
    for (int row = 0; row < rows; ++row) {
        Row& r = m_Rows[size_t(row)];
        for (const int o : r.m_Outputs) {
            MxOutpDma& out = m_Outputs[size_t(o)];
            // The output starts on its last buffer, index 15 of 16, so that buffer must be
            // initialised as empty first.
            const int last = out.GetNumFrameBufs() - 1;
            if (const KVAPI_RESULT res = out.InitEmptyFrameBuffer(last); KvapiFailed(res))
                return res;
            std::vector<std::pair<uint32_t, uint32_t>> ids = r.m_pConfig->m_Aux.m_Vpid;
            if (const KVAPI_RESULT res = out.Start(last, ids, false); KvapiFailed(res))
                return res;
        }
    }
    if (const KVAPI_RESULT r = m_UserProcess.Start(m_Plan.m_NumPhases, m_Options.m_CbThreads); KvapiFailed(r))
        return r;
    // Each run gets a new control state, configured before a thread can use it. It holds a
    // reference to *m_pSides, which therefore has to outlive it.
    m_pCore = std::make_unique<MxControlCore>(*m_pSides);
    m_pCore->Configure(m_Plan);
    {
        // Must come before the cache thread starts. With m_AbortWaits still set, FillCache would
        // build nothing, and an old m_CacheFilled would let WaitCacheFilled return before the
        // first pass.
        std::lock_guard<std::mutex> guard(m_PoolLock);
        m_CacheFilled = false;
        m_AbortWaits = false;
    }
    m_pCacheThread = std::make_unique<MxCacheThread>(*this);
    if (const KVAPI_RESULT r = m_pCacheThread->Start(m_Options.m_DmaThreads); KvapiFailed(r))
        return r;
    m_pControlThread = std::make_unique<MxControlThread>(*this, *m_pCore);
    return m_pControlThread->Start(m_Options.m_ProcThreads);
}

// Stops the workers of the sides and the callback stage. The control thread, the cache thread and
// the pools are left to the caller.
void MxProcessImpl::StopStages()
{
    for (int i = 0; i < m_NumInputs; ++i)
        m_Inputs[size_t(i)].StopThreads();
    for (int k = 0; k < m_NumOutputRows; ++k)
        m_Encoders[size_t(k)].StopThreads();
    for (int j = 0; j < m_NumOutputs; ++j)
        m_Outputs[size_t(j)].StopThreads();
    m_UserProcess.Stop();
}

// Can follow a failure at any point of StartThreads, hence the null checks on the threads and the
// core. The order matters: the control thread ends first, then the collection waits, the stages
// and the cache thread.
void MxProcessImpl::UndoStart()
{
    if (m_pControlThread != nullptr) {
        PostControlMessage([] {
            MxControlMsg m;
            m.m_Type = MxControlMsg::kStop;
            return m;
        }());
        m_pControlThread->Stop();
        m_pControlThread.reset();
    }
    AbortCollectionWaits();
    StopStages();
    if (m_pCacheThread != nullptr) {
        m_pCacheThread->Stop();
        m_pCacheThread.reset();
    }
    // Comes after the control thread is gone, so nothing drives the core while it shuts down.
    if (m_pCore != nullptr)
        m_pCore->Shutdown({});
    // Last, because a running cache thread could fill the pools again.
    for (Row& r : m_Rows)
        ClearPools(r);
}

KVAPI_RESULT MxProcessImpl::Start()
{
    if (m_Started)
        return KVAPI_E_STARTED;
    // A stop left by a start that failed before its thread ran would end this run at once.
    {
        std::lock_guard<std::mutex> guard(m_ControlLock);
        m_ControlQueue.clear();
    }
    // Made once and kept for later runs.
    if (!m_pSides)
        m_pSides = std::make_unique<MxProcessSides>(*this);
    m_UserProcess.SetOwner(this);
    int rows = 0;
    // A failure here or in the plan returns directly: no thread has been started, so there is
    // nothing to undo.
    if (const KVAPI_RESULT r = StartChecks(rows); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = StartPlan(rows); KvapiFailed(r))
        return r;
    // Brings the counter up to the generation that StartChecks gave the rows. It has to happen
    // before the cache thread stamps its first collection.
    ++m_CacheGeneration;
    m_RowsInUse = rows;
    if (const KVAPI_RESULT r = StartThreads(rows); KvapiFailed(r)) {
        UndoStart();
        return r;
    }
    m_Started = true;
    return KVAPI_OK;
}

// Also runs on a process that was not started: the null checks skip the missing parts and it
// returns KVAPI_OK. The stop message and the end of the collection waits come first, so that the
// control thread is not held in a wait when it is asked to stop.
KVAPI_RESULT MxProcessImpl::Stop()
{
    MxControlMsg stop;
    stop.m_Type = MxControlMsg::kStop;
    PostControlMessage(stop);
    AbortCollectionWaits();
    // Gives a thread that was just created up to 200 steps of 10 ms to report that it has started;
    // Stop is called on it in either case.
    if (m_pControlThread != nullptr) {
        // The thread's waits are bounded and a stop is a message: it ends within them.
        for (int waited = 0; waited < kMxStopWaitMs && !m_pControlThread->HasStarted(); waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_pControlThread->Stop();
        m_pControlThread.reset();
    }
    StopStages();
    if (m_pCacheThread != nullptr) {
        m_pCacheThread->Stop();
        m_pCacheThread.reset();
    }
    if (m_pCore != nullptr)
        m_pCore->Shutdown({});
    for (Row& r : m_Rows)
        ClearPools(r);
    {
        // Without a control thread to take it, the stop message posted above would stay in the
        // queue.
        std::lock_guard<std::mutex> guard(m_ControlLock);
        m_ControlQueue.clear();
    }
    m_Started = false;
    return KVAPI_OK;
}

// Messages already queued are returned without waiting. The wait is made once, so the result may
// be empty after a timeout or an early wake-up. The swap empties the queue and keeps its order,
// under the lock that guards it.
std::vector<MxControlMsg> MxProcessImpl::WaitControlMessages(int ms)
{
    std::unique_lock<std::mutex> lock(m_ControlLock);
    if (m_ControlQueue.empty())
        m_ControlEvent.wait_for(lock, std::chrono::milliseconds(ms));
    std::vector<MxControlMsg> out;
    out.swap(m_ControlQueue);
    return out;
}

// Reads the flag again after one wait, so an early wake-up can give false before ms has passed.
bool MxProcessImpl::WaitCacheFilled(int ms)
{
    std::unique_lock<std::mutex> lock(m_PoolLock);
    if (!m_CacheFilled)
        m_CacheFilledEvent.wait_for(lock, std::chrono::milliseconds(ms));
    return m_CacheFilled;
}

// A request signalled while nobody waits is not remembered by the condition variable; the time
// limit makes sure that the cache thread looks again anyway. After an abort it returns at once.
void MxProcessImpl::WaitCacheRequest(int ms)
{
    std::unique_lock<std::mutex> lock(m_PoolLock);
    if (!m_AbortWaits)
        m_PoolRequested.wait_for(lock, std::chrono::milliseconds(ms));
}

// Makes at most one collection per row and kind in a pass, and only where the pool holds none.
// Inputs come first, with one collection for all their rows, then the rows without an input. It
// relies on m_Plan and m_InputFirstRow from StartPlan.
void MxProcessImpl::FillCache()
{
    const auto group = [this](int row, int kind, const MxFrameDesc& desc) {
        {
            // The lock covers the look at the slots and ends before the collection is built, so
            // that takers are not held up by the allocation and Prepare.
            std::lock_guard<std::mutex> guard(m_PoolLock);
            if (m_AbortWaits)
                return;
            for (const auto& slot : m_Rows[size_t(row)].m_Pools[size_t(kind)])
                if (slot != nullptr)
                    return;
        }
        auto* c = new MxFrameCollection(this, kind, desc, this);
        c->Prepare(0, 0);
        // Releasing every frame hands the collection to its pool.
        const std::vector<MxFrameImpl*> frames = c->m_Frames;
        // Walks a copy of the list, because the last release hands back the collection, which may
        // be deleted then if its generation is no longer wanted.
        for (MxFrameImpl* f : frames)
            f->Release();
    };
    for (int i = 0; i < m_NumInputs && size_t(i) < m_Plan.m_Inputs.size(); ++i) {
        const int row = m_InputFirstRow[size_t(i)];
        if (row < 0)
            continue;
        const MxFrameDesc desc = InputDesc(i);
        const MxControlPlan::Input& in = m_Plan.m_Inputs[size_t(i)];
        // With m_CollectionKind 1, kinds 1 and 2 are made. With another kind, an input without
        // outputs gets 0 and 2, and one with outputs gets all three.
        for (int kind = 0; kind < kPoolKinds; ++kind) {
            if (kind == 1 && in.m_NoOutput)
                continue;
            if (kind == 0 && in.m_CollectionKind == 1)
                continue;
            group(row, kind, desc);
        }
    }
    // Rows without an input get kind 2 alone, in a collection of their own. The standards come
    // from the first output, so rows without outputs are skipped.
    for (size_t row = 0; row < m_Plan.m_Rows.size(); ++row) {
        if (m_Plan.m_Rows[row].m_Input >= 0 || m_Rows[row].m_pConfig == nullptr || m_Rows[row].m_Outputs.empty())
            continue;
        MxFrameDesc desc;
        desc.m_Rows.push_back({m_Rows[row].m_pConfig, int(row)});
        desc.m_VidStd = m_Outputs[size_t(m_Rows[row].m_Outputs[0])].GetVidStd();
        desc.m_LinkStd = m_Outputs[size_t(m_Rows[row].m_Outputs[0])].GetLinkStd();
        desc.m_Version = m_CacheGeneration;
        group(int(row), 2, desc);
    }
    {
        // Set under m_PoolLock, so that a thread in WaitCacheFilled can't miss the change between
        // its test and its wait. It is set after an aborted pass too.
        std::lock_guard<std::mutex> guard(m_PoolLock);
        m_CacheFilled = true;
    }
    m_CacheFilledEvent.notify_all();
}

} // namespace Kvapi::Hlm1_0
