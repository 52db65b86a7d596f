/*
 * Implements the socket interface on a Linux descriptor, turning errno into library results with a
 * separate table for each kind of call. An object must pass through Create before its I/O methods
 * work; until then, and again after Close, they return KVAPI_E_NOT_INITIALIZED. The timed variants
 * first wait in WaitReady and then hand over to their plain counterparts, except that a datagram
 * send tries once before waiting. Transmit time stamps take their own path: a frame is read from
 * the socket's error queue, then one static parser takes the stamp from the control data and
 * another finds the UDP payload.
 */
#include "Xp/Net/XpSocketLinux.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

// The returned object has no descriptor yet; the caller still has to run Create or CreateInet.
std::unique_ptr<IXpSocket> Xp::CreateSocket()
{
    return std::make_unique<XpSocketLinux>();
}

namespace {

KVAPI_RESULT CreateErrno(int err)
{
    switch (err) {
    case EPROTONOSUPPORT:
    case EAFNOSUPPORT:
        return KVAPI_E_NOT_SUPPORTED;
    case ENOMEM:
    case ENOBUFS:
        return KVAPI_E_OUT_OF_MEM;
    case ENFILE:
    case EMFILE:
        return KVAPI_E_OUT_OF_RESOURCES;
    case EINVAL:
        return KVAPI_E_INVALID_ARG;
    default:
        return KVAPI_E_INTERNAL;
    }
}

// EINVAL counts as in use because Linux reports it for a socket that is already bound.
KVAPI_RESULT BindErrno(int err)
{
    switch (err) {
    case EINVAL:
    case EADDRINUSE:
        return KVAPI_E_IN_USE;
    case EACCES:
        return KVAPI_E_NO_PERMISSION;
    default:
        return KVAPI_E_INTERNAL;
    }
}

// Accept translates its errors through this table as well.
KVAPI_RESULT ListenErrno(int err)
{
    switch (err) {
    case EOPNOTSUPP:
        return KVAPI_E_NOT_SUPPORTED;
    case EADDRINUSE:
        return KVAPI_E_IN_USE;
    default:
        return KVAPI_E_INTERNAL;
    }
}

KVAPI_RESULT ConnectErrno(int err)
{
    switch (err) {
    case EPERM:
    case EACCES:
        return KVAPI_E_NO_PERMISSION;
    case EADDRINUSE:
        return KVAPI_E_IN_USE;
    case EAGAIN:
        return KVAPI_E_OUT_OF_RESOURCES;
    default:
        return KVAPI_E_INTERNAL;
    }
}

KVAPI_RESULT OptionErrno(int err)
{
    switch (err) {
    case EINVAL:
        return KVAPI_E_INVALID_ARG;
    case ENOPROTOOPT:
        return KVAPI_E_NOT_SUPPORTED;
    default:
        return KVAPI_E_INTERNAL;
    }
}

// EAGAIN means that nothing was queued on a non-blocking call or that SO_RCVTIMEO ran out; both
// become KVAPI_E_INSUF_LOAD.
KVAPI_RESULT ReceiveErrno(int err)
{
    switch (err) {
    case EAGAIN:
        return KVAPI_E_INSUF_LOAD;
    case ENOMEM:
        return KVAPI_E_OUT_OF_MEM;
    case EINVAL:
        return KVAPI_E_INVALID_ARG;
    case ENOTCONN:
        return KVAPI_E_NOT_ATTACHED;
    default:
        return KVAPI_E_INTERNAL;
    }
}

// The send paths use this: the receive table plus EOPNOTSUPP, which a send gives for flags the
// socket type doesn't support.
KVAPI_RESULT SocketErrnoToResult(int err)
{
    return err == EOPNOTSUPP ? KVAPI_E_NOT_SUPPORTED : ReceiveErrno(err);
}

// Picks out the two options whose value is an int32_t of milliseconds for callers but a timeval
// for the kernel. GetOption and SetOption must both convert for the same set, or a value written
// could not be read back.
bool IsTimeoutOption(int level, int option)
{
    return level == SOL_SOCKET && (option == SO_RCVTIMEO || option == SO_SNDTIMEO);
}

} // namespace

