#pragma once

#include <cstdint>
#include <pthread.h>

#include "Xp/Threads/IXpThread.h"

namespace Kvapi {

class XpThreadLinux : public IXpThread
{
public:
    /// A thread of our own, not started yet.
    XpThreadLinux();
    /// Wraps a thread the library did not start, for SetPriority and SetScheduling.
    explicit XpThreadLinux(const pthread_t* handle);
    ~XpThreadLinux() override;
    XpThreadLinux(const XpThreadLinux&) = delete;
    XpThreadLinux& operator=(const XpThreadLinux&) = delete;

    KVAPI_RESULT Start(ThreadFunction function, void* arg) override;
    KVAPI_RESULT SetAffinity(const std::vector<unsigned>& cpus) override;
    KVAPI_RESULT SetName(const char* name) override;
    KVAPI_RESULT SetPriority(int level) override;
    KVAPI_RESULT SetScheduling(int policy, int priority) override;
    KVAPI_RESULT Join() override;
    void Release() override;

    /// Kernel id of the started thread (valid once Start has returned).
    int32_t ThreadId() const { return m_threadId; }

private:
    friend KVAPI_RESULT XpSetCurrentThreadPriority(int level);
    static void* ThreadEntry(void* self);
    // The handle is usable only while a thread of our own exists or for a wrapped one.
    bool HasHandle() const { return m_wraps || m_running; }

    pthread_t m_handle{};
    ThreadFunction m_entry = nullptr;
    void* m_arg = nullptr;
    bool m_wraps = false;
    bool m_started = false;
    bool m_running = false;
    int32_t m_threadId = 0;
    pthread_cond_t m_startCond;
    pthread_mutex_t m_startLock;
};

/// Priority level 0..5 of any native thread.
KVAPI_RESULT XpSetThreadPriority(const pthread_t* handle, int level);
/// Scheduling policy 0..2 and priority of any native thread.
KVAPI_RESULT XpSetThreadScheduling(const pthread_t* handle, int policy, int priority);

} // namespace Kvapi
