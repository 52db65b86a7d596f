/*
 * Keeps the matrix process's set-up and its shared buffers: which input, outputs and encoder serve
 * each row, the pools of frame collections, the control message queue and the profiling view.
 * Attach calls fill the next free input or output slot and record its index in the row; a row's
 * configuration must come after its attachments, since a configured row refuses new ones. Later
 * lookups go from the row through those indices to the stages. Collections move between the pools
 * and their users by TakeFrameCollection and ReturnFrameCollection under m_PoolLock, while control
 * messages have m_ControlLock. Reset stops everything and returns the process to the unattached
 * state.
 */
#include "Matrix/MxProcessImpl.h"

#include <chrono>

#include "Device/Core/Device.h"
#include "KvCaps.h"
#include "Matrix/MxRowConfig.h"

namespace Kvapi::Hlm1_0 {

namespace {

// A wait for a pooled collection looks again this often.
constexpr auto kMxPoolWaitStep = std::chrono::milliseconds(10);

} // namespace

// Every port slot learns its owner and its own index here, before a row can be attached, so the
// attach calls need only pick a slot.
MxProcessImpl::MxProcessImpl()
{
    for (int i = 0; i < kMaxPorts; ++i) {
        m_Inputs[size_t(i)].SetProcess(this, i);
        m_Outputs[size_t(i)].SetProcess(this, i);
        m_Encoders[size_t(i)].SetProcess(this, i);
    }
    m_UserProcess.SetOwner(this);
}

// Reset stops the threads and drops the row configurations while the members they use still exist.
MxProcessImpl::~MxProcessImpl()
{
    Reset();
}

KVAPI_RESULT MxProcessImpl::AddCallback(KvMxCallback callback, void* opaque)
{
    // The callback list is frozen while the process is started.
    if (m_Started)
        return KVAPI_E_STARTED;
    return m_UserProcess.AddCallback(callback, opaque);
}

// Takes m_PoolLock itself, so the caller must not hold it. Collections still out with a user are
// not touched; they come back through ReturnFrameCollection.
void MxProcessImpl::ClearPools(Row& row)
{
    std::lock_guard<std::mutex> guard(m_PoolLock);
    for (auto& pool : row.m_Pools)
        for (auto& slot : pool)
            slot.reset();
}

// The order matters: threads end first, then the stages, rows and pools they use are cleared.
// Waits are aborted before the stage threads are stopped, because a thread blocked in
// TakeFrameCollection would otherwise keep waiting for a collection.
KVAPI_RESULT MxProcessImpl::Reset()
{
    // The second test covers a control thread that is running although m_Started is not set.
    if (m_Started || IsControlThreadRunning())
        Stop();
    AbortCollectionWaits();
    for (auto& t : m_Inputs)
        t.StopThreads();
    for (auto& t : m_Outputs)
        t.StopThreads();
    for (auto& e : m_Encoders)
        e.StopThreads();
    m_NumPhases = 1;
    m_Delay = -1;
    m_RowsInUse = 0;
    m_NumInputs = m_NumOutputs = m_NumOutputRows = 0;
    m_UserProcess.Reset();
    for (int i = 0; i < kMaxPorts; ++i) {
        m_Inputs[size_t(i)].Reset();
        m_Encoders[size_t(i)].Reset();  // does nothing, as the stage has nothing to reset
        m_Outputs[size_t(i)].Reset();
        m_Outputs[size_t(i)].SetOutputIndex(0);
        m_Outputs[size_t(i)].SetReference(false);
        m_InputStates[size_t(i)] = InputState();
        m_OutputStates[size_t(i)] = OutputState();
        m_OutputRowStates[size_t(i)] = OutputRowState();
    }
    for (Row& r : m_Rows) {
        MxReleaseRef(r.m_pConfig);
        r.m_Input = r.m_OutputRow = -1;
        r.m_Outputs.clear();
        ClearPools(r);
    }
    for (MxProfile& p : m_PhaseProfiles)
        p = MxProfile();
    m_RefOutput = m_RefInput = -1;
    {
        std::lock_guard<std::mutex> guard(m_ControlLock);
        m_ControlQueue.clear();
    }
    m_Options = KvMxProcessOptions();
    {
        // Waiting is allowed again only at the end, once the stage threads are stopped and the
        // pools are empty; clearing the flag earlier would let a late taker block again.
        std::lock_guard<std::mutex> guard(m_PoolLock);
        m_AbortWaits = false;
    }
    return KVAPI_OK;
}

// Ports count from 1 here but the device's capability table counts from 0, so port 1 reads entry
// 0.
bool MxProcessImpl::HasMatrixCap(const Device& device, int port)
{
    return device.GetPortCaps(port - 1).Has(CAP_MATRIX2);
}

KVAPI_RESULT MxProcessImpl::CheckPortVidStd(const MxPortData& port, bool isInput)
{
    return port.CheckVidStd(isInput);
}

KVAPI_RESULT MxProcessImpl::CheckPorts(const MxPortData& port, bool isInput)
{
    // A link over several ports needs a known standard, -1 meaning none is set; a single port
    // passes this test without one.
    if (port.m_Ports.size() > 1 && port.m_VidStd.m_VidStd == -1)
        return KVAPI_E_NO_VIDSTD;
    for (const MxPhysPort& p : port.m_Ports) {
        if (!p.m_Device)
            return KVAPI_E_NOT_ATTACHED;
        // Checked before the capability lookup, which uses m_Port - 1: on a device with 4 ports, 1
        // to 4 pass, and 0 or 5 is refused.
        if (p.m_Port < 1 || p.m_Port > p.m_Device->PortCount())
            return KVAPI_E_INVALID_PORT;
        const KvCaps caps = p.m_Device->GetPortCaps(p.m_Port - 1);
        if (!caps.Has(CAP_MATRIX2))
            return KVAPI_E_NOT_SUPPORTED;
        if (isInput && !caps.Has(CAP_INPUT))
            return KVAPI_E_NO_KV_INPUT;
        if (!isInput && !caps.Has(CAP_OUTPUT))
            return KVAPI_E_NO_KV_OUTPUT;
    }
    return CheckPortVidStd(port, isInput);
}

// A row has at most one input, and it must be attached before the row is configured.
KVAPI_RESULT MxProcessImpl::AttachRowToInput(int row, MxPortData& port)
{
    if (!IsRow(row))
        return KVAPI_E_INVALID_ROW;
    Row& r = m_Rows[size_t(row)];
    if (r.m_Input != -1)
        return KVAPI_E_ATTACHED;
    if (r.m_pConfig != nullptr)
        return KVAPI_E_CONFIG;
    if (port.m_Ports.empty())
        return KVAPI_E_NOT_ATTACHED;
    const MxPortData copy(port);
    if (const KVAPI_RESULT res = CheckPorts(copy, true); KvapiFailed(res))
        return res;
    // Rows that name the same ports with the same standard, variant and link standard share one
    // input. If row 0 made input 0 and row 1 asks for the same, row 1 also gets index 0 and
    // m_NumInputs stays 1.
    for (int i = 0; i < m_NumInputs; ++i) {
        const MxPortData& have = m_Inputs[size_t(i)].GetPortData();
        if (have.m_VidStd.m_VidStd == copy.m_VidStd.m_VidStd && have.m_VidStd.m_Variant == copy.m_VidStd.m_Variant &&
            have.m_LinkStd == copy.m_LinkStd && m_Inputs[size_t(i)].HasPorts(copy)) {
            r.m_Input = i;
            return KVAPI_OK;
        }
    }
    if (m_NumInputs >= kMaxPorts)
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT res = m_Inputs[size_t(m_NumInputs)].AttachPorts(copy, -1); KvapiFailed(res))
        return res;
    // The slot is counted only after AttachPorts succeeded, so a failed attach leaves the same
    // slot for the next try.
    r.m_Input = m_NumInputs++;
    return KVAPI_OK;
}