// The object owns fd from here on and closes it in Close or the destructor. m_created stays false,
// so Create must still run before any I/O.
XpSocketLinux::XpSocketLinux(int fd)
    : m_fd(fd)
{
}

XpSocketLinux::~XpSocketLinux()
{
    Close();
}

KVAPI_RESULT XpSocketLinux::CreateInet(int type, int protocol)
{
    return Create(AF_INET, type, protocol);
}

// Opens a descriptor, or adopts the one given to the constructor, in which case all three
// arguments are ignored. A second call without Close in between returns KVAPI_E_IN_USE. If socket
// fails, the object is unchanged and Create may be tried again.
KVAPI_RESULT XpSocketLinux::Create(int domain, int type, int protocol)
{
    if (m_created)
        return KVAPI_E_IN_USE;
    if (m_fd < 0) {
        const int fd = socket(domain, type, protocol);
        if (fd < 0)
            return CreateErrno(errno);
        m_fd = fd;
    }
    // The type is asked of the kernel because the argument may say nothing: Accept passes 0 for an
    // adopted descriptor. If the query fails, m_datagram is false and SendTimeout simply waits
    // before it sends.
    int kind = 0;
    socklen_t kindLength = sizeof kind;
    m_datagram =
        getsockopt(m_fd, SOL_SOCKET, SO_TYPE, &kind, &kindLength) == 0 && kind == SOCK_DGRAM;
    m_created = true;
    return KVAPI_OK;
}

// May be called repeatedly, since the reset to -1 keeps a descriptor from being closed twice. That
// matters because the destructor calls it again after an explicit Close. Afterwards Create can
// open a new socket on the same object.
void XpSocketLinux::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_created = false;
}

KVAPI_RESULT XpSocketLinux::Bind(const void* addr, uint32_t addrLen)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (bind(m_fd, static_cast<const sockaddr*>(addr), addrLen) != 0)
        return BindErrno(errno);
    return KVAPI_OK;
}

KVAPI_RESULT XpSocketLinux::Listen(int backlog)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (listen(m_fd, backlog) != 0)
        return ListenErrno(errno);
    return KVAPI_OK;
}

// On success the caller owns the new object in *accepted. After the argument check *accepted is
// null on every failure.
KVAPI_RESULT XpSocketLinux::Accept(IXpSocket** accepted)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (accepted == nullptr)
        return KVAPI_E_INVALID_ARG;
    *accepted = nullptr;
    // The peer address is collected only for the call and is not passed on.
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    const int fd = accept(m_fd, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    if (fd < 0)
        return ListenErrno(errno);
    auto* socket = new XpSocketLinux(fd);
    // The descriptor is already set, so this opens nothing; it records the socket type and marks
    // the object created.
    if (const KVAPI_RESULT r = socket->CreateInet(0, 0); r != KVAPI_OK) {
        // Deleting the object also closes the accepted descriptor.
        delete socket;
        return r;
    }
    *accepted = socket;
    return KVAPI_OK;
}

KVAPI_RESULT XpSocketLinux::Connect(const void* addr, uint32_t addrLen)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    int rc;
    // A signal that interrupts the call is not reported to the caller; the connect is issued
    // again.
    do
        rc = connect(m_fd, static_cast<const sockaddr*>(addr), addrLen);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return ConnectErrno(errno);
    return KVAPI_OK;
}

