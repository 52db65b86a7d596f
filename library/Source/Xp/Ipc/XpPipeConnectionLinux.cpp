/*
 * Carries bytes over a pair of FIFOs and performs the client's side of the handshake that sets
 * them up. Connect makes both FIFOs, sends their paths to the service's listening FIFO, waits for
 * a result code and then opens its sending end. Read and Write hand over to the timed transfers
 * together with m_abort, which CancelIo raises and ResumeIo or Create lowers. Disconnect clears up
 * after a connection in whatever stage it is.
 */
#include "Xp/Ipc/XpPipeConnectionLinux.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

std::unique_ptr<IXpPipeConnection> Xp::CreatePipeConnection()
{
    return std::make_unique<XpPipeConnectionLinux>();
}

// Takes over both descriptors, which Disconnect closes. The paths stay empty, so no file is
// removed on this side.
XpPipeConnectionLinux::XpPipeConnectionLinux(int receiveFd, int sendFd)
    : m_sendFd(sendFd)
    , m_receiveFd(receiveFd)
{
}

XpPipeConnectionLinux::~XpPipeConnectionLinux()
{
    Disconnect();
}

// Opens nothing: it only lets transfers run again after CancelIo.
KVAPI_RESULT XpPipeConnectionLinux::Create()
{
    m_abort = false;
    return KVAPI_OK;
}

// With directory "/tmp/", service "svc", process 1234 and number 567 the path is
// "/tmp/svc_1234_567", the form the listener insists on.
KVAPI_RESULT XpPipeConnectionLinux::MakeUniqueFifo(const char* serviceName, char* path)
{
    for (int attempt = 0; attempt < 10; attempt++) {
        if (XpSnprintf(path, PathField, "%s%s_%d_%ld", m_directory.c_str(), serviceName,
                       XpGetProcessId(), static_cast<long>(std::rand()))
            != KVAPI_OK) {
            path[0] = '\0';
            continue;
        }
        // mkfifo tests and creates in one step, so a name already in use shows as EEXIST and
        // another number is tried.
        if (mkfifo(path, ClientFifoMode) == 0)
            return KVAPI_OK;
        if (errno != EEXIST) {
            path[0] = '\0';
            return KVAPI_E_INTERNAL;
        }
    }
    // The last name tried may be somebody else's file; an empty path keeps Disconnect from
    // removing it.
    path[0] = '\0';
    return KVAPI_E_INTERNAL;
}

