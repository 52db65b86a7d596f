/*
 * Runs a loop of passes on its own thread until a stop flag is set, and builds a message loop on
 * top. Posters add to a queue under a lock and set an event; the loop wakes, takes the whole queue
 * and handles it outside the lock. Stopping sets the flag and joins, and a quit message shortens
 * the wait.
 */
#include "Matrix/MxThread2.h"

#include <utility>

#include "Matrix/MxUtility.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Threads/IXpEvent.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

// The loop waits in steps so that a stop is seen even if no message wakes it.
constexpr uint32_t kWaitStepMs = 100;

} // namespace

MxThread2::MxThread2(const std::string& name)
    : m_Name(name)
{
}

MxThread2::~MxThread2()
{
    // Virtual calls no longer reach derived classes here, so a derived class has to stop its
    // thread in its own destructor.
    MxThread2::Stop();
}

KVAPI_RESULT MxThread2::Start(const KvMxThreadSettings& settings)
{
    if (m_Thread != nullptr)
        return KVAPI_E_IN_USE;  // a second thread would never be joined
    if (const KVAPI_RESULT r = OnStarting(); KvapiFailed(r))
        return r;
    // Cleared before the thread starts; a flag left from an earlier Stop would end the loop before
    // its first pass.
    m_Stop.store(false);
    std::unique_ptr<IXpThread> thread = Xp::Instance().CreateThread();
    if (const KVAPI_RESULT r = thread->Start(&MxThread2::Entry, this); r != KVAPI_OK) {
        thread->Release();
        return r;
    }
    // Stored after a successful start, so IsRunning stays false when the start fails.
    m_Thread = std::move(thread);
    // The thread may already run its first passes; these only tune it.
    m_Thread->SetName(m_Name.c_str());
    m_Thread->SetScheduling(settings.m_Policy, settings.m_Priority);
    if (!settings.m_Cpus.empty())
        m_Thread->SetAffinity(std::vector<unsigned>(settings.m_Cpus.begin(), settings.m_Cpus.end()));
    return KVAPI_OK;
}

KVAPI_RESULT MxThread2::Stop()
{
    if (m_Thread == nullptr)
        return KVAPI_OK;
    m_Stop.store(true);
    // After a failed join m_Thread is kept: Stop can be tried again, and Start keeps refusing.
    if (const KVAPI_RESULT r = m_Thread->Join(); r != KVAPI_OK)
        return r;
    m_Thread->Release();
    m_Thread.reset();
    OnStopped();
    return KVAPI_OK;
}

void MxThread2::Entry(void* self)
{
    static_cast<MxThread2*>(self)->ThreadMain();
}

void MxThread2::ThreadMain()
{
    OnThreadEnter();
    while (!m_Stop.load())
        RunOnce();
    OnThreadExit();
}

MxThreadWithMsgLoop::MxThreadWithMsgLoop(const std::string& name, Handler handler,
                                         uint32_t maxQueueSize)
    : MxThread2(name)
    , m_MaxQueueSize(maxQueueSize)
    , m_Lock(Xp::Instance().CreateCritSec())
    , m_Event(Xp::Instance().CreateEvent())
    , m_Handler(std::move(handler))
{
    m_Lock->Create();
    // A missing event is tolerated: RunOnce then just sleeps, and PostMessage reports
    // KVAPI_E_NOT_INITIALIZED.
    if (m_Event != nullptr)
        m_Event->Create(false);
}

MxThreadWithMsgLoop::~MxThreadWithMsgLoop()
{
    if (m_Event != nullptr) {
        // The thread must be joined before the event, lock and queue go, because RunOnce uses all
        // three.
        PostQuit();
        m_Event->Close();
        m_Event.reset();
    } else {
        MxThread2::Stop();
    }
    m_Lock->Close();
    m_Lock.reset();
    for (ThreadMessage* message : m_Queue)
        delete message;
}

KVAPI_RESULT MxThreadWithMsgLoop::Stop()
{
    // Wakes a waiting loop at once. The quit message may stay queued if the loop sees the flag
    // first, and would end the next run; ClearQueue removes it.
    if (m_Event != nullptr)
        PostMessage(new ThreadMessage(0, kQuit));
    return MxThread2::Stop();
}

void MxThreadWithMsgLoop::PostQuit()
{
    PostMessage(new ThreadMessage(0, kQuit));
    MxThread2::Stop();
}

KVAPI_RESULT MxThreadWithMsgLoop::PostMessage(ThreadMessage* message)
{
    if (message == nullptr)
        return KVAPI_E_INVALID_ARG;
    ThreadMessage* dropped = nullptr;
    m_Lock->Lock();
    // With a limit of 200, the 201st message pushes out the eldest and the size stays 200.
    if (!m_Queue.empty() && m_Queue.size() >= m_MaxQueueSize) {
        // The eldest goes, but a leading quit message stays first.
        const size_t eldest = m_Queue.front()->m_Type == kQuit && m_Queue.size() > 1 ? 1 : 0;
        dropped = m_Queue[eldest];
        m_Queue.erase(m_Queue.begin() + ptrdiff_t(eldest));
    }
    if (message->m_Type == kQuit)
        m_Queue.insert(m_Queue.begin(), message);
    else
        m_Queue.push_back(message);
    m_Lock->Unlock();
    // Deleting and logging after the unlock keeps other posters and the loop from waiting on them.
    if (dropped != nullptr) {
        delete dropped;
        MxUtility::GetLogger().Log(kMxLogLevel, 3, "MxThread2", __LINE__,
                                   "Max message queue size reached => erasing eldest");
    }
    // The queue owns the message even when this returns an error, so the caller must not delete
    // it.
    return m_Event != nullptr ? m_Event->Set() : KVAPI_E_NOT_INITIALIZED;
}

void MxThreadWithMsgLoop::RunOnce()
{
    if (m_Event == nullptr) {
        XpSleep(kWaitStepMs);  // nothing can wake the loop; do not spin
        return;
    }
    if (m_Event->WaitTimeout(kWaitStepMs) != KVAPI_OK)
        return;
    std::vector<ThreadMessage*> batch;
    m_Lock->Lock();
    // Swapping keeps the lock short and lets the handler post messages itself; those go into the
    // next batch.
    batch.swap(m_Queue);
    m_Lock->Unlock();
    for (ThreadMessage* message : batch) {
        if (message->m_Type == kQuit) {
            RequestStop();
            break;
        }
        m_Handler(*message);
    }
    // Also frees the quit message and those behind it that were not handled.
    for (ThreadMessage* message : batch)
        delete message;
}

void MxThreadWithMsgLoop::ClearQueue()
{
    // Reset comes before the clearing: a message posted in between leaves at most a wake with an
    // empty queue, while the reverse order could leave a queued message without its wake.
    if (m_Event != nullptr)
        m_Event->Reset();
    m_Lock->Lock();
    for (ThreadMessage* message : m_Queue)
        delete message;
    m_Queue.clear();
    m_Lock->Unlock();
}

} // namespace Kvapi