// Unlike an input, an output is never shared, and a row may have several. Attaching twice to row 0
// and once to row 1 gives row 0 outputs 0 and 1, and row 1 output 2; the rows get output rows 0
// and 1.
KVAPI_RESULT MxProcessImpl::AttachRowToOutput(int row, MxPortData& port, int delay)
{
    if (!IsRow(row))
        return KVAPI_E_INVALID_ROW;
    Row& r = m_Rows[size_t(row)];
    if (r.m_pConfig != nullptr)
        return KVAPI_E_CONFIG;
    if (port.m_Ports.empty())
        return KVAPI_E_NOT_ATTACHED;
    const MxPortData copy(port);
    if (const KVAPI_RESULT res = CheckPorts(copy, false); KvapiFailed(res))
        return res;
    if (m_NumOutputs >= kMaxPorts)
        return KVAPI_E_NOT_SUPPORTED;
    const int index = m_NumOutputs;
    if (const KVAPI_RESULT res = m_Outputs[size_t(index)].AttachPorts(copy, -1); KvapiFailed(res))
        return res;
    // The output row is handed out on the row's first output only, so all its outputs share one
    // output row and one encoder.
    if (r.m_OutputRow == -1)
        r.m_OutputRow = m_NumOutputRows++;
    // This is the position within the row, not the slot: the size is read before the push, so the
    // first output gets 0 and the second 1.
    m_Outputs[size_t(index)].SetOutputIndex(int(r.m_Outputs.size()));
    r.m_Outputs.push_back(index);
    m_OutputRowStates[size_t(r.m_OutputRow)].m_Outputs.push_back(index);
    m_OutputStates[size_t(index)].m_Delay = delay;
    ++m_NumOutputs;
    return KVAPI_OK;
}

