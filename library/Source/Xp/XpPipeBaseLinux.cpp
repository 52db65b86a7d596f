#include "Xp/XpPipeBaseLinux.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Steps of WaitStepMs: -1 (no limit) is one step that is never counted down.
int WaitSteps(int timeoutMs)
{
    if (timeoutMs < 0)
        return 1;
    if (timeoutMs > 0 && timeoutMs < XpPipeBaseLinux::WaitStepMs)
        return 1;
    return timeoutMs / XpPipeBaseLinux::WaitStepMs;
}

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
int WaitStep(int fd, short events)
{
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, XpPipeBaseLinux::WaitStepMs);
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
    int steps = WaitSteps(timeoutMs);
    SigpipeBlock block;
    ssize_t n = write(fd, p, size);
    if (n >= 0)
        done += static_cast<size_t>(n);
    else if (errno == EPIPE)
        block.Consume();  // reported once the descriptor says it is ready
    while (done < size && steps > 0) {
        if (Aborted(abort))
            return KVAPI_OK;
        const int ready = WaitStep(fd, POLLOUT);
        if (ready < 0)
            return KVAPI_E_INTERNAL;
        if (ready == 0) {
            if (timeoutMs >= 0)
                steps--;
            continue;
        }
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
    int steps = WaitSteps(timeoutMs);
    ssize_t n = read(fd, p, size);
    if (n > 0)
        done += static_cast<size_t>(n);
    while (done < size && steps > 0) {
        if (Aborted(abort))
            return KVAPI_OK;
        const int ready = WaitStep(fd, POLLIN);
        if (ready < 0)
            return KVAPI_E_INTERNAL;
        if (ready == 0) {
            if (timeoutMs >= 0)
                steps--;
            continue;
        }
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
