// A small worker-thread base: a thread, a data event and a space event, and a lock around
// the waiting flags, so that the consumer can sleep until data arrives and the producer
// until space is freed without a wake-up ever being lost. Every wait has a bounded step.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "KvapiResult.h"

namespace Kvapi {

class IXpCritSec;
class IXpEvent;
class IXpThread;

class AsyncWorker
{
public:
    AsyncWorker();
    /// Stops the thread; a derived class stops it in its own destructor before its members go.
    virtual ~AsyncWorker();
    AsyncWorker(const AsyncWorker&) = delete;
    AsyncWorker& operator=(const AsyncWorker&) = delete;

    virtual bool HasData(int64_t /*bytes*/) { return false; }
    virtual bool HasSpace(int64_t /*bytes*/) { return false; }
    /// The thread body; it returns once Stopping() turns true.
    virtual void Run() {}

    /// Runs Run on a new thread; the thread's start result.
    KVAPI_RESULT Start();
    KVAPI_RESULT StartIfStopped();
    /// Wakes both sides, waits for the thread to end. Harmless when not started.
    void Stop();
    bool Started() const { return m_Started.load(); }

protected:
    /// Until HasData(bytes) or stop; without wait only one look. False when stopped or,
    /// without wait, when there is no data.
    bool WaitForData(bool wait, int64_t bytes);
    bool WaitForSpace(bool wait, int64_t bytes);
    void SignalData();
    void SignalSpace();
    bool Stopping() const { return m_Stop.load(); }

    /// How long one wait step may last before the condition is looked at again.
    static constexpr uint32_t kWaitStepMs = 1000;

private:
    static void ThreadBody(void* self);
    bool WaitFor(bool wait, int64_t bytes, bool data);
    void Signal(std::atomic<bool>& waiting, IXpEvent* event);

    std::unique_ptr<IXpEvent> m_DataEvent;
    std::unique_ptr<IXpEvent> m_SpaceEvent;
    std::unique_ptr<IXpThread> m_Thread;
    std::atomic<bool> m_Started{false};
    std::atomic<bool> m_WaitingForData{false};
    std::atomic<bool> m_WaitingForSpace{false};
    std::atomic<bool> m_Stop{false};
    std::unique_ptr<IXpCritSec> m_Lock;
};

} // namespace Kvapi
