// The thread bases of the matrix: a named thread with a start/stop protocol and fixed
// hooks around a loop of passes, and a message loop on top of it with a bounded queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KvMxThreadSettings.h"
#include "KvapiResult.h"

namespace Kvapi {

class IXpCritSec;
class IXpEvent;
class IXpThread;

class MxThread2
{
public:
    explicit MxThread2(const std::string& name);
    virtual ~MxThread2();
    MxThread2(const MxThread2&) = delete;
    MxThread2& operator=(const MxThread2&) = delete;

    /// OnStarting, then the thread with its name, scheduling and (when the settings list
    /// CPUs) affinity. Only the results of OnStarting and of the thread start count.
    virtual KVAPI_RESULT Start(const KvMxThreadSettings& settings);
    /// Sets the stop flag and joins; then OnStopped. 0 when nothing runs. Does not wake a
    /// pass that blocks: a derived class that blocks must be woken by its owner.
    virtual KVAPI_RESULT Stop();
    virtual KVAPI_RESULT OnStarting() { return KVAPI_OK; }
    virtual KVAPI_RESULT OnStopped() { return KVAPI_OK; }
    /// On the new thread: OnThreadEnter, RunOnce while the stop flag is clear, OnThreadExit.
    virtual void ThreadMain();
    virtual void OnThreadEnter() {}
    /// One pass of the thread's work; every wait in it must be bounded.
    virtual void RunOnce() = 0;
    virtual void OnThreadExit() {}

    const std::string& GetName() const { return m_Name; }
    bool IsRunning() const { return m_Thread != nullptr; }
    bool IsStopRequested() const { return m_Stop.load(); }

protected:
    void RequestStop() { m_Stop.store(true); }

private:
    static void Entry(void* self);

    std::string m_Name;
    std::unique_ptr<IXpThread> m_Thread;
    std::atomic<bool> m_Stop{false};
};

/// A thread that hands posted messages to a handler, the whole queue per wake. Posting
/// never waits for the handler; a full queue drops its eldest message; a quit message
/// goes to the front and ends the loop.
class MxThreadWithMsgLoop : public MxThread2
{
public:
    /// Owned by whoever holds the pointer; derived messages carry the owner's data.
    class ThreadMessage
    {
    public:
        ThreadMessage(int32_t tag, int32_t type) : m_Tag(tag), m_Type(type) {}
        virtual ~ThreadMessage() = default;

        int32_t m_Tag;   ///< set for the owner; 0 in the quit message
        int32_t m_Type;  ///< dispatched on by the handler; -1 quits
    };
    static constexpr int32_t kQuit = -1;
    using Handler = std::function<void(ThreadMessage&)>;

    MxThreadWithMsgLoop(const std::string& name, Handler handler, uint32_t maxQueueSize);
    ~MxThreadWithMsgLoop() override;

    /// Posts the quit message and stops; messages behind it are never handled.
    KVAPI_RESULT Stop() override;
    void RunOnce() override;

    /// Takes ownership; from any thread, the handler's own included.
    virtual KVAPI_RESULT PostMessage(ThreadMessage* message);
    void PostQuit();
    /// Drops every queued message unhandled; owners call it between a Stop and a Start.
    void ClearQueue();

private:
    uint32_t m_MaxQueueSize;
    std::vector<ThreadMessage*> m_Queue;  // eldest first
    std::unique_ptr<IXpCritSec> m_Lock;
    std::unique_ptr<IXpEvent> m_Event;
    Handler m_Handler;
};

} // namespace Kvapi