KVAPI_RESULT XpPipeConnectionLinux::Connect(const char* serviceName)
{
    if (m_sendFd >= 0 || m_receiveFd >= 0)
        return KVAPI_E_IN_USE;
    if (serviceName == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_directory.size() + std::strlen(serviceName) > 259)
        return KVAPI_E_BUF_TOO_SMALL;
    const std::string listenPath = m_directory + serviceName;

    if (const KVAPI_RESULT r = MakeUniqueFifo(serviceName, m_sendPath); r != KVAPI_OK) {
        Disconnect();
        return r;
    }
    if (const KVAPI_RESULT r = MakeUniqueFifo(serviceName, m_receivePath); r != KVAPI_OK) {
        Disconnect();
        return r;
    }
    // Must be open before the request goes out: the listener opens this FIFO for writing without
    // blocking, which fails while it has no reader.
    m_receiveFd = open(m_receivePath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_receiveFd < 0) {
        Disconnect();
        return KVAPI_E_INTERNAL;
    }

    // A listening FIFO without a reader (ENXIO) may be a server starting up.
    int listenFd = -1;
    for (int attempt = 0; attempt < 10; attempt++) {
        listenFd = open(listenPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (listenFd >= 0 || errno != ENXIO)
            break;
        XpSleep(10);
    }
    if (listenFd < 0) {
        Disconnect();
        return KVAPI_E_COMMUNICATION;
    }

    // The listener reads from the path at byte 0 and writes to the one at byte 100. The 200 bytes
    // go out in a single write, small enough for a FIFO not to mix them with another client's
    // request.
    char request[ConnectRequestSize] = {};
    std::memcpy(request, m_sendPath, std::strlen(m_sendPath) + 1);
    std::memcpy(request + PathField, m_receivePath, std::strlen(m_receivePath) + 1);
    const KVAPI_RESULT written =
        TimedFifoWrite(listenFd, request, sizeof request, HandshakeTimeoutMs, nullptr);
    close(listenFd);
    if (written != KVAPI_OK) {
        Disconnect();
        return KVAPI_E_COMMUNICATION;
    }

    KVAPI_RESULT reply = KVAPI_OK;
    if (const KVAPI_RESULT r =
            TimedFifoRead(m_receiveFd, &reply, sizeof reply, HandshakeTimeoutMs, nullptr);
        r != KVAPI_OK) {
        Disconnect();
        return r;
    }
    // A reply above 4095 is a refusal and becomes the result of Connect.
    if (reply > 4095) {
        Disconnect();
        return reply;
    }
    // Opened only after the reply, because a non-blocking open for writing needs a reader and the
    // listener opens its reading end before it answers.
    m_sendFd = open(m_sendPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_sendFd < 0) {
        Disconnect();
        return KVAPI_E_COMMUNICATION;
    }
    // Both ends are open: the names are no longer needed.
    unlink(m_sendPath);
    unlink(m_receivePath);
    // Emptied so that a later Disconnect does not unlink these names again.
    m_sendPath[0] = m_receivePath[0] = '\0';
    return KVAPI_OK;
}

// Discards what has arrived but was not read. A short read ends the loop: 250 waiting bytes go as
// 100, 100 and 50. On an empty FIFO the non-blocking read returns at once.
KVAPI_RESULT XpPipeConnectionLinux::Flush()
{
    if (!IsOpen())
        return KVAPI_E_NOT_INITIALIZED;
    char chunk[100];
    while (read(m_receiveFd, chunk, sizeof chunk) == static_cast<ssize_t>(sizeof chunk)) {
    }
    return KVAPI_OK;
}

KVAPI_RESULT XpPipeConnectionLinux::Write(const void* data, size_t size, int timeoutMs)
{
    if (!IsOpen())
        return KVAPI_E_NOT_INITIALIZED;
    if (data == nullptr && size != 0)
        return KVAPI_E_INVALID_ARG;
    return TimedFifoWrite(m_sendFd, data, size, timeoutMs, &m_abort);
}

KVAPI_RESULT XpPipeConnectionLinux::Read(void* buffer, size_t size, int timeoutMs)
{
    if (!IsOpen())
        return KVAPI_E_NOT_INITIALIZED;
    if (buffer == nullptr && size != 0)
        return KVAPI_E_INVALID_ARG;
    return TimedFifoRead(m_receiveFd, buffer, size, timeoutMs, &m_abort);
}

KVAPI_RESULT XpPipeConnectionLinux::CancelIo()
{
    if (!IsOpen())
        return KVAPI_E_NOT_INITIALIZED;
    // A waiting transfer sees the flag after its current wait step. While it stays up, later
    // transfers make one attempt and then give up.
    m_abort = true;
    return KVAPI_OK;
}

KVAPI_RESULT XpPipeConnectionLinux::ResumeIo()
{
    if (!IsOpen())
        return KVAPI_E_NOT_INITIALIZED;
    m_abort = false;
    return KVAPI_OK;
}

// Each descriptor and path is tested by itself, so Connect can call this after any failed step,
// and a second call does nothing.
void XpPipeConnectionLinux::Disconnect()
{
    if (m_receiveFd >= 0)
        close(m_receiveFd);
    if (m_sendFd >= 0)
        close(m_sendFd);
    m_receiveFd = m_sendFd = -1;
    if (m_sendPath[0] != '\0')
        unlink(m_sendPath);
    if (m_receivePath[0] != '\0')
        unlink(m_receivePath);
    m_sendPath[0] = m_receivePath[0] = '\0';
}

bool XpPipeConnectionLinux::RemoveIfOwnerGone(const char* serviceName, int processId)
{
    if (processId <= 0)
        return true;
    // Signal 0 delivers nothing and only tests for the process. Only ESRCH means it is gone;
    // EPERM, for one, means it exists under another user.
    if (kill(processId, 0) == 0 || errno != ESRCH)
        return false;
    char path[PathField];
    if (serviceName != nullptr
        && XpSnprintf(path, sizeof path, "%s%s", m_directory.c_str(), serviceName) == KVAPI_OK)
        unlink(path);
    // True tells that the owner is gone, even when no file was removed.
    return true;
}

} // namespace Kvapi
