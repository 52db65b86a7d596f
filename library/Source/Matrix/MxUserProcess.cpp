/*
 * Fans each phase's frame set out to the registered callbacks and gathers their completions into
 * one notice to the owning process. Callbacks are registered first, then Start creates and starts
 * the threads; StartPhase arms the phase's pending count and signals its threads, which call back
 * and count down through CallbackDone. m_State gates the order of calls, 0 to 1 to 2 to 3, and
 * only DeleteThreads takes it back to 0.
 */
#include "Matrix/MxUserProcess.h"

#include <cstdio>

#include "Matrix/MxProcess.h"
#include "Xp/Threads/IXpEvent.h"
#include "Xp/Xp.h"

namespace Kvapi {

MxUserProcess::MxCbThread::MxCbThread(const std::string& name, int32_t id, MxUserProcess* owner,
                                      KvMxCallback function, void* opaque)
    : MxThread2(name), m_Id(id), m_pOwner(owner), m_Function(function), m_pOpaque(opaque)
{
}

MxUserProcess::MxCbThread::~MxCbThread()
{
    // Stopping comes first because a running thread uses m_Event and this class's overrides, which
    // are gone once destruction moves past this body.
    MxThread2::Stop();
    if (m_Event != nullptr)
        m_Event->Close();
}

KVAPI_RESULT MxUserProcess::MxCbThread::CreateEvent()
{
    if (m_Event != nullptr)
        return KVAPI_E_INTERNAL;
    m_Event = Xp::Instance().CreateEvent();
    if (m_Event == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    if (KvapiFailed(m_Event->Create(false))) {
        m_Event.reset();
        return KVAPI_E_INTERNAL;
    }
    return KVAPI_OK;
}

void MxUserProcess::MxCbThread::Signal(KvMxData* data)
{
    // The pointer is stored before the event is set, so the woken thread finds this frame set and
    // not the previous one.
    m_pData = data;
    m_Event->Set();
}

void MxUserProcess::MxCbThread::RunOnce()
{
    if (m_Event == nullptr || m_Event->WaitTimeout(100) != KVAPI_OK)
        return;
    KvMxData* data = m_pData;
    if (data == nullptr)
        return;
    try {
        m_Function(data, m_pOpaque);
    } catch (...) {
        // Whatever the callback throws, its phase completes.
    }
    m_pOwner->CallbackDone(m_Id, data->m_Phase);
}

void MxUserProcess::MxCbThread::OnThreadExit()
{
    // m_pData is never cleared, so the event and not the pointer tells whether a frame set is
    // still unreported; the zero timeout polls without waiting.
    if (m_Event != nullptr && m_Event->WaitTimeout(0) == KVAPI_OK && m_pData != nullptr)
        m_pOwner->CallbackDone(m_Id, m_pData->m_Phase);
}

MxUserProcess::~MxUserProcess()
{
    Shutdown();
}

KVAPI_RESULT MxUserProcess::AddCallback(KvMxCallback function, void* opaque)
{
    if (m_State != 0)
        return KVAPI_E_STARTED;
    if (function == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (int(m_Callbacks.size()) >= kMaxCallbacks)
        return KVAPI_E_OUT_OF_RESOURCES;
    m_Callbacks.emplace_back(function, opaque);
    return KVAPI_OK;
}

KVAPI_RESULT MxUserProcess::StartPhase(KvMxData* data)
{
    if (data == nullptr || data->m_Phase < 0 || size_t(data->m_Phase) >= m_Phases.size())
        return KVAPI_E_INVALID_ARG;
    PhaseThreads& phase = *m_Phases[size_t(data->m_Phase)];
    // Armed before the first signal: a quick callback would otherwise count down from a stale
    // value, and the phase could post early or not at all.
    phase.m_Pending.exchange(int32_t(phase.m_Threads.size()));
    for (const auto& thread : phase.m_Threads)
        thread->Signal(data);
    return KVAPI_OK;
}

void MxUserProcess::CallbackDone(int32_t, int32_t phase)
{
    if (phase < 0 || size_t(phase) >= m_Phases.size())
        return;
    // fetch_sub returns the value before the decrement, so with three callbacks the threads get 3,
    // 2 and 1, and only the last one posts.
    if (m_Phases[size_t(phase)]->m_Pending.fetch_sub(1) == 1 && m_pOwner != nullptr)
        m_pOwner->PostCallbackDone(phase);
}

KVAPI_RESULT MxUserProcess::Reset()
{
    // Shutdown alone keeps the callbacks, so a later Start can rebuild the threads from them.
    const KVAPI_RESULT r = Shutdown();
    if (!KvapiFailed(r))
        m_Callbacks.clear();
    return r;
}

KVAPI_RESULT MxUserProcess::Start(const KvMxThreadSettings& settings, int numPhases)
{
    if (m_State == 2)
        return KVAPI_E_STARTED;
    // State 3 also comes here and is refused by CreateThreads, so stopped threads need Shutdown
    // before a new Start.
    if (m_State != 1) {
        const KVAPI_RESULT r = CreateThreads(numPhases);
        if (KvapiFailed(r))
            return r;
    }
    return StartThreads(settings);
}

KVAPI_RESULT MxUserProcess::CreateThreads(int numPhases)
{
    if (m_State != 0)
        return KVAPI_E_STATE;
    if (m_Callbacks.empty())
        return KVAPI_E_NOT_INITIALIZED;
    if (numPhases < 1 || numPhases > kMaxPhases)
        return KVAPI_E_INVALID_ARG;
    m_Phases.resize(size_t(numPhases));
    for (auto& phase : m_Phases)
        if (phase == nullptr)
            phase = std::make_unique<PhaseThreads>();
    for (size_t k = 0; k < m_Callbacks.size(); k++) {
        for (int j = 0; j < numPhases; j++) {
            PhaseThreads& phase = *m_Phases[size_t(j)];
            phase.m_Pending.exchange(0);
            char name[256];
            std::snprintf(name, sizeof(name), "MX CbThread %d.%d", j, int(k));
            // The id holds the phase from bit 16 up and the callback index below it: phase 2,
            // callback 3 gives 131075.
            auto thread = std::make_unique<MxCbThread>(name, (j << 16) | int(k), this, m_Callbacks[k].first,
                                                       m_Callbacks[k].second);
            MxCbThread& t = *thread;
            phase.m_Threads.push_back(std::move(thread));
            // The phase already owns the thread here, so on failure DeleteThreads destroys it
            // along with the earlier ones.
            if (KvapiFailed(t.CreateEvent())) {
                DeleteThreads();
                return KVAPI_E_INTERNAL;
            }
        }
    }
    m_State = 1;
    return KVAPI_OK;
}

KVAPI_RESULT MxUserProcess::StartThreads(const KvMxThreadSettings& settings)
{
    if (m_State != 1)
        return KVAPI_E_STATE;
    for (const auto& phase : m_Phases)
        for (const auto& thread : phase->m_Threads)
            if (KvapiFailed(thread->Start(settings))) {
                StopThreads();
                return KVAPI_E_INTERNAL;
            }
    m_State = 2;
    return KVAPI_OK;
}

KVAPI_RESULT MxUserProcess::StopThreads()
{
    if (m_State == 0)
        return KVAPI_OK;
    if (m_State != 3) {
        for (const auto& phase : m_Phases) {
            for (const auto& thread : phase->m_Threads)
                thread->Stop();
            phase->m_Pending.exchange(0);
        }
    }
    m_State = 3;
    return KVAPI_OK;
}

KVAPI_RESULT MxUserProcess::Shutdown()
{
    // Leaves state 0 or 3, never 2, so DeleteThreads does not refuse.
    StopThreads();
    return DeleteThreads();
}

KVAPI_RESULT MxUserProcess::DeleteThreads()
{
    if (m_State == 2)
        return KVAPI_E_STATE;
    m_Phases.clear();
    m_State = 0;
    return KVAPI_OK;
}

} // namespace Kvapi
