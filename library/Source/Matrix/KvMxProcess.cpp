/*
 * Guards one matrix process with a lock and forwards its operations to a back end, which the first
 * row attachment creates to suit the port. The expected order is to attach rows, configure, start
 * and stop; configuration calls are refused before the first attachment and while the process
 * runs. Stop and IsStarted are the calls meant for a running process. Reset drops the back end,
 * after which the next attachment chooses a new one.
 */
#include "KvMxProcess.h"

#include "Matrix/IMxProcess.h"
#include "Matrix/MxBackEnd.h"
#include "Matrix/MxPortData.h"
#include "Matrix/MxRowConfig.h"
#include "Matrix/MxUtility.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

// Highest row index, not a count: rows run from 0 to 15.
constexpr unsigned kMxLastRow = 15;
constexpr unsigned kMxMaxOutputDelay = 10;

// Holds the process lock for one operation, on every way out.
class MxProcessGuard
{
public:
    explicit MxProcessGuard(IXpCritSec* lock) : m_Lock(lock) { m_Lock->Lock(); }
    ~MxProcessGuard() { m_Lock->Unlock(); }
    MxProcessGuard(const MxProcessGuard&) = delete;
    MxProcessGuard& operator=(const MxProcessGuard&) = delete;

private:
    // Borrowed, so the lock has to outlive the guard.
    IXpCritSec* m_Lock;
};

} // namespace

KvMxProcess::KvMxProcess() : m_pLock(Xp::Instance().CreateCritSec())
{
    m_pLock->Create();
    MxUtility::GetLogger().AddUser();
}

// Stop reports an error when nothing is attached or running, which is normal here, so its result
// is ignored. The back end is taken out under the lock but destroyed after the guard has released
// it. The logger user is removed only once the back end is gone, and the lock is closed last
// because the guards need it.
KvMxProcess::~KvMxProcess()
{
    (void)Stop();
    std::unique_ptr<IMxProcess> backEnd;
    {
        MxProcessGuard guard(m_pLock.get());
        backEnd = std::move(m_pBackEnd);
    }
    backEnd.reset();
    MxUtility::GetLogger().RemoveUser();
    m_pLock->Close();
}

// Takes no lock itself; the caller must already hold it, so that the answer still applies when the
// back end is called.
KVAPI_RESULT KvMxProcess::CheckConfigurable() const
{
    if (!m_pBackEnd)
        return KVAPI_E_NOT_ATTACHED;
    if (m_pBackEnd->m_Started)
        return KVAPI_E_STARTED;
    return KVAPI_OK;
}

