/*
 * Joins the matrix ports of several devices into one row table and runs those rows together.
 * Attach fills the table through the row factory, Configure gives the rows their video standard,
 * and Start launches the rows and then a thread that calls SyncCycle periodically. Attaching a new
 * device and configuring are refused while started, because the thread works on a fixed set of
 * rows. Ports register through SetPortConfig and RemovePortConfig, which maintain the inputs-only
 * flag that decides the margin in GetFrameRange. Detach stops a run before it destroys the rows
 * and releases the devices.
 */
#include "Channel/Sdi/SdiMatrixImpl.h"

#include <algorithm>

#include "Bb2/KvExc.h"
#include "Device/Core/Device.h"
#include "KvDevice.h"
#include "Proxy/Core/CritSecAutoLock.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Threads/IXpEvent.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

// A row reporting this delay does not count towards the minimum in GetFrameRange.
constexpr int32_t kNoOutputDelay = 999;
constexpr int kIoStdGroup = IOCONFIG_IOSTD;
// Rows further apart than this many frames are resynchronised.
constexpr int64_t kMaxSpread = 2;

} // namespace

SdiMatrixImpl::SdiMatrixImpl(MatrixRowFactory rows)
    : m_RowFactory(std::move(rows))
    , m_Lock(Xp::Instance().CreateCritSec())
    , m_Thread(Xp::Instance().CreateThread())
    , m_StopEvent(Xp::Instance().CreateEvent())
{
    // The lock is usable from here until the destructor, whereas the stop event is created by each
    // Start and closed by each Stop.
    m_Lock->Create();
}

SdiMatrixImpl::~SdiMatrixImpl()
{
    if (m_Started)
        Stop();
    if (!m_Devices.empty())
        Detach();
    m_Thread.reset();
    m_StopEvent->Close();
    m_StopEvent.reset();
    m_Lock->Close();
    m_Lock.reset();
}

