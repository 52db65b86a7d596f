#include "Xp/Threads/XpThreadLinux.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

std::unique_ptr<IXpThread> Xp::CreateThread()
{
    return std::make_unique<XpThreadLinux>();
}

XpThreadLinux::XpThreadLinux()
{
    pthread_cond_init(&m_startCond, nullptr);
    pthread_mutex_init(&m_startLock, nullptr);
}

XpThreadLinux::XpThreadLinux(const pthread_t* handle)
    : m_handle(*handle)
    , m_wraps(true)
    , m_started(true)
{
    // Initialised here too: after Release the object may start a thread of its own.
    pthread_cond_init(&m_startCond, nullptr);
    pthread_mutex_init(&m_startLock, nullptr);
}

XpThreadLinux::~XpThreadLinux()
{
    if (!m_wraps && m_started && Join() != KVAPI_OK && m_running) {
        // Deleted from its own thread: the thread cannot be joined, let it clean up itself.
        pthread_detach(m_handle);
    }
    pthread_cond_destroy(&m_startCond);
    pthread_mutex_destroy(&m_startLock);
}

KVAPI_RESULT XpThreadLinux::Start(ThreadFunction function, void* arg)
{
    if (m_wraps)
        return KVAPI_E_INVALID_MODE;
    if (function == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_started)
        return KVAPI_E_IN_USE;

    m_running = false;
    m_entry = function;
    m_arg = arg;

    if (const int rc = pthread_mutex_lock(&m_startLock); rc != 0)
        return rc == EDEADLK ? KVAPI_E_LOCKED : KVAPI_E_INTERNAL;
    if (pthread_create(&m_handle, nullptr, &XpThreadLinux::ThreadEntry, this) != 0) {
        pthread_mutex_unlock(&m_startLock);
        return KVAPI_E_INTERNAL;
    }
    m_started = true;
    while (!m_running)
        pthread_cond_wait(&m_startCond, &m_startLock);
    pthread_mutex_unlock(&m_startLock);
    return KVAPI_OK;
}

void* XpThreadLinux::ThreadEntry(void* self)
{
    auto* thread = static_cast<XpThreadLinux*>(self);
    thread->m_threadId = static_cast<int32_t>(syscall(SYS_gettid));
    pthread_mutex_lock(&thread->m_startLock);
    thread->m_running = true;
    pthread_cond_broadcast(&thread->m_startCond);
    pthread_mutex_unlock(&thread->m_startLock);

    // The object may be deleted once the function returns: do not touch it after this.
    const ThreadFunction function = thread->m_entry;
    void* const arg = thread->m_arg;
    function(arg);
    return nullptr;
}

KVAPI_RESULT XpThreadLinux::SetAffinity(const std::vector<unsigned>& cpus)
{
    if (!HasHandle())
        return KVAPI_OK;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const unsigned cpu : cpus) {
        if (cpu < CPU_SETSIZE)
            CPU_SET(cpu, &set);
    }
    pthread_setaffinity_np(m_handle, sizeof set, &set);
    return KVAPI_OK;
}

KVAPI_RESULT XpThreadLinux::SetName(const char* name)
{
    if (name == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!HasHandle())
        return KVAPI_OK;
    // Looked up at run time: older C libraries lack it.
    using SetNameFunction = int (*)(pthread_t, const char*);
    static const auto setName =
        reinterpret_cast<SetNameFunction>(dlsym(RTLD_DEFAULT, "pthread_setname_np"));
    if (setName == nullptr)
        return KVAPI_OK;
    char shortName[16];  // the kernel keeps 15 characters and a terminator
    std::strncpy(shortName, name, sizeof shortName - 1);
    shortName[sizeof shortName - 1] = '\0';
    setName(m_handle, shortName);
    return KVAPI_OK;
}

KVAPI_RESULT XpThreadLinux::SetPriority(int level)
{
    static constexpr struct
    {
        int policy;
        int priority;
    } levels[] = {
        {SCHED_OTHER, 19}, {SCHED_OTHER, 10}, {SCHED_OTHER, 0},
        {SCHED_OTHER, -10}, {SCHED_OTHER, -20}, {SCHED_FIFO, 50},
    };
    if (!m_started)
        return KVAPI_E_NOT_INITIALIZED;
    if (level < 0 || level > 5)
        return KVAPI_E_INVALID_ARG;
    return SetScheduling(levels[level].policy, levels[level].priority);
}

KVAPI_RESULT XpThreadLinux::SetScheduling(int policy, int priority)
{
    if (!m_started)
        return KVAPI_E_NOT_INITIALIZED;
    if (policy < SCHED_OTHER || policy > SCHED_RR)
        return KVAPI_E_INVALID_ARG;

    sched_param param{};
    if (m_wraps && m_threadId == 0) {
        // Without the kernel id of a foreign thread only the handle is available, so
        // the normal policy accepts just priority 0 here.
        param.sched_priority = priority;
        return pthread_setschedparam(m_handle, policy, &param) == 0 ? KVAPI_OK
                                                                     : KVAPI_E_INTERNAL;
    }
    if (policy != SCHED_OTHER) {
        param.sched_priority = priority;
        return sched_setscheduler(m_threadId, policy, &param) == 0 ? KVAPI_OK
                                                                  : KVAPI_E_INTERNAL;
    }
    if (sched_setscheduler(m_threadId, SCHED_OTHER, &param) != 0)
        return KVAPI_E_INTERNAL;
    // On Linux the nice value of PRIO_PROCESS with a thread id applies to that thread only.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(m_threadId), priority) == 0
        ? KVAPI_OK
        : KVAPI_E_INTERNAL;
}

KVAPI_RESULT XpThreadLinux::Join()
{
    if (!m_started)
        return KVAPI_E_NOT_INITIALIZED;
    if (m_running) {
        if (const int rc = pthread_join(m_handle, nullptr); rc != 0)
            return XpResultFromErrno(rc);
        m_running = false;
    }
    return KVAPI_OK;
}

void XpThreadLinux::Release()
{
    if (m_wraps) {
        m_wraps = false;  // the foreign thread is left alone
        m_started = false;
        return;
    }
    if (Join() == KVAPI_OK)
        m_started = false;
}

KVAPI_RESULT XpSetThreadPriority(const pthread_t* handle, int level)
{
    if (handle == nullptr)
        return KVAPI_E_INVALID_ARG;
    XpThreadLinux thread(handle);
    return thread.SetPriority(level);
}

KVAPI_RESULT XpSetThreadScheduling(const pthread_t* handle, int policy, int priority)
{
    if (handle == nullptr)
        return KVAPI_E_INVALID_ARG;
    XpThreadLinux thread(handle);
    return thread.SetScheduling(policy, priority);
}

KVAPI_RESULT XpSetCurrentThreadPriority(int level)
{
    // The calling thread's kernel id is known, so every level applies (nice values too).
    const pthread_t self = pthread_self();
    XpThreadLinux thread(&self);
    thread.m_threadId = static_cast<int32_t>(syscall(SYS_gettid));
    return thread.SetPriority(level);
}

} // namespace Kvapi
