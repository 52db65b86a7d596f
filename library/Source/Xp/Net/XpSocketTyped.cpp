/*
 * Offers typed helpers over the generic socket interface, so callers pass addresses as raw bytes
 * and settings as plain numbers. XpSockAddr packs an IPv4 or IPv6 socket address into a byte array
 * and reads it back by its family. The IXpSocket helpers build the option value or structure the
 * kernel expects and pass it to the virtual Create, Receive, GetSockName and SetOption, whose
 * results they return unchanged. One free function sets the multicast interface on a bare
 * descriptor instead.
 */
#include "Xp/Net/IXpSocket.h"
#include "Xp/Base/XpFunctions.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Kvapi {

static_assert(sizeof(sockaddr_storage) <= 128, "XpSockAddr holds any socket address");

// address is in network byte order, 16 bytes for IPv6 and 4 for IPv4, while port is in host order.
// scopeId is used only for IPv6.
XpSockAddr XpSockAddr::Ip(bool ipv6, const uint8_t* address, uint16_t port, uint32_t scopeId)
{
    XpSockAddr a;
    if (ipv6) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&v6.sin6_addr, address, 16);
        v6.sin6_scope_id = scopeId;
        std::memcpy(a.m_Bytes, &v6, sizeof v6);
        a.m_Length = sizeof v6;
    } else {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&v4.sin_addr, address, 4);
        std::memcpy(a.m_Bytes, &v4, sizeof v4);
        a.m_Length = sizeof v4;
    }
    return a;
}

uint16_t XpSockAddr::Port() const
{
    sockaddr_storage s{};
    // Copying into a local structure avoids reading the byte array through a pointer of another
    // type. The copy takes the full sockaddr_storage size, so m_Bytes must be at least that long.
    std::memcpy(&s, m_Bytes, sizeof s);
    if (s.ss_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, m_Bytes, sizeof v6);
        return ntohs(v6.sin6_port);
    }
    if (s.ss_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, m_Bytes, sizeof v4);
        return ntohs(v4.sin_port);
    }
    return 0;
}

// Writes four bytes in network order; for any other family out stays untouched.
bool XpSockAddr::CopyV4(uint8_t* out) const
{
    sockaddr_in v4{};
    std::memcpy(&v4, m_Bytes, sizeof v4);
    if (v4.sin_family != AF_INET)
        return false;
    std::memcpy(out, &v4.sin_addr, 4);
    return true;
}

KVAPI_RESULT IXpSocket::CreateUdp(bool ipv6)
{
    return ipv6 ? Create(AF_INET6, SOCK_DGRAM, IPPROTO_UDP) : CreateInet(SOCK_DGRAM, IPPROTO_UDP);
}

KVAPI_RESULT IXpSocket::LocalAddress(XpSockAddr* address)
{
    *address = XpSockAddr{};
    // GetSockName takes m_Length as the room available, so the value a fresh XpSockAddr starts
    // with matters here.
    return GetSockName(address->m_Bytes, &address->m_Length);
}

// Never waits, even on a blocking socket; with XpSocketLinux an empty queue gives
// KVAPI_E_INSUF_LOAD.
KVAPI_RESULT IXpSocket::ReceiveQueued(void* buffer, uint32_t* length)
{
    return Receive(buffer, length, MSG_DONTWAIT);
}

KVAPI_RESULT IXpSocket::SetReuseAddress(bool on)
{
    const int value = on ? 1 : 0;
    return SetOption(SOL_SOCKET, SO_REUSEADDR, &value, sizeof value);
}

KVAPI_RESULT IXpSocket::SetReceiveBuffer(int bytes)
{
    // Linux doubles the requested size for its own bookkeeping and caps it at a system limit, so
    // reading the option back gives a different number.
    return SetOption(SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

KVAPI_RESULT IXpSocket::SetSendBuffer(int bytes)
{
    return SetOption(SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

KVAPI_RESULT IXpSocket::SetReceiveTimeoutMs(int ms)
{
    // The value goes down as int milliseconds; XpSocketLinux::SetOption turns it into a timeval.
    return SetOption(SOL_SOCKET, SO_RCVTIMEO, &ms, sizeof ms);
}

KVAPI_RESULT IXpSocket::SetMulticastTtl(bool ipv6, int ttl)
{
    if (ipv6)
        return SetOption(IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
    // Narrowing keeps only the low eight bits, so 256 would become 0; callers must stay within 0
    // to 255.
    const uint8_t ttlByte = uint8_t(ttl);
    return SetOption(IPPROTO_IP, IP_MULTICAST_TTL, &ttlByte, sizeof ttlByte);
}

// IPv6 selects the interface by index and IPv4 by its local address; the argument of the other
// family is ignored.
KVAPI_RESULT IXpSocket::SetMulticastInterface(bool ipv6, int ifIndex, const uint8_t* ipv4Address)
{
    if (ipv6)
        return SetOption(IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifIndex, sizeof ifIndex);
    in_addr itf{};
    std::memcpy(&itf, ipv4Address, 4);
    return SetOption(IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf);
}

// Picks one of four requests by family and by whether a source is given; a null source means any
// sender. A leave has to name the same group, interface and source as its join.
KVAPI_RESULT IXpSocket::SetMembership(bool ipv6, bool join, int ifIndex,
                                      const uint8_t* ipv4Interface, const uint8_t* group,
                                      const uint8_t* source)
{
    if (ipv6 && source == nullptr) {
        ipv6_mreq req{};
        std::memcpy(&req.ipv6mr_multiaddr, group, 16);
        req.ipv6mr_interface = static_cast<unsigned>(ifIndex);
        return SetOption(IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &req,
                         sizeof req);
    }
    if (ipv6) {
        group_source_req req{};
        req.gsr_interface = static_cast<uint32_t>(ifIndex);
        sockaddr_in6 g{}, s{};
        // This request carries complete socket addresses, so both need their family set.
        g.sin6_family = s.sin6_family = AF_INET6;
        std::memcpy(&g.sin6_addr, group, 16);
        std::memcpy(&s.sin6_addr, source, 16);
        std::memcpy(&req.gsr_group, &g, sizeof g);
        std::memcpy(&req.gsr_source, &s, sizeof s);
        return SetOption(IPPROTO_IPV6, join ? MCAST_JOIN_SOURCE_GROUP : MCAST_LEAVE_SOURCE_GROUP,
                         &req, sizeof req);
    }
    if (source == nullptr) {
        ip_mreq req{};
        std::memcpy(&req.imr_multiaddr, group, 4);
        std::memcpy(&req.imr_interface, ipv4Interface, 4);
        return SetOption(IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &req,
                         sizeof req);
    }
    ip_mreq_source req{};
    std::memcpy(&req.imr_multiaddr, group, 4);
    std::memcpy(&req.imr_interface, ipv4Interface, 4);
    std::memcpy(&req.imr_sourceaddr, source, 4);
    return SetOption(IPPROTO_IP, join ? IP_ADD_SOURCE_MEMBERSHIP : IP_DROP_SOURCE_MEMBERSHIP, &req,
                     sizeof req);
}

int IXpSocket::NoSignalFlag()
{
    return MSG_NOSIGNAL;
}

// Reports through XpResultFromErrno, not through the per-call tables of XpSocketLinux.
KVAPI_RESULT XpSetMulticastInterfaceOf(int descriptor, const uint8_t* ipv4Address)
{
    in_addr itf{};
    std::memcpy(&itf, ipv4Address, 4);
    return setsockopt(descriptor, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf) == 0
               ? KVAPI_OK
               : XpResultFromErrno(errno);
}

} // namespace Kvapi