KVAPI_RESULT SdiMatrixImpl::Attach(KvDevice* device, int32_t* rows)
{
    if (rows == nullptr)
        return KVAPI_E_INVALID_ARG;
    *rows = 0;
    if (device == nullptr || !device->IsAttached())
        return KVAPI_E_DEVICE;
    if (device->IsBb2Device() || device->GetDevice() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    const std::vector<HwFunctionDescriptor>& functions = device->HwFuncs();
    if (functions.empty() || !functions[0].m_Caps.Has(CAP_MATRIX))
        return KVAPI_E_NOT_SUPPORTED;
    // A second attach of the same serial adds nothing and reports the present row count, even
    // while started, because this test precedes the started check.
    if (m_Devices.count(device->Descriptor().m_Serial) != 0) {
        *rows = m_PortCount;
        return KVAPI_OK;
    }
    // The sync thread watches the rows that existed when it started.
    if (m_Started)
        return KVAPI_E_STARTED;
    if (int(m_Devices.size()) >= MaxDevices)
        return KVAPI_E_CONFIG;
    if (!m_RowFactory)
        return KVAPI_E_NOT_IMPLEMENTED;
    // This reference belongs to the matrix: the row-limit exit below gives it back, and otherwise
    // m_Devices holds it until Detach.
    Device* own = nullptr;
    if (const KVAPI_RESULT r = device->GetDevice()->CreateChannelDevice(&own, 0); KvapiFailed(r))
        return r;
    int added = 0;
    for (int p = 0; p < own->PortCount(); p++)
        added += own->GetPortCaps(p).Has(CAP_MATRIX) ? 1 : 0;
    // Checked before any row is made, so a refusal leaves the table unchanged: with 6 rows, 2 more
    // fit, but 4 more would make 10 and are refused.
    if (m_PortCount + added > MaxRows) {
        own->Release();
        return KVAPI_E_CONFIG;
    }
    // New rows go behind the existing ones, so row numbers handed out earlier stay valid.
    for (int i = 0; i < added; i++)
        m_Rows[m_PortCount + i] = m_RowFactory(this);
    m_PortCount += added;
    *rows = m_PortCount;
    m_Devices[own->Serial()] = DeviceData{own, {}};
    return KVAPI_OK;
}

KVAPI_RESULT SdiMatrixImpl::Detach()
{
    if (m_Devices.empty())
        return KVAPI_E_NOT_ATTACHED;
    // Returns at once when nothing runs; otherwise the sync thread has to be stopped before the
    // rows it reads are destroyed.
    Start(false);
    for (auto& row : m_Rows)
        row.reset();
    m_PortCount = 0;
    for (auto& [serial, data] : m_Devices)
        data.m_Device->Release();
    m_Devices.clear();
    m_VideoStandard = -1;
    m_InputsOnly = true;
    return KVAPI_OK;
}

IMatrixRow* SdiMatrixImpl::GetPort(int32_t row)
{
    if (row < 0 || row >= m_PortCount)
        throw KvExc{KVAPI_E_INVALID_ROW};
    if (!m_Rows[row])
        throw KvExc{KVAPI_E_INTERNAL};
    return m_Rows[row].get();
}

KVAPI_RESULT SdiMatrixImpl::Start(bool run)
{
    if (m_Devices.empty())
        return KVAPI_E_NOT_ATTACHED;
    if (run == m_Started)
        return KVAPI_OK;
    m_Started = false;
    if (!run)
        return Stop();
    bool any = false;
    for (int i = 0; i < m_PortCount; i++) {
        if (!m_Rows[i]->HasChannel())
            continue;
        any = true;
        // Every row with a channel gets the same start frame, which lets SyncCycle compare their
        // frame numbers directly.
        if (const KVAPI_RESULT r = m_Rows[i]->Start(true, StartFrame, 0, 0, 0); r != KVAPI_OK)
            return r;
    }
    if (!any)
        return KVAPI_E_NOT_ATTACHED;
    if (const KVAPI_RESULT r = m_StopEvent->Create(false); r != KVAPI_OK)
        return r;
    // The event must exist before the thread starts, since the thread's loop waits on it from the
    // beginning.
    if (const KVAPI_RESULT r = m_Thread->Start(&SyncThreadEntry, this); r != KVAPI_OK) {
        m_StopEvent->Close();
        return r;
    }
    m_Started = true;
    return KVAPI_OK;
}

KVAPI_RESULT SdiMatrixImpl::Stop()
{
    // Setting the event ends the loop in SyncThreadMain; the event is closed only after the thread
    // is released, because the loop waits on it.
    m_StopEvent->Set();
    m_Thread->Release();
    m_StopEvent->Close();
    m_Started = false;
    for (int i = 0; i < m_PortCount; i++)
        m_Rows[i]->Start(false, -1, 0, 0, 0);
    return KVAPI_OK;
}

void SdiMatrixImpl::SyncThreadEntry(void* matrix)
{
    static_cast<SdiMatrixImpl*>(matrix)->SyncThreadMain();
}

void SdiMatrixImpl::SyncThreadMain()
{
    // Records for the rows that exist now; rows are not added while started.
    std::vector<RowState> states(static_cast<size_t>(m_PortCount), RowState{});
    // The wait doubles as the cycle timer: a timeout runs a cycle, so the first one comes a full
    // period after the start, and a set event leaves the loop.
    while (m_StopEvent->WaitTimeout(SyncPeriodMs) != KVAPI_OK)
        SyncCycle(states);
}

// The first row that has moved since the last cycle becomes the reference, and later moving rows
// are compared with it. Whichever row is ahead is resynchronised: reference 1010 against 1007
// gives 3 and picks the reference row, against 1013 gives -3 and picks the other row, and a
// difference of 2 is left alone.
int SdiMatrixImpl::SyncCycle(std::vector<RowState>& states)
{
    const int rows = std::min<int>(int(states.size()), m_PortCount);
    for (int i = 0; i < rows; i++) {
        // A row without an input keeps its initial -1 and so never becomes the reference.
        if (!m_Rows[i]->HasInput())
            continue;
        int64_t frame = -1;
        if (m_Rows[i]->GetCurrentFrame(&frame) != KVAPI_OK)
            frame = -1;
        states[size_t(i)].m_Current = frame;
    }
    int resynced = -1;
    int64_t reference = -1;
    int referenceRow = 0;
    bool haveReference = false;
    for (int i = 0; i < rows && resynced < 0; i++) {
        RowState& s = states[size_t(i)];
        if (s.m_Stalled)
            continue;
        if (!haveReference) {
            if (s.m_Current == -1)
                continue;
            // An unchanged frame number marks the row as stalled. Nothing clears the mark within a
            // run; SyncThreadMain builds fresh records at the next start.
            if (s.m_Current == s.m_Previous) {
                s.m_Stalled = true;
                continue;
            }
            reference = s.m_Current;
            referenceRow = i;
            haveReference = true;
            continue;
        }
        if (s.m_Current == s.m_Previous) {
            s.m_Stalled = true;
            continue;
        }
        const int64_t d = reference - s.m_Current;
        if (d > kMaxSpread)
            resynced = referenceRow;
        else if (d < -kMaxSpread)
            resynced = i;
    }
    if (resynced >= 0)
        m_Rows[resynced]->Resync();
    // Done for all rows, including those the comparison did not reach, so the next cycle measures
    // movement from this one.
    for (int i = 0; i < rows; i++)
        states[size_t(i)].m_Previous = states[size_t(i)].m_Current;
    return resynced;
}

KVAPI_RESULT SdiMatrixImpl::GetFrameRange(int64_t* first, int64_t* last)
{
    if (first == nullptr || last == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_Devices.empty())
        return KVAPI_E_NOT_ATTACHED;
    if (m_PortCount == 0 || !m_Rows[0])
        return KVAPI_E_INTERNAL;
    int64_t latest = -1;
    // Row 0 speaks for the whole matrix. On a timeout the caller's incoming *last is used as the
    // latest frame, so it must be initialised.
    const KVAPI_RESULT r = m_Rows[0]->GetFirstLastFrame(first, &latest);
    if (r == KVAPI_E_TIMEOUT)
        latest = *last;
    else if (r != KVAPI_OK)
        return r;
    int64_t margin = 1;
    // With inputs only, latest 1050 gives 1049 to 1050. With outputs the smallest delay decides: a
    // delay of 5 gives margin 3, hence 1047 to 1050.
    if (!m_InputsOnly) {
        int32_t smallest = -1;
        for (int i = 0; i < m_PortCount; i++) {
            int32_t delay = 0;
            if (m_Rows[i]->GetMinOutputDelay(&delay) != KVAPI_OK || delay == kNoOutputDelay)
                continue;
            if (smallest < 0 || delay < smallest)
                smallest = delay;
        }
        if (smallest < 0)
            return KVAPI_E_INTERNAL;
        margin = smallest - 2;
    }
    *first = latest - margin;
    *last = latest;
    return KVAPI_OK;
}

KVAPI_RESULT SdiMatrixImpl::Configure(const IoConfigRecord& record)
{
    if (m_Devices.empty())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Started)
        return KVAPI_E_STARTED;
    if (record.m_Group != kIoStdGroup)
        return KVAPI_E_NOT_SUPPORTED;
    bool any = false;
    for (int i = 0; i < m_PortCount; i++) {
        if (!m_Rows[i]->HasChannel())
            continue;
        any = true;
        const KVAPI_RESULT r = m_Rows[i]->Configure(record);
        // A row rejecting the video standard does not end the loop; the standard is offered to
        // every row again by SetVideoStandard below.
        if (r != KVAPI_OK && r != KVAPI_E_INVALID_VIDSTD)
            return r;
    }
    if (!any)
        return KVAPI_E_NOT_ATTACHED;
    return SetVideoStandard(record.m_SubValue);
}

