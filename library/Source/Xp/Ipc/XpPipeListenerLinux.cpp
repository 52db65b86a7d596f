#include "Xp/Ipc/XpPipeListenerLinux.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"
#include "Xp/Ipc/XpPipeConnectionLinux.h"

namespace Kvapi {

std::unique_ptr<IXpPipeListener> Xp::CreatePipeListener()
{
    return std::make_unique<XpPipeListenerLinux>();
}

XpPipeListenerLinux::~XpPipeListenerLinux()
{
    if (m_fd >= 0)
        close(m_fd);
    if (m_path[0] != '\0')
        unlink(m_path);
}

KVAPI_RESULT XpPipeListenerLinux::Create(const char* serviceName)
{
    if (m_created)
        return KVAPI_E_IN_USE;
    if (serviceName == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_directory.size() + std::strlen(serviceName) > PathField - 1)
        return KVAPI_E_BUF_TOO_SMALL;
    std::memcpy(m_path, m_directory.c_str(), m_directory.size());
    std::memcpy(m_path + m_directory.size(), serviceName, std::strlen(serviceName) + 1);
    if (unlink(m_path) != 0 && errno != ENOENT) {
        m_path[0] = '\0';
        return KVAPI_E_INTERNAL;
    }
    if (mkfifo(m_path, ListenFifoMode) != 0) {
        m_path[0] = '\0';
        return KVAPI_E_INTERNAL;
    }
    // Opened for writing too, so that it never reports end-of-file while no client writes.
    m_fd = open(m_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        unlink(m_path);
        m_path[0] = '\0';
        return KVAPI_E_INTERNAL;
    }
    m_created = true;
    return KVAPI_OK;
}

bool XpPipeListenerLinux::Reopen()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = open(m_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fd >= 0)
        return true;
    if (m_path[0] == '\0' || (mkfifo(m_path, ListenFifoMode) != 0 && errno != EEXIST))
        return false;
    m_fd = open(m_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return m_fd >= 0;
}

bool XpPipeListenerLinux::IsClientFifoName(const char* field) const
{
    // A client names its FIFOs "<directory><service>_<process id>_<number>": a path
    // of the pipe directory itself, never a listening FIFO (ours or another service's).
    const void* end = std::memchr(field, '\0', PathField);
    if (end == nullptr)
        return false;
    const size_t length = static_cast<const char*>(end) - field;
    const size_t serviceEnd = std::strlen(m_path);
    if (length <= serviceEnd + 1 || std::memcmp(field, m_path, serviceEnd) != 0)
        return false;
    const char* p = field + serviceEnd;
    for (int number = 0; number < 2; number++) {
        if (*p++ != '_' || *p < '0' || *p > '9')
            return false;
        while (*p >= '0' && *p <= '9')
            p++;
    }
    return *p == '\0';
}

int XpPipeListenerLinux::OpenClientFifo(const char* field, int flags, uid_t* owner) const
{
    // Links are not followed and anything but a FIFO is refused, so a client cannot make
    // the server open files of its choosing.
    if (!IsClientFifoName(field))
        return -1;
    const int fd = open(field, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    struct stat listening;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || fstat(m_fd, &listening) != 0
        || (st.st_dev == listening.st_dev && st.st_ino == listening.st_ino)) {
        close(fd);
        return -1;
    }
    *owner = st.st_uid;
    return fd;
}

bool XpPipeListenerLinux::ReadRequest(char* request)
{
    const size_t dirLength = m_directory.size();
    // Could a request begin at this offset of the bytes read so far?
    auto mayBegin = [&](size_t at, size_t have) {
        const size_t n = std::min(dirLength, have - at);
        return std::memcmp(request + at, m_directory.data(), n) == 0;
    };
    size_t have = 0;
    while (!m_cancel) {
        if (have == 0) {
            const KVAPI_RESULT r = TimedFifoRead(m_fd, request, 1, -1, &m_cancel);
            if (r != KVAPI_OK)
                return false;
            if (m_cancel)
                break;
            have = 1;
        }
        // A client writes its request in one piece: the rest is there or follows at once.
        // Bytes that stay alone are a stray write and are dropped.
        const KVAPI_RESULT r = TimedFifoRead(m_fd, request + have, ConnectRequestSize - have, WaitStepMs, &m_cancel);
        if (m_cancel)
            break;
        if (r == KVAPI_E_TIMEOUT) {
            have = 0;
            continue;
        }
        if (r != KVAPI_OK)
            return false;
        if (mayBegin(0, ConnectRequestSize))
            return true;
        // Out of step: drop what lies before the next place a request can begin.
        have = 0;
        for (size_t at = 1; at < ConnectRequestSize; at++) {
            if (mayBegin(at, ConnectRequestSize)) {
                have = ConnectRequestSize - at;
                std::memmove(request, request + at, have);
                break;
            }
        }
    }
    return false;
}

KVAPI_RESULT XpPipeListenerLinux::Accept(IXpPipeConnection** connection)
{
    if (connection == nullptr)
        return KVAPI_E_INVALID_ARG;
    *connection = nullptr;
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;

    int failures = 0;
    while (!m_cancel) {
        char request[ConnectRequestSize];
        const bool read = ReadRequest(request);
        if (m_cancel)
            break;
        if (!read) {
            // The first failure is retried at once, a further one reopens the FIFO.
            if (++failures > 1 && !Reopen())
                break;
            continue;
        }
        failures = 0;

        uid_t sendOwner = 0;
        uid_t receiveOwner = 0;
        const int sendFd = OpenClientFifo(request + PathField, O_WRONLY, &sendOwner);
        const int receiveFd = OpenClientFifo(request, O_RDONLY, &receiveOwner);
        if (sendFd < 0 || receiveFd < 0 || sendOwner != receiveOwner) {
            if (sendFd >= 0 && receiveFd < 0) {
                // tell the client why, where it can be told
                const KVAPI_RESULT refused = KVAPI_E_INVALID_ARG;
                TimedFifoWrite(sendFd, &refused, sizeof refused, WaitStepMs, nullptr);
            }
            if (sendFd >= 0)
                close(sendFd);
            if (receiveFd >= 0)
                close(receiveFd);
            continue;
        }
        auto* accepted = new XpPipeConnectionLinux(receiveFd, sendFd);
        const KVAPI_RESULT ok = KVAPI_OK;
        if (accepted->Write(&ok, sizeof ok, WaitStepMs) != KVAPI_OK) {
            delete accepted;
            continue;
        }
        *connection = accepted;
        return KVAPI_OK;
    }
    return m_cancel ? KVAPI_E_CANCELLED : KVAPI_E_INTERNAL;
}

KVAPI_RESULT XpPipeListenerLinux::Activate()
{
    return m_created ? KVAPI_OK : KVAPI_E_NOT_INITIALIZED;
}

KVAPI_RESULT XpPipeListenerLinux::Cancel()
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    m_cancel = true;
    return KVAPI_OK;
}

} // namespace Kvapi