// *addrLen is the room in addr on entry and the address's real length on return. A result larger
// than the room given means that the address was cut short.
KVAPI_RESULT XpSocketLinux::GetSockName(void* addr, uint32_t* addrLen)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (addr == nullptr || addrLen == nullptr)
        return KVAPI_E_INVALID_ARG;
    socklen_t len = *addrLen;
    if (getsockname(m_fd, static_cast<sockaddr*>(addr), &len) != 0) {
        switch (errno) {
        case EINVAL:
            return KVAPI_E_INVALID_ARG;
        case ENOBUFS:
            return KVAPI_E_OUT_OF_RESOURCES;
        default:
            return KVAPI_E_INTERNAL;
        }
    }
    *addrLen = len;
    return KVAPI_OK;
}

KVAPI_RESULT XpSocketLinux::GetOption(int level, int option, void* value, uint32_t* length)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (value == nullptr || length == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (IsTimeoutOption(level, option)) {
        if (*length < sizeof(int32_t))
            return KVAPI_E_INVALID_ARG;
        // The kernel fills a timeval here, which is larger than the caller's four bytes may be, so
        // it goes into a local first.
        timeval tv{};
        socklen_t len = sizeof tv;
        if (getsockopt(m_fd, level, option, &tv, &len) != 0)
            return OptionErrno(errno);
        // For example, 2 s and 500000 us give 2000 + 500 = 2500 ms. Fractions of a millisecond are
        // dropped, and 0 means that no time-out is set.
        const int32_t ms = static_cast<int32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
        std::memcpy(value, &ms, sizeof ms);
        *length = sizeof ms;  // what was written, not the size of the system's pair
        return KVAPI_OK;
    }
    // Other options pass through in the kernel's own layout, with *length as the room on entry and
    // the size written on return.
    socklen_t len = *length;
    if (getsockopt(m_fd, level, option, value, &len) != 0)
        return OptionErrno(errno);
    *length = len;
    return KVAPI_OK;
}

KVAPI_RESULT XpSocketLinux::SetOption(int level, int option, const void* value, uint32_t length)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (IsTimeoutOption(level, option)) {
        if (value == nullptr || length < sizeof(int32_t))
            return KVAPI_E_INVALID_ARG;
        int32_t ms;
        std::memcpy(&ms, value, sizeof ms);
        timeval tv{};
        // For example, 2500 ms becomes 2 s and 500 * 1000 = 500000 us. The split is needed because
        // the kernel rejects a tv_usec of a million or more. A value of 0 turns the time-out off.
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
        if (setsockopt(m_fd, level, option, &tv, sizeof tv) != 0)
            return OptionErrno(errno);
        return KVAPI_OK;
    }
    if (setsockopt(m_fd, level, option, value, length) != 0)
        return OptionErrno(errno);
    return KVAPI_OK;
}

KVAPI_RESULT XpSocketLinux::IoCtl(unsigned long request, void* arg)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (ioctl(m_fd, request, arg) != 0)
        return errno == EINVAL ? KVAPI_E_INVALID_ARG : KVAPI_E_INTERNAL;
    return KVAPI_OK;
}

KVAPI_RESULT XpSocketLinux::SetBlocking(bool blocking)
{
    // FIONBIO takes the opposite sense: nonzero switches blocking off.
    int nonBlocking = blocking ? 0 : 1;
    return IoCtl(FIONBIO, &nonBlocking);
}

// Callers check that timeoutMs is not negative, since poll would take a negative value as no
// limit. A positive result can also stem from an error or hang-up, which poll reports unasked; the
// receive or send that follows then returns the actual error.
int XpSocketLinux::WaitReady(short events, int timeoutMs) const
{
    // The cast comes before the multiplication because 3000 ms is already 3000000000 ns, more than
    // a 32-bit int holds.
    const uint64_t deadline = XpGetTimeNs() + static_cast<uint64_t>(timeoutMs) * 1000000u;
    pollfd p{m_fd, events, 0};
    for (;;) {
        const int rc = poll(&p, 1, timeoutMs);
        if (rc >= 0 || errno != EINTR)
            return rc;
        // A signal is no answer: wait out the rest of the time-out.
        const uint64_t now = XpGetTimeNs();
        // The rest is rounded down to whole milliseconds: with 2.7 ms left the next poll waits 2.
        // Past the deadline it is 0, which checks once more without waiting and also keeps the
        // unsigned subtraction from wrapping.
        timeoutMs = now >= deadline ? 0 : static_cast<int>((deadline - now) / 1000000u);
    }
}