KVAPI_RESULT MxProcessImpl::SetNumPhases(int phases)
{
    m_NumPhases = phases;
    return KVAPI_OK;
}

// Needs an attached input or output. Calling it again replaces the earlier configuration, whose
// reference is released first.
KVAPI_RESULT MxProcessImpl::SetRowConfig(int row, const KvMxRowConfig& config)
{
    if (!IsRow(row))
        return KVAPI_E_INVALID_ROW;
    Row& r = m_Rows[size_t(row)];
    if (r.m_Input == -1 && r.m_Outputs.empty())
        return KVAPI_E_NOT_ATTACHED;
    MxReleaseRef(r.m_pConfig);
    r.m_pConfig = new MxRowConfig(config);
    return KVAPI_OK;
}

// Sets the input first, then the outputs, and stops at the first failure; sides already set keep
// the new standard. A shared input changes for every row that uses it.
KVAPI_RESULT MxProcessImpl::SetRowVidStd(int row, const KvVideoStandard& standard)
{
    if (!IsRow(row))
        return KVAPI_E_INVALID_ROW;
    Row& r = m_Rows[size_t(row)];
    if (r.m_Input != -1) {
        if (const KVAPI_RESULT res = m_Inputs[size_t(r.m_Input)].SetVidStd(standard); KvapiFailed(res))
            return res;
    } else if (r.m_Outputs.empty()) {
        return KVAPI_E_NOT_ATTACHED;
    }
    for (const int o : r.m_Outputs)
        if (const KVAPI_RESULT res = m_Outputs[size_t(o)].SetVidStd(standard); KvapiFailed(res))
            return res;
    return KVAPI_OK;
}

// One frame per phase, 3 more if there is an input, 2 more if there is an output row, and 1 on
// top. With 2 phases, an input and an output the result is 2 + 3 + 2 + 1 = 8, and 9 with the
// margin.
KVAPI_RESULT MxProcessImpl::GetMinDelay(int& delay, double& processingTime)
{
    delay = m_NumPhases + (m_NumInputs > 0 ? 3 : 0) + (m_NumOutputRows > 0 ? 2 : 0) + 1;
    processingTime = double(m_NumPhases);
    return KVAPI_OK;
}

KVAPI_RESULT MxProcessImpl::GetMinDelayWithMargin(int& delay, double& processingTime)
{
    const KVAPI_RESULT r = GetMinDelay(delay, processingTime);
    delay += 1;
    return r;
}

KVAPI_RESULT MxProcessImpl::SetDelay(int delay)
{
    if (delay < 2)
        return KVAPI_E_INVALID_DELAY;
    m_Delay = delay;
    return KVAPI_OK;
}

KVAPI_RESULT MxProcessImpl::SetProcessOptions(const KvMxProcessOptions& options)
{
    m_Options = options;
    return KVAPI_OK;
}

IMxInputSide* MxProcessImpl::GetRowInputSide(int32_t row)
{
    if (!IsRow(row) || m_Rows[size_t(row)].m_Input == -1)
        return nullptr;
    return &m_Inputs[size_t(m_Rows[size_t(row)].m_Input)];
}

