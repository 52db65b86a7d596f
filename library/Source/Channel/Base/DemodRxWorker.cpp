/*
 * Runs a caller's step function on its own thread; a stop event serves both as the pacing timer
 * and as the signal to end.
 */
#include "Channel/Base/DemodRxWorker.h"

#include "Xp/Threads/IXpEvent.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

constexpr int kDemodRxWorkerPeriodMs = 10;
constexpr int kDemodRxWorkerPriority = 4;

} // namespace

DemodRxWorker::~DemodRxWorker()
{
    Release();
}

KVAPI_RESULT DemodRxWorker::Start(Step step, void* ctx)
{
    Stop();
    m_StopEvent = Xp::Instance().CreateEvent();
    m_Thread = Xp::Instance().CreateThread();
    if (m_StopEvent == nullptr || m_Thread == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    if (const KVAPI_RESULT r = m_StopEvent->Create(false); r != KVAPI_OK)
        return r;
    // Body reads both fields on the new thread, so they are set before it starts.
    m_Step = step;
    m_Ctx = ctx;
    if (const KVAPI_RESULT r = m_Thread->Start(&DemodRxWorker::Body, this); r != KVAPI_OK) {
        m_StopEvent->Close();
        return r;
    }
    m_Running = true;
    return KVAPI_OK;
}

void DemodRxWorker::Body(void* self)
{
    auto* w = static_cast<DemodRxWorker*>(self);
    w->m_Thread->SetPriority(kDemodRxWorkerPriority);
    // The wait also sets the pace: a 3 ms step recurs about every 13 ms, and any result but a
    // time-out ends the loop.
    while (w->m_StopEvent->WaitTimeout(kDemodRxWorkerPeriodMs) == KVAPI_E_TIMEOUT)
        w->m_Step(w->m_Ctx);
}

void DemodRxWorker::Stop()
{
    if (!m_Running)
        return;
    // Set must come before the thread's Release, or the loop would keep timing out.
    m_StopEvent->Set();
    m_Thread->Release();
    m_StopEvent->Close();
    m_Running = false;
}

void DemodRxWorker::Release()
{
    Stop();
    m_Thread.reset();
    m_StopEvent.reset();
}

} // namespace Kvapi