// *length is the buffer size on entry and the byte count on success; on failure it keeps its old
// value. On a stream, success with 0 bytes for a nonzero buffer means that the peer has closed its
// side.
KVAPI_RESULT XpSocketLinux::Receive(void* buffer, uint32_t* length, int flags)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (length == nullptr || (buffer == nullptr && *length != 0))
        return KVAPI_E_INVALID_ARG;
    const ssize_t n = recv(m_fd, buffer, *length, flags);
    if (n < 0)
        return ReceiveErrno(errno);
    *length = static_cast<uint32_t>(n);
    return KVAPI_OK;
}

KVAPI_RESULT XpSocketLinux::ReceiveFrom(void* buffer, uint32_t* length, int flags, void* srcAddr,
                                        uint32_t* srcAddrLen)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (length == nullptr || (buffer == nullptr && *length != 0)
        || (srcAddr != nullptr && srcAddrLen == nullptr))
        return KVAPI_E_INVALID_ARG;
    // Without srcAddr the sender is not asked for and srcAddrLen is left alone, so it may be null
    // too.
    socklen_t addrLen = srcAddr != nullptr ? *srcAddrLen : 0;
    const ssize_t n = recvfrom(m_fd, buffer, *length, flags, static_cast<sockaddr*>(srcAddr),
                               srcAddr != nullptr ? &addrLen : nullptr);
    if (n < 0)
        return ReceiveErrno(errno);
    *length = static_cast<uint32_t>(n);
    if (srcAddr != nullptr)
        *srcAddrLen = addrLen;
    return KVAPI_OK;
}

// Running out of time is a success with *length 0, not KVAPI_E_TIMEOUT as in the send variants.
// Callers have to look at *length, and an empty datagram looks the same.
KVAPI_RESULT XpSocketLinux::ReceiveTimeout(void* buffer, uint32_t* length, int flags, int timeoutMs)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (length == nullptr || timeoutMs < 0)
        return KVAPI_E_INVALID_ARG;
    const int rc = WaitReady(POLLIN, timeoutMs);
    if (rc < 0)
        return ReceiveErrno(errno);
    if (rc == 0) {
        *length = 0;
        return KVAPI_OK;
    }
    return Receive(buffer, length, flags);
}

// Time-outs are reported as in ReceiveTimeout, and srcAddr and *srcAddrLen are then left
// unwritten. The buffer and address arguments are checked in ReceiveFrom, so only once data is
// ready.
KVAPI_RESULT XpSocketLinux::ReceiveFromTimeout(void* buffer, uint32_t* length, int flags,
                                               void* srcAddr, uint32_t* srcAddrLen, int timeoutMs)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (length == nullptr || timeoutMs < 0)
        return KVAPI_E_INVALID_ARG;
    const int rc = WaitReady(POLLIN, timeoutMs);
    if (rc < 0)
        return ReceiveErrno(errno);
    if (rc == 0) {
        *length = 0;
        return KVAPI_OK;
    }
    return ReceiveFrom(buffer, length, flags, srcAddr, srcAddrLen);
}

// MSG_NOSIGNAL: a peer that went away is an error result, not the end of the process.
KVAPI_RESULT XpSocketLinux::Send(const void* data, uint32_t length, int flags)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (data == nullptr && length != 0)
        return KVAPI_E_INVALID_ARG;
    if (send(m_fd, data, length, flags | MSG_NOSIGNAL) < 0)
        return SocketErrnoToResult(errno);
    return KVAPI_OK;
}