KVAPI_RESULT SdiMatrixImpl::SetVideoStandard(int32_t standard)
{
    m_VideoStandard = standard;
    for (int i = 0; i < m_PortCount; i++) {
        if (const KVAPI_RESULT r = m_Rows[i]->SetVideoStandard(KvVideoStandard{standard, 0}, false);
            r != KVAPI_OK) {
            // One refusing row makes the matrix standard unknown again, so VideoStandard does not
            // report a value that a row turned down.
            m_VideoStandard = -1;
            return r;
        }
    }
    return KVAPI_OK;
}

bool SdiMatrixImpl::IsDeviceAttached(const Device* device) const
{
    return device != nullptr && m_Devices.count(device->Serial()) != 0;
}

KVAPI_RESULT SdiMatrixImpl::SetPortConfig(int64_t serial, int32_t port, bool input, int32_t value,
                                          IMatrixRow* row)
{
    CritSecAutoLock lock(m_Lock.get());
    const auto it = m_Devices.find(serial);
    if (it == m_Devices.end())
        return KVAPI_E_NO_SUCH_DEVICE;
    // Registering a port again replaces its earlier entry.
    it->second.m_Ports[port] = PortConfig{row, input, value};
    if (!input)
        m_InputsOnly = false;
    return KVAPI_OK;
}

// The flag is recomputed over all remaining ports, because removing one output does not tell
// whether another is left. With no ports left it becomes true, and GetFrameRange returns to a
// margin of 1.
KVAPI_RESULT SdiMatrixImpl::RemovePortConfig(int64_t serial, int32_t port)
{
    CritSecAutoLock lock(m_Lock.get());
    const auto it = m_Devices.find(serial);
    if (it == m_Devices.end())
        return KVAPI_E_NO_SUCH_DEVICE;
    if (it->second.m_Ports.erase(port) == 0)
        return KVAPI_E_NO_SUCH_PORT;
    // An output registered on any device still counts.
    bool inputsOnly = true;
    for (const auto& [s, data] : m_Devices)
        for (const auto& [p, config] : data.m_Ports)
            inputsOnly = inputsOnly && config.m_Input;
    m_InputsOnly = inputsOnly;
    return KVAPI_OK;
}

} // namespace Kvapi