// Also expects the lock to be held. The first port decides which back end is created; later ports
// must belong to that same back end or are refused with KVAPI_E_ATTACHED.
KVAPI_RESULT KvMxProcess::PrepareAttach(KvMxPort& port)
{
    const MxPortData* data = port.GetData();
    if (data == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (m_pBackEnd) {
        if (data->m_Ports.empty() || !IsMxBackEndOfPorts(*m_pBackEnd, *data))
            return KVAPI_E_ATTACHED;
    } else if (const KVAPI_RESULT r = CreateMxBackEnd(*data, m_pBackEnd); KvapiFailed(r)) {
        return r;
    }
    if (m_pBackEnd->m_Started)
        return KVAPI_E_STARTED;
    return KVAPI_OK;
}

KVAPI_RESULT KvMxProcess::AddCallback(KvMxCallback callback, void* opaque)
{
    MxProcessGuard guard(m_pLock.get());
    if (const KVAPI_RESULT r = CheckConfigurable(); KvapiFailed(r))
        return r;
    return m_pBackEnd->AddCallback(callback, opaque);
}

KVAPI_RESULT KvMxProcess::Reset()
{
    MxProcessGuard guard(m_pLock.get());
    if (const KVAPI_RESULT r = CheckConfigurable(); KvapiFailed(r))
        return r;
    // If the back end refuses to reset it stays attached; otherwise it is destroyed, and
    // configuration calls return KVAPI_E_NOT_ATTACHED until a row is attached again.
    if (const KVAPI_RESULT r = m_pBackEnd->Reset(); KvapiFailed(r))
        return r;
    m_pBackEnd.reset();
    return KVAPI_OK;
}

KVAPI_RESULT KvMxProcess::AttachRowToInput(int row, KvMxPort& port, bool shared)
{
    MxProcessGuard guard(m_pLock.get());
    if (const KVAPI_RESULT r = PrepareAttach(port); KvapiFailed(r))
        return r;
    // The unsigned comparison refuses negative rows too. The back end exists by now, so a refused
    // row number does not undo its creation.
    if (unsigned(row) > kMxLastRow)
        return KVAPI_E_INVALID_ROW;
    // Stored in the port's data before the back end is handed the port.
    port.GetData()->m_SharedAccess = shared;
    return m_pBackEnd->AttachRowToInput(row, *port.GetData());
}

KVAPI_RESULT KvMxProcess::AttachRowToOutput(int row, KvMxPort& port, int delay)
{
    MxProcessGuard guard(m_pLock.get());
    if (const KVAPI_RESULT r = PrepareAttach(port); KvapiFailed(r))
        return r;
    if (unsigned(row) > kMxLastRow)
        return KVAPI_E_INVALID_ROW;
    // Accepts delays from 0 to 10.
    if (unsigned(delay) > kMxMaxOutputDelay)
        return KVAPI_E_INVALID_DELAY;
    return m_pBackEnd->AttachRowToOutput(row, *port.GetData(), delay);
}

bool KvMxProcess::IsStarted()
{
    MxProcessGuard guard(m_pLock.get());
    // Without a back end the answer is false, and the pointer is not followed.
    return m_pBackEnd && m_pBackEnd->IsStarted();
}

KVAPI_RESULT KvMxProcess::Reserved6()
{
    MxProcessGuard guard(m_pLock.get());
    if (const KVAPI_RESULT r = CheckConfigurable(); KvapiFailed(r))
        return r;
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT KvMxProcess::Reserved7()
{
    // Takes no guard of its own, because Reserved6 locks.
    return Reserved6();
}

KVAPI_RESULT KvMxProcess::Reserved11()
{
    return Reserved6();
}

KVAPI_RESULT KvMxProcess::SetNumPhases(int phases)
{
    MxProcessGuard guard(m_pLock.get());
    if (const KVAPI_RESULT r = CheckConfigurable(); KvapiFailed(r))
        return r;
    // Checked after the state, so a call on a running process returns KVAPI_E_STARTED even for a
    // bad number.
    if (phases < 1 || phases > 8)
        return KVAPI_E_INVALID_ARG;
    return m_pBackEnd->SetNumPhases(phases);
}

KVAPI_RESULT KvMxProcess::SetRowConfig(int row, const KvMxRowConfig& config)
{
    MxProcessGuard guard(m_pLock.get());
    if (const KVAPI_RESULT r = CheckConfigurable(); KvapiFailed(r))
        return r;
    if (unsigned(row) > kMxLastRow)
        return KVAPI_E_INVALID_ROW;
    return m_pBackEnd->SetRowConfig(row, config);
}

KVAPI_RESULT KvMxProcess::SetRowVidStd(int row, const KvVideoStandard& standard)
{
    MxProcessGuard guard(m_pLock.get());
    if (const KVAPI_RESULT r = CheckConfigurable(); KvapiFailed(r))
        return r;
    if (unsigned(row) > kMxLastRow)
        return KVAPI_E_INVALID_ROW;
    return m_pBackEnd->SetRowVidStd(row, standard);
}

KVAPI_RESULT KvMxProcess::GetMinDelay(int& delay, double& processingTime)
{
    MxProcessGuard guard(m_pLock.get());
    // The delay queries, too, are answered only while the process is attached and stopped.
    if (const KVAPI_RESULT r = CheckConfigurable(); KvapiFailed(r))
        return r;
    return m_pBackEnd->GetMinDelay(delay, processingTime);
}

KVAPI_RESULT KvMxProcess::GetMinDelayWithMargin(int& delay, double& processingTime)
{
    MxProcessGuard guard(m_pLock.get());
    if (const KVAPI_RESULT r = CheckConfigurable(); KvapiFailed(r))
        return r;
    return m_pBackEnd->GetMinDelayWithMargin(delay, processingTime);
}

KVAPI_RESULT KvMxProcess::SetDelay(int delay)
{
    MxProcessGuard guard(m_pLock.get());
    if (const KVAPI_RESULT r = CheckConfigurable(); KvapiFailed(r))
        return r;
    return m_pBackEnd->SetDelay(delay);
}

KVAPI_RESULT KvMxProcess::Start()
{
    MxProcessGuard guard(m_pLock.get());
    // Makes a second Start return KVAPI_E_STARTED without reaching the back end.
    if (const KVAPI_RESULT r = CheckConfigurable(); KvapiFailed(r))
        return r;
    return m_pBackEnd->Start();
}

KVAPI_RESULT KvMxProcess::Stop()
{
    MxProcessGuard guard(m_pLock.get());
    // CheckConfigurable would refuse a running process, so the two states are tested here
    // separately. The lock stays held while the back end stops, and calls from other threads wait
    // until it has finished.
    if (!m_pBackEnd)
        return KVAPI_E_NOT_ATTACHED;
    if (!m_pBackEnd->m_Started)
        return KVAPI_E_NOT_STARTED;
    return m_pBackEnd->Stop();
}

KVAPI_RESULT KvMxProcess::SetProcessOptions(const KvMxProcessOptions& options)
{
    MxProcessGuard guard(m_pLock.get());
    if (const KVAPI_RESULT r = CheckConfigurable(); KvapiFailed(r))
        return r;
    // Options that fail the check do not reach the back end.
    if (const KVAPI_RESULT r = CheckProcessOptions(options); KvapiFailed(r))
        return r;
    return m_pBackEnd->SetProcessOptions(options);
}

KVAPI_RESULT KvMxProcess::PrintProfilingInfo()
{
    MxProcessGuard guard(m_pLock.get());
    if (const KVAPI_RESULT r = CheckConfigurable(); KvapiFailed(r))
        return r;
    return m_pBackEnd->PrintProfilingInfo();
}

} // namespace Kvapi