KVAPI_RESULT XpSocketLinux::SendTo(const void* data, uint32_t length, int flags,
                                   const void* dstAddr, uint32_t dstAddrLen)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (data == nullptr && length != 0)
        return KVAPI_E_INVALID_ARG;
    if (sendto(m_fd, data, length, flags | MSG_NOSIGNAL, static_cast<const sockaddr*>(dstAddr),
               dstAddrLen)
        < 0)
        return SocketErrnoToResult(errno);
    return KVAPI_OK;
}

KVAPI_RESULT XpSocketLinux::SendTimeout(const void* data, uint32_t length, int flags, int timeoutMs)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (timeoutMs < 0)
        return KVAPI_E_INVALID_ARG;
    if (data == nullptr && length != 0)
        return KVAPI_E_INVALID_ARG;
    // A datagram goes whole or not at all, and room in the send buffer is the common case:
    // one call, and a wait only without room. (A stream might go in part.)
    if (m_datagram) {
        // MSG_DONTWAIT applies to this one call, so even a blocking socket returns at once when
        // the buffer is full.
        if (send(m_fd, data, length, flags | MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
            return KVAPI_OK;
        // Only a lack of room leads on to the wait; any other error is final.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return SocketErrnoToResult(errno);
    }
    // Streams start here, and datagrams arrive only after the first try found no room.
    const int rc = WaitReady(POLLOUT, timeoutMs);
    if (rc < 0)
        return SocketErrnoToResult(errno);
    if (rc == 0)
        return KVAPI_E_TIMEOUT;
    return Send(data, length, flags);
}

// Waits for room first on every socket type. Null data with a nonzero length is rejected by
// SendTo, after the wait.
KVAPI_RESULT XpSocketLinux::SendToTimeout(const void* data, uint32_t length, int flags,
                                          const void* dstAddr, uint32_t dstAddrLen, int timeoutMs)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (timeoutMs < 0)
        return KVAPI_E_INVALID_ARG;
    const int rc = WaitReady(POLLOUT, timeoutMs);
    if (rc < 0)
        return SocketErrnoToResult(errno);
    if (rc == 0)
        return KVAPI_E_TIMEOUT;
    return SendTo(data, length, flags, dstAddr, dstAddrLen);
}

// Walks the control messages by offset and copies each header out, so the block needs no
// particular alignment. The outputs must not be null and are written only on success.
KVAPI_RESULT XpSocketLinux::ParseTxTimestamp(const void* control, size_t controlLength,
                                             int64_t* seconds, int64_t* nanoseconds)
{
    const auto* base = static_cast<const uint8_t*>(control);
    size_t offset = 0;
    while (control != nullptr && offset + sizeof(cmsghdr) <= controlLength) {
        cmsghdr header;
        std::memcpy(&header, base + offset, sizeof header);
        // A length below the header size could leave the offset standing still and loop forever;
        // one beyond the remaining bytes would read past the block. Either ends the walk as if no
        // stamp were there.
        if (header.cmsg_len < sizeof(cmsghdr) || header.cmsg_len > controlLength - offset)
            break;
        if (header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_TIMESTAMPING) {
            // software, (deprecated), raw hardware: the third one is wanted
            if (header.cmsg_len < CMSG_LEN(3 * sizeof(timespec)))
                return KVAPI_E_INSUF_LOAD;
            timespec stamps[3];
            // CMSG_LEN(0) is the distance from the start of a message to its data, padding
            // included.
            std::memcpy(stamps, base + offset + CMSG_LEN(0), sizeof stamps);
            *seconds = static_cast<int64_t>(stamps[2].tv_sec);
            *nanoseconds = static_cast<int64_t>(stamps[2].tv_nsec);
            return KVAPI_OK;
        }
        // Messages start at aligned offsets, so a length of 20 moves on by 24 where the alignment
        // is 8. This may step past the end, which the loop condition catches.
        offset += CMSG_ALIGN(header.cmsg_len);
    }
    return KVAPI_E_TIMEOUT;
}

