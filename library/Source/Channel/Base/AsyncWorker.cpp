/*
 * Runs a derived class's Run on one thread and lets each side sleep until the other signals. A
 * waiter tests HasData or HasSpace under the lock, raises its flag there and sleeps outside it;
 * the signalling side must change its own state first, then takes the same lock and sets the event
 * if the flag is up. Stop raises m_Stop and sets both events, so a sleeper on either side returns
 * false.
 */
#include "Channel/Base/AsyncWorker.h"

#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Threads/IXpEvent.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"

namespace Kvapi {

AsyncWorker::AsyncWorker()
{
    Xp& xp = Xp::Instance();
    m_DataEvent = xp.CreateEvent();
    m_SpaceEvent = xp.CreateEvent();
    m_Thread = xp.CreateThread();
    m_Lock = xp.CreateCritSec();
    m_DataEvent->Create(false);
    m_SpaceEvent->Create(false);
    m_Lock->Create();
}

AsyncWorker::~AsyncWorker()
{
    Stop();
    m_Thread.reset();
    m_DataEvent->Close();
    m_SpaceEvent->Close();
    m_DataEvent.reset();
    m_SpaceEvent.reset();
    m_Lock->Close();
    m_Lock.reset();
}

void AsyncWorker::ThreadBody(void* self)
{
    static_cast<AsyncWorker*>(self)->Run();
}

KVAPI_RESULT AsyncWorker::Start()
{
    m_Lock->Lock();
    m_WaitingForData = m_WaitingForSpace = false;
    m_Stop = false;
    m_DataEvent->Reset();
    m_SpaceEvent->Reset();
    const KVAPI_RESULT r = m_Thread->Start(&AsyncWorker::ThreadBody, this);
    m_Started = r == KVAPI_OK;
    m_Lock->Unlock();
    // Stop takes the lock itself, so it runs after the unlock; with m_Started false it joins
    // nothing, but leaves m_Stop raised so that later waits return false.
    if (r != KVAPI_OK)
        Stop();
    return r;
}

KVAPI_RESULT AsyncWorker::StartIfStopped()
{
    return m_Started ? KVAPI_OK : Start();
}

void AsyncWorker::Stop()
{
    // Raised before the events are set, so that a side that wakes finds it on its next look.
    m_Stop = true;
    m_Lock->Lock();
    m_DataEvent->Set();
    m_SpaceEvent->Set();
    m_Lock->Unlock();
    if (m_Started) {
        m_Thread->Release();  // joins
        m_Started = false;
    }
}

bool AsyncWorker::WaitFor(bool wait, int64_t bytes, bool data)
{
    std::atomic<bool>& waiting = data ? m_WaitingForData : m_WaitingForSpace;
    IXpEvent* event = data ? m_DataEvent.get() : m_SpaceEvent.get();
    for (;;) {
        m_Lock->Lock();
        // Leaves the loop with the lock still held; the unlock after the loop pairs with it.
        if (m_Stop || (data ? HasData(bytes) : HasSpace(bytes)))
            break;
        if (!wait) {
            m_Lock->Unlock();
            return false;
        }
        // Set under the lock the other side signals under: its signal cannot fall between
        // the look above and the wait below.
        waiting = true;
        m_Lock->Unlock();
        event->WaitTimeout(kWaitStepMs);
    }
    m_Lock->Unlock();
    // A stop wins even when data or space is there.
    return !m_Stop;
}

bool AsyncWorker::WaitForData(bool wait, int64_t bytes)
{
    return WaitFor(wait, bytes, true);
}

bool AsyncWorker::WaitForSpace(bool wait, int64_t bytes)
{
    return WaitFor(wait, bytes, false);
}

void AsyncWorker::Signal(std::atomic<bool>& waiting, IXpEvent* event)
{
    m_Lock->Lock();
    if (waiting) {
        waiting = false;
        event->Set();
    }
    m_Lock->Unlock();
}

void AsyncWorker::SignalData()
{
    Signal(m_WaitingForData, m_DataEvent.get());
}

void AsyncWorker::SignalSpace()
{
    Signal(m_WaitingForSpace, m_SpaceEvent.get());
}

} // namespace Kvapi
