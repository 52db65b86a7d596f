/*
 * Runs user callbacks on a frame in numbered phases, with one thread for each pair of phase and
 * callback. Callbacks are registered first, and Start then creates the threads. StartPhase hands
 * the same data to every thread of its phase; each runs its callback and reports back, and the
 * last report posts kCallbackDone to the owner. The busy counter of a phase links these steps, so
 * a phase has to complete before it is started again.
 */
#include "Matrix/MxEngineCallbacks.h"

#include <cstdio>

#include "KvMxFrame.h"
#include "Matrix/MxDmaProcess.h"
#include "Xp/Threads/IXpEvent.h"
#include "Xp/Xp.h"

namespace Kvapi::Hlm1_0 {

namespace {

// A callback thread looks at its stop flag this often while it has no data.
constexpr uint32_t kMxCbWaitMs = 100;

} // namespace

MxCbThread::MxCbThread(const std::string& name, uint32_t id, MxUserProcess& stage, KvMxCallback callback,
                       void* opaque)
    : MxThread2(name), m_Id(id), m_Stage(stage), m_Callback(callback), m_Opaque(opaque)
{
}

MxCbThread::~MxCbThread()
{
    // Stops while this class is still intact, since its hooks use m_pWork and m_Stage.
    Stop();
}

KVAPI_RESULT MxCbThread::OnStarting()
{
    if (m_pWork != nullptr)
        return KVAPI_E_STARTED;
    std::unique_ptr<IXpEvent> event(Xp::Instance().CreateEvent());
    if (event == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    if (const KVAPI_RESULT r = event->Create(false); KvapiFailed(r))
        return r;
    // Kept only once created, so a non-null m_pWork means a usable event.
    m_pWork = std::move(event);
    return KVAPI_OK;
}

KVAPI_RESULT MxCbThread::OnStopped()
{
    if (m_pWork != nullptr)
        m_pWork->Close();
    m_pWork.reset();
    return KVAPI_OK;
}

void MxCbThread::Hand(KvMxData* data)
{
    // Stored before the event is set, so the woken thread finds the new data. There is a single
    // slot: another Hand before pickup replaces the pointer.
    m_pData.store(data);
    if (m_pWork != nullptr)
        m_pWork->Set();
}

void MxCbThread::RunOnce()
{
    if (m_pWork == nullptr || m_pWork->WaitTimeout(kMxCbWaitMs) != KVAPI_OK)
        return;
    KvMxData* data = m_pData.load();
    if (data == nullptr)
        return;
    try {
        m_Callback(data, m_Opaque);
    } catch (...) {
        // A callback's failure is its own: the phase still completes.
    }
    // Reads the data after the callback has returned, so the frame must stay alive until each
    // thread of the phase has reported.
    m_Stage.PhaseThreadDone(data->m_Phase);
}

// Work handed over but not yet picked up is reported without running the callback, so the phase's
// count still reaches zero.
void MxCbThread::OnThreadExit()
{
    if (m_pWork == nullptr || m_pWork->WaitTimeout(0) != KVAPI_OK)
        return;
    if (KvMxData* data = m_pData.load(); data != nullptr)
        m_Stage.PhaseThreadDone(data->m_Phase);
}

MxUserProcess::~MxUserProcess()
{
    Stop();
}

KVAPI_RESULT MxUserProcess::AddCallback(KvMxCallback callback, void* opaque)
{
    // The list is fixed while running, as the threads were made from it.
    if (m_Started)
        return KVAPI_E_STARTED;
    if (callback == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_Callbacks.size() >= kMaxCallbacks)
        return KVAPI_E_OUT_OF_RESOURCES;
    m_Callbacks.emplace_back(callback, opaque);
    return KVAPI_OK;
}

KVAPI_RESULT MxUserProcess::Start(int numPhases, const KvMxThreadSettings& settings)
{
    if (m_Started)
        return KVAPI_E_STARTED;
    if (m_Callbacks.empty())
        return KVAPI_E_NOT_INITIALIZED;
    if (numPhases < 1)
        return KVAPI_E_INVALID_ARG;
    m_Phases.clear();
    m_Names.clear();
    for (int i = 0; i < numPhases; ++i)
        m_Phases.push_back(std::make_unique<Phase>());
    for (size_t j = 0; j < m_Callbacks.size(); ++j) {
        for (int i = 0; i < numPhases; ++i) {
            Phase& phase = *m_Phases[size_t(i)];
            phase.m_Busy.store(0);
            char name[256];
            // Phase 1 with callback 2 is named "MX CbThread 1.2" and gets the id 0x10002: phase in
            // the upper half, callback in the lower.
            std::snprintf(name, sizeof name, "MX CbThread %d.%d", i, int(j));
            auto thread = std::make_unique<MxCbThread>(name, (uint32_t(i) << 16) | uint32_t(j), *this,
                                                       m_Callbacks[j].first, m_Callbacks[j].second);
            // Clearing the phases destroys the threads already started, and their destructors stop
            // them. The callbacks remain, so Start can be tried again.
            if (KvapiFailed(thread->Start(settings))) {
                thread.reset();
                m_Phases.clear();
                m_Names.clear();
                return KVAPI_E_INTERNAL;
            }
            m_Names.emplace_back(name);
            phase.m_Threads.push_back(std::move(thread));
        }
    }
    m_Started = true;
    return KVAPI_OK;
}

void MxUserProcess::StartPhase(KvMxData& data)
{
    if (data.m_Phase < 0 || size_t(data.m_Phase) >= m_Phases.size())
        return;
    Phase& phase = *m_Phases[size_t(data.m_Phase)];
    // Set before any thread is handed work, or an early report would count against a stale value.
    phase.m_Busy.store(int32_t(phase.m_Threads.size()));
    for (auto& t : phase.m_Threads)
        t->Hand(&data);
}

void MxUserProcess::PhaseThreadDone(int phase)
{
    if (phase < 0 || size_t(phase) >= m_Phases.size())
        return;
    // With 3 threads the reports see 3, 2 and 1; only the one that sees 1 goes on to post.
    if (m_Phases[size_t(phase)]->m_Busy.fetch_sub(1) != 1)
        return;
    if (m_pOwner != nullptr) {
        MxControlMsg msg;
        msg.m_Type = MxControlMsg::kCallbackDone;
        msg.m_Index = phase;
        m_pOwner->PostControlMessage(msg);
    }
}

// Keeps the registered callbacks, so Start may follow again; Reset drops them too.
void MxUserProcess::Stop()
{
    if (!m_Started)
        return;
    // Each thread is stopped before the records go, as a stopping one may still report.
    for (auto& p : m_Phases)
        for (auto& t : p->m_Threads)
            t->Stop();
    m_Phases.clear();
    m_Started = false;
}

void MxUserProcess::Reset()
{
    Stop();
    m_Callbacks.clear();
}

} // namespace Kvapi::Hlm1_0