int XpSocketLinux::UdpPayloadOffset(const uint8_t* frame, size_t length)
{
    if (frame == nullptr || length < 14)
        return -1;
    // Bytes 12 and 13, after the two MAC addresses, hold the type in network byte order.
    const unsigned etherType = (frame[12] << 8) | frame[13];
    size_t offset;
    if (etherType == 0x0800) {
        if (length < 15)
            return -1;
        // The low four bits count the IPv4 header in 32-bit words, so options are included.
        // Without options the value is 5, giving 14 + 20 + 8 = 42.
        offset = 14 + 4 * (frame[14] & 0x0F) + 8;
    } else if (etherType == 0x86DD) {
        if (length < 21)
            return -1;
        unsigned next = frame[20];
        // pos is the start of the header that next describes; the fixed IPv6 header is 40 bytes,
        // so a plain UDP frame gives 54 + 8 = 62.
        size_t pos = 14 + 40;
        for (;;) {
            if (next == IPPROTO_UDP) {
                offset = pos + 8;
                break;
            }
            // Both the next-header byte and the length byte must lie inside the frame before they
            // are read.
            if (pos + 2 > length)
                return -1;
            const unsigned following = frame[pos];
            const unsigned headerLength = frame[pos + 1];
            // Length units differ: options headers count 8-byte units beyond the first, so 0 means
            // 8 bytes, while the authentication header counts 4-byte units minus two, so 4 means
            // 24 bytes. Each step moves pos forward, so the loop ends.
            if (next == IPPROTO_HOPOPTS || next == IPPROTO_DSTOPTS)
                pos += 8 * (headerLength + 1);
            else if (next == IPPROTO_AH)
                pos += 4 * (headerLength + 2);
            else
                return -1;
            next = following;
        }
    } else {
        return -1;
    }
    // The headers may announce more than the frame holds. An offset equal to length is valid and
    // means an empty payload.
    return offset <= length ? static_cast<int>(offset) : -1;
}

// Reads back one sent frame with its stamp; time-stamping must already be enabled on the socket.
// Once the arguments pass, *length is 0 and *payloadOffset -1 until a stamp is parsed. Success can
// still leave *payloadOffset at -1 when the frame's headers aren't recognised.
KVAPI_RESULT XpSocketLinux::ReceiveTxTimestamp(void* buffer, uint32_t* length, int, int timeoutMs,
                                               int* payloadOffset, int64_t* seconds,
                                               int64_t* nanoseconds)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (buffer == nullptr || length == nullptr || payloadOffset == nullptr || seconds == nullptr
        || nanoseconds == nullptr || timeoutMs < 0)
        return KVAPI_E_INVALID_ARG;
    *payloadOffset = -1;
    alignas(cmsghdr) uint8_t control[256];
    iovec iov{buffer, *length};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    *length = 0;

    // poll reports POLLERR whatever events are asked for, and a filled error queue raises it. A
    // time-out is not handled here, because the read below detects it.
    if (WaitReady(POLLPRI, timeoutMs) < 0)
        return ReceiveErrno(errno);
    // The error queue never blocks: empty after the wait means nothing came in time.
    const ssize_t n = recvmsg(m_fd, &msg, MSG_ERRQUEUE);
    if (n < 0)
        return errno == EAGAIN ? KVAPI_E_TIMEOUT : KVAPI_E_INTERNAL;
    if (n == 0)
        return KVAPI_E_TIMEOUT;
    // recvmsg has set msg_controllen to the bytes it filled in, so the parser never looks at the
    // unused rest of control.
    if (const KVAPI_RESULT r = ParseTxTimestamp(control, msg.msg_controllen, seconds, nanoseconds);
        r != KVAPI_OK)
        return r;
    *payloadOffset = UdpPayloadOffset(static_cast<const uint8_t*>(buffer), static_cast<size_t>(n));
    *length = static_cast<uint32_t>(n);
    return KVAPI_OK;
}

} // namespace Kvapi
