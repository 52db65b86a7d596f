#pragma once

#include <pthread.h>

#include "Xp/Threads/IXpEvent.h"

namespace Kvapi {

/// Mutex and condition variable on the monotonic clock, so that changes of the
/// wall-clock time neither shorten nor lengthen a timed wait.
class XpEventLinux : public IXpEvent
{
public:
    XpEventLinux() = default;
    ~XpEventLinux() override { Close(); }
    XpEventLinux(const XpEventLinux&) = delete;
    XpEventLinux& operator=(const XpEventLinux&) = delete;

    KVAPI_RESULT Create(bool manualReset) override;
    KVAPI_RESULT Set() override;
    KVAPI_RESULT Reset() override;
    KVAPI_RESULT Wait() override;
    KVAPI_RESULT WaitTimeout(uint32_t ms) override;
    void Close() override;

private:
    KVAPI_RESULT TakeLock();
    KVAPI_RESULT ReleaseLock();
    // Under the lock: takes the signal when set, clearing it with automatic reset.
    bool Consume();

    bool m_created = false;
    pthread_cond_t m_cond;
    pthread_mutex_t m_lock;
    bool m_signalled = false;
    bool m_manualReset = false;
};

} // namespace Kvapi