// Indexed by output row, not by output, so a row with several outputs still has one encoder.
IMxOutputEncode* MxProcessImpl::GetRowOutputEncode(int32_t row)
{
    if (!IsRow(row) || m_Rows[size_t(row)].m_OutputRow == -1)
        return nullptr;
    return &m_Encoders[size_t(m_Rows[size_t(row)].m_OutputRow)];
}

std::vector<IMxOutputSide*> MxProcessImpl::GetRowOutputSides(int32_t row)
{
    std::vector<IMxOutputSide*> out;
    if (IsRow(row))
        for (const int o : m_Rows[size_t(row)].m_Outputs)
            out.push_back(&m_Outputs[size_t(o)]);
    return out;
}

std::vector<int> MxProcessImpl::GetRowOutputIndices(int row) const
{
    return IsRow(row) ? m_Rows[size_t(row)].m_Outputs : std::vector<int>{};
}

int MxProcessImpl::GetOutputDelay(int output) const
{
    return output >= 0 && output < kMaxPorts ? m_OutputStates[size_t(output)].m_Delay : -1;
}

// ReturnFrameCollection compares this number with a collection's m_Version; changing it keeps
// collections made under another number out of the pool.
void MxProcessImpl::SetRunGeneration(int row, int generation)
{
    if (IsRow(row))
        m_Rows[size_t(row)].m_Generation = generation;
}

int MxProcessImpl::GetNumPooled(int row, int kind) const
{
    if (!IsRow(row) || kind < 0 || kind >= kPoolKinds)
        return 0;
    std::lock_guard<std::mutex> guard(m_PoolLock);
    int n = 0;
    for (const auto& slot : m_Rows[size_t(row)].m_Pools[size_t(kind)])
        n += slot != nullptr ? 1 : 0;
    return n;
}

// Takes ownership in every case: the collection ends in a free pool slot or is deleted. The row is
// read from its first frame, so one without frames gets row -1 and is deleted.
void MxProcessImpl::ReturnFrameCollection(MxFrameCollection* collection)
{
    std::unique_ptr<MxFrameCollection> owned(collection);
    if (owned == nullptr)
        return;
    // A pooled collection pins no skipped frame of another one.
    for (MxFrameImpl* f : owned->m_Frames)
        if (IMxFrame* held = f->m_pHeldFrame; held != nullptr) {
            // The pointer is cleared before the release, and all this happens before m_PoolLock is
            // taken, so nothing that Release sets off runs under that lock.
            f->m_pHeldFrame = nullptr;
            held->Release();
        }
    const int row = owned->m_Frames.empty() ? -1 : owned->m_Frames.front()->m_RowIndex;
    const int kind = owned->m_Kind;
    {
        std::lock_guard<std::mutex> guard(m_PoolLock);
        if (IsRow(row) && kind >= 0 && kind < kPoolKinds && owned->m_Version == m_Rows[size_t(row)].m_Generation) {
            for (auto& slot : m_Rows[size_t(row)].m_Pools[size_t(kind)])
                if (slot == nullptr) {
                    slot = std::move(owned);
                    break;
                }
        }
    }
    m_PoolReturned.notify_all();
    // A collection of an old run, or one the pool has no room for, goes here.
    owned.reset();
}

// Blocks until a collection of this kind is pooled or waits are aborted; null means a bad row or
// kind, or an abort. The caller owns the result and hands it back with ReturnFrameCollection.
MxFrameCollection* MxProcessImpl::TakeFrameCollection(int row, int64_t frameNumber, int kind)
{
    if (!IsRow(row) || kind < 0 || kind >= kPoolKinds)
        return nullptr;
    std::unique_lock<std::mutex> lock(m_PoolLock);
    for (;;) {
        for (auto& slot : m_Rows[size_t(row)].m_Pools[size_t(kind)])
            if (slot != nullptr) {
                MxFrameCollection* c = slot.release();
                // The collection has left the pool, so Prepare can run without holding up other
                // threads.
                lock.unlock();
                m_PoolRequested.notify_all();
                c->Prepare(frameNumber, 0);
                return c;
            }
        // Tested after the scan, so a pooled collection is still handed out during an abort; only
        // an empty pool ends the call.
        if (m_AbortWaits)
            return nullptr;
        m_PoolRequested.notify_all();
        m_PoolReturned.wait_for(lock, kMxPoolWaitStep);
    }
}

