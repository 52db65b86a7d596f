/*
 * Runs the server end of a FIFO handshake. Create makes the well-known FIFO and must succeed
 * before Accept, Activate or Cancel do anything but report an error. Accept reads fixed-size
 * requests, each naming two client FIFOs, opens both and returns a connection once the client has
 * been sent KVAPI_OK. Reopen replaces the descriptor after repeated read failures, and Cancel sets
 * the atomic flag that Accept's wait polls.
 */
#include "Xp/XpPipeListenerLinux.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Xp/Xp.h"
#include "Xp/XpFunctions.h"
#include "Xp/XpPipeConnectionLinux.h"

namespace Kvapi {

IXpPipeListener* Xp::CreatePipeListener()
{
    return new XpPipeListenerLinux();
}

XpPipeListenerLinux::~XpPipeListenerLinux()
{
    if (m_fd >= 0)
        close(m_fd);
    // m_path is non-empty only after Create succeeded, so no name is removed that this object did
    // not make.
    if (m_path[0] != '\0')
        unlink(m_path);
}

KVAPI_RESULT XpPipeListenerLinux::Create(const char* serviceName)
{
    if (m_created)
        return KVAPI_E_IN_USE;
    if (serviceName == nullptr)
        return KVAPI_E_INVALID_ARG;
    // One byte of the field is kept for the terminating zero.
    if (m_directory.size() + std::strlen(serviceName) > PathField - 1)
        return KVAPI_E_BUF_TOO_SMALL;
    std::memcpy(m_path, m_directory.c_str(), m_directory.size());
    std::memcpy(m_path + m_directory.size(), serviceName, std::strlen(serviceName) + 1);
    // Removes a FIFO left by an earlier run, which would make mkfifo fail; a missing one is the
    // normal case.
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
    // The name may have been deleted meanwhile, so it is made again; EEXIST is fine because the
    // open below decides.
    if (m_path[0] == '\0' || (mkfifo(m_path, ListenFifoMode) != 0 && errno != EEXIST))
        return false;
    m_fd = open(m_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return m_fd >= 0;
}

int XpPipeListenerLinux::OpenClientFifo(const char* field, int flags) const
{
    // The field must hold a terminated path that names an entry of the pipe directory
    // itself; links are not followed and anything but a FIFO is refused, so a client
    // cannot make the server open files of its choosing.
    const void* end = std::memchr(field, '\0', PathField);
    if (end == nullptr)
        return -1;
    const size_t length = static_cast<const char*>(end) - field;
    // With "/tmp/" as directory, "/tmp/" itself (length 5) is refused and "/tmp/a" (length 6) goes
    // on.
    if (length <= m_directory.size() || std::memcmp(field, m_directory.data(), m_directory.size()) != 0)
        return -1;
    const char* name = field + m_directory.size();
    if (std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return -1;
    // A non-blocking open for writing fails when nobody reads the FIFO, so the client must have
    // its reading end open before it sends the request.
    const int fd = open(field, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    // Checks the opened descriptor, not the path, which could name another file by now.
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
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
        const KVAPI_RESULT r = TimedFifoRead(m_fd, request, sizeof request, -1, &m_cancel);
        // Tested before r, because an aborted read also returns KVAPI_OK and the request may then
        // be incomplete.
        if (m_cancel)
            break;
        if (r != KVAPI_OK) {
            // The first failure is retried at once, a further one reopens the FIFO.
            if (++failures > 1 && !Reopen())
                break;
            continue;
        }
        // Only failures in a row lead to a reopen.
        failures = 0;

        // The second path is the FIFO the server writes to, the first the one it reads from.
        const int sendFd = OpenClientFifo(request + PathField, O_WRONLY);
        const int receiveFd = OpenClientFifo(request, O_RDONLY);
        if (sendFd < 0 || receiveFd < 0) {
            if (sendFd >= 0) {
                // tell the client why, where it can be told
                const KVAPI_RESULT refused = KVAPI_E_INVALID_ARG;
                // One wait step at most, so that a client that does not read cannot hold up the
                // others for long.
                TimedFifoWrite(sendFd, &refused, sizeof refused, WaitStepMs, nullptr);
                close(sendFd);
            }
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
    // The flag is not cleared again: later Accept calls also return KVAPI_E_CANCELLED.
    m_cancel = true;
    return KVAPI_OK;
}

} // namespace Kvapi
