#include "Xp/Ipc/XpPipeBaseLinux.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

XpPipeBaseLinux::XpPipeBaseLinux()
    : m_directory("/tmp/")
{
    const char* path = std::getenv("KVAPI_PIPES_PATH");
    if (path == nullptr || path[0] == '\0')
        return;
    std::string dir(path);
    if (dir.back() != '/')
        dir.push_back('/');
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        m_directory = dir;
}

namespace {

// The time a bounded transfer may take in all: whole steps of WaitStepMs, one for a
// time-out of 1 to 99 ms and none for 0 (one attempt only). It is a deadline, not a
// count of idle steps, so a peer that trickles a byte per step cannot hold a transfer.
class Deadline
{
public:
    explicit Deadline(int timeoutMs)
        : m_unbounded(timeoutMs < 0)
    {
        int steps = timeoutMs / XpPipeBaseLinux::WaitStepMs;
        if (timeoutMs > 0 && steps == 0)
            steps = 1;
        m_end = XpGetTimeNs() + uint64_t(steps) * XpPipeBaseLinux::WaitStepMs * 1000000u;
    }
    bool Passed() const { return !m_unbounded && XpGetTimeNs() >= m_end; }
    /// The next wait: one step, or what is left of the time when that is less.
    int NextWaitMs() const
    {
        if (m_unbounded)
            return XpPipeBaseLinux::WaitStepMs;
        const uint64_t now = XpGetTimeNs();
        if (now >= m_end)
            return 0;
        const uint64_t leftMs = (m_end - now + 999999u) / 1000000u;
        return leftMs < uint64_t(XpPipeBaseLinux::WaitStepMs) ? int(leftMs) : XpPipeBaseLinux::WaitStepMs;
    }

private:
    bool m_unbounded;
    uint64_t m_end;
};

// Keeps SIGPIPE from ending the process while it writes to a FIFO whose reader has
// gone: the write then fails with EPIPE, and the SIGPIPE it raised is consumed. SIGPIPE
// is sent to the writing thread, so when the caller had not blocked it, none can be
// pending from before; a caller that had blocked it keeps what it gets.
class SigpipeBlock
{
public:
    SigpipeBlock()
    {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
    }
    ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }
    void Consume()
    {
        if (sigismember(&m_old, SIGPIPE) == 1)
            return;
        const timespec zero{};
        while (sigtimedwait(&m_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }

private:
    sigset_t m_set;
    sigset_t m_old;
};

bool Aborted(const std::atomic<bool>* abort)
{
    return abort != nullptr && abort->load(std::memory_order_relaxed);
}

// Waits up to one step: 1 ready, 0 not yet, -1 failed.
int WaitStep(int fd, short events, int waitMs)
{
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, waitMs);
    if (rc < 0)
        return errno == EINTR ? 0 : -1;
    return rc > 0 ? 1 : 0;
}

} // namespace

KVAPI_RESULT XpPipeBaseLinux::TimedFifoWrite(int fd, const void* data, size_t size, int timeoutMs,
                                             const std::atomic<bool>* abort)
{
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    const Deadline deadline(timeoutMs);
    SigpipeBlock block;
    ssize_t n = write(fd, p, size);
    if (n >= 0)
        done += static_cast<size_t>(n);
    else if (errno == EPIPE)
        block.Consume();  // reported once the descriptor says it is ready
    while (done < size && !deadline.Passed()) {
        if (Aborted(abort))
            return KVAPI_OK;
        const int ready = WaitStep(fd, POLLOUT, deadline.NextWaitMs());
        if (ready < 0)
            return KVAPI_E_INTERNAL;
        if (ready == 0)
            continue;
        n = write(fd, p + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;  // another writer took the room
        if (n < 0 && errno == EPIPE) {
            block.Consume();
            return KVAPI_E_COMMUNICATION;
        }
        return KVAPI_E_INTERNAL;
    }
    if (done == size || Aborted(abort))
        return KVAPI_OK;
    return KVAPI_E_TIMEOUT;
}

KVAPI_RESULT XpPipeBaseLinux::TimedFifoRead(int fd, void* buffer, size_t size, int timeoutMs,
                                            const std::atomic<bool>* abort)
{
    auto* p = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    const Deadline deadline(timeoutMs);
    ssize_t n = read(fd, p, size);
    if (n > 0)
        done += static_cast<size_t>(n);
    while (done < size && !deadline.Passed()) {
        if (Aborted(abort))
            return KVAPI_OK;
        const int ready = WaitStep(fd, POLLIN, deadline.NextWaitMs());
        if (ready < 0)
            return KVAPI_E_INTERNAL;
        if (ready == 0)
            continue;
        n = read(fd, p + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return KVAPI_E_COMMUNICATION;  // no writer any more
        if (errno == EAGAIN || errno == EINTR)
            continue;
        return KVAPI_E_INTERNAL;
    }
    if (done == size || Aborted(abort))
        return KVAPI_OK;
    return KVAPI_E_TIMEOUT;
}

} // namespace Kvapi
