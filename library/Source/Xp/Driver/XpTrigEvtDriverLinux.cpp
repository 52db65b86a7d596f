#include "Xp/Driver/XpTrigEvtDriverLinux.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

std::unique_ptr<IXpTrigEvtDriver> Xp::CreateTrigEvtDriver()
{
    return std::make_unique<XpTrigEvtDriverLinux>();
}

namespace {

// One entry per created object. The signal handler reads the table with atomics
// only; the mutex just serialises taking and giving back entries.
struct LiveEntry
{
    std::atomic<uintptr_t> object{0};  // address the driver sends; 0 when free or closing
    std::atomic<int> fd{-1};
    std::atomic<int> busy{0};          // handlers between the two checks of object
    bool used = false;                 // guarded by g_entryLock
};

static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

LiveEntry g_live[XpTrigEvtDriverLinux::kMaxLive];
std::mutex g_entryLock;

void TrigEvtSignalHandler(int signal, siginfo_t* info, void*)
{
    if (signal != XpTrigEvtDriverLinux::kSignal || info == nullptr)
        return;
    const auto target = reinterpret_cast<uintptr_t>(info->si_value.sival_ptr);
    if (target == 0)
        return;
    const int savedErrno = errno;
    for (LiveEntry& entry : g_live) {
        if (entry.object.load() != target)
            continue;
        // Close clears object and then waits for busy to drop, so the descriptor
        // stays open while we hold busy and still see our object.
        entry.busy.fetch_add(1);
        if (entry.object.load() == target) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(entry.fd.load(), &one, sizeof one);
        }
        entry.busy.fetch_sub(1);
        break;
    }
    errno = savedErrno;
}

int TakeEntry(int fd)
{
    std::lock_guard<std::mutex> lock(g_entryLock);
    for (int i = 0; i < XpTrigEvtDriverLinux::kMaxLive; ++i) {
        if (!g_live[i].used) {
            g_live[i].used = true;
            g_live[i].fd.store(fd);
            return i;
        }
    }
    return -1;
}

void GiveBackEntry(int index)
{
    LiveEntry& entry = g_live[index];
    entry.object.store(0);
    while (entry.busy.load() != 0)
        sched_yield();  // a handler is writing; it never waits for anything
    std::lock_guard<std::mutex> lock(g_entryLock);
    entry.fd.store(-1);
    entry.used = false;
}

timespec MonotonicNow()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

} // namespace

KVAPI_RESULT XpTrigEvtDriverLinux::Create(int32_t eventId)
{
    if (eventId <= 0)
        return KVAPI_E_INVALID_ARG;
    if (m_created)
        return KVAPI_E_IN_USE;

    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return XpResultFromErrno(errno);
    const int index = TakeEntry(fd);
    if (index < 0) {
        close(fd);
        return KVAPI_E_OUT_OF_RESOURCES;
    }
    // Installed by every Create and never taken away: other objects may still be
    // live, and a late signal must not end the process.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = TrigEvtSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    if (sigaction(kSignal, &action, nullptr) != 0) {
        GiveBackEntry(index);
        close(fd);
        return KVAPI_E_INTERNAL;
    }

    m_fd = fd;
    m_slot = index;
    m_eventId = eventId;
    g_live[index].object.store(reinterpret_cast<uintptr_t>(this));
    m_created = true;
    return KVAPI_OK;
}

KVAPI_RESULT XpTrigEvtDriverLinux::GetDriverEventInfo(DriverEventInfo* info)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (info == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::memset(info, 0, sizeof *info);
    info->EventId = m_eventId;
    info->Address = reinterpret_cast<uintptr_t>(this);
    return KVAPI_OK;
}

KVAPI_RESULT XpTrigEvtDriverLinux::WaitTimeout(uint32_t ms)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    timespec deadline = MonotonicNow();
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }

    for (;;) {
        // Reading the counter consumes every set since the last wait (automatic
        // reset); a waiter that loses the read to another one waits on.
        uint64_t count;
        if (read(m_fd, &count, sizeof count) == sizeof count)
            return KVAPI_OK;
        if (errno != EAGAIN && errno != EINTR)
            return KVAPI_E_INTERNAL;

        const timespec now = MonotonicNow();
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_nsec == 0))
            return KVAPI_E_TIMEOUT;
        pollfd readable{m_fd, POLLIN, 0};
        if (ppoll(&readable, 1, &left, nullptr) < 0 && errno != EINTR)
            return KVAPI_E_INTERNAL;  // EINTR: signal 50 itself interrupts the wait
    }
}

void XpTrigEvtDriverLinux::Close()
{
    if (!m_created)
        return;
    GiveBackEntry(m_slot);
    close(m_fd);
    m_fd = -1;
    m_slot = -1;
    m_eventId = -1;
    m_created = false;
}

} // namespace Kvapi