void MxProcessImpl::AbortCollectionWaits()
{
    {
        std::lock_guard<std::mutex> guard(m_PoolLock);
        // Set under the lock so that a taker cannot test the flag, miss the change and then sleep
        // through the notification. The flag stays set until Reset clears it.
        m_AbortWaits = true;
    }
    m_PoolReturned.notify_all();
}

void MxProcessImpl::PostControlMessage(const MxControlMsg& message)
{
    {
        std::lock_guard<std::mutex> guard(m_ControlLock);
        m_ControlQueue.push_back(message);
    }
    m_ControlEvent.notify_all();
}

// Swapping empties the queue in one step, so the lock is held briefly and the messages keep their
// posting order.
std::vector<MxControlMsg> MxProcessImpl::TakeControlMessages()
{
    std::lock_guard<std::mutex> guard(m_ControlLock);
    std::vector<MxControlMsg> out;
    out.swap(m_ControlQueue);
    return out;
}

// The reference output is preferred; the reference input is read if there is no such output or its
// read fails. 0 means that neither gave a count.
uint64_t MxProcessImpl::GetRefClock() const
{
    uint64_t count = 0;
    if (m_RefOutput >= 0 && KvapiSucceeded(m_Outputs[size_t(m_RefOutput)].ReadRefClock(count)))
        return count;
    if (m_RefInput >= 0 && KvapiSucceeded(m_Inputs[size_t(m_RefInput)].ReadRefClock(count)))
        return count;
    return 0;
}

// Returns the highest used row plus one, not a count: with only rows 0 and 3 in use it gives 4.
int MxProcessImpl::ComputeRowsInUse() const
{
    int rows = 0;
    for (int i = 0; i < kMaxRows; ++i) {
        const Row& r = m_Rows[size_t(i)];
        if (r.m_pConfig != nullptr || r.m_Input != -1 || !r.m_Outputs.empty())
            rows = i + 1;
    }
    return rows;
}

// The view holds pointers to the live profiles, not copies, so it must not outlive the process.
// Before a start the row count is worked out from the attachments.
MxProfilingView MxProcessImpl::GetProfilingView() const
{
    MxProfilingView view;
    view.m_RowsInUse = m_Started ? m_RowsInUse : ComputeRowsInUse();
    view.m_NumPhases = m_NumPhases;
    view.m_Delay = m_Delay;
    for (int row = 0; row < view.m_RowsInUse && row < kMaxRows; ++row) {
        const Row& r = m_Rows[size_t(row)];
        MxProfilingView::Row v;
        if (r.m_Input != -1) {
            MxProfilingView::Input in;
            in.m_Dma = &m_InputStates[size_t(r.m_Input)].m_Dma;
            for (const MxProfile& p : m_Inputs[size_t(r.m_Input)].GetDmaProfiles())
                in.m_DmaChannels.push_back(&p);
            in.m_Decode = &m_InputStates[size_t(r.m_Input)].m_Decode;
            v.m_Input = in;
        }
        if (r.m_OutputRow != -1)
            v.m_Encode = &m_OutputRowStates[size_t(r.m_OutputRow)].m_Encode;
        for (const int o : r.m_Outputs) {
            MxProfilingView::Output out;
            out.m_Dma = &m_OutputStates[size_t(o)].m_Dma;
            for (const MxProfile& p : m_Outputs[size_t(o)].GetDmaProfiles())
                out.m_DmaChannels.push_back(&p);
            v.m_Outputs.push_back(out);
        }
        view.m_Rows.push_back(std::move(v));
    }
    // SetNumPhases stores any number, so the array bound is tested as well.
    for (int p = 0; p < m_NumPhases && p < kMaxPhases; ++p)
        view.m_Phases.push_back(&m_PhaseProfiles[size_t(p)]);
    return view;
}

KVAPI_RESULT MxProcessImpl::PrintProfilingInfo()
{
    // The qualified name is needed, as the member of the same name would otherwise hide the free
    // function.
    return Hlm1_0::PrintProfilingInfo(GetProfilingView());
}

} // namespace Kvapi::Hlm1_0
