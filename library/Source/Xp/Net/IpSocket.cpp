/*
 * Opens a datagram socket for either IP family and binds it to a given address and port, handing
 * it over only when every step succeeded.
 */
#include "Xp/Net/IpSocket.h"

#include <cstring>
#include <netinet/in.h>

#include "Xp/Net/IXpSocket.h"
#include "Xp/Xp.h"

namespace Kvapi {

// The port is in host order and the address in network order; scopeId is used for IPv6 only. On
// success the caller owns the socket.
KVAPI_RESULT IpOpenBoundUdpSocket(const uint8_t* address, uint16_t port, bool ipv6,
                                  IXpSocket** socket, uint32_t scopeId, int protocol)
{
    if (socket == nullptr || address == nullptr)
        return KVAPI_E_INVALID_ARG;
    *socket = nullptr;
    std::unique_ptr<IXpSocket> s = Xp::Instance().CreateSocket();
    if (s == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    KVAPI_RESULT r = s->Create(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, protocol);
    if (r == KVAPI_OK) {
        const int reuse = 1;
        // Must precede Bind, which is where the system checks whether the address is in use.
        r = s->SetOption(SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    }
    if (r == KVAPI_OK) {
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            std::memcpy(&a.sin6_addr, address, 16);
            a.sin6_scope_id = scopeId;
            r = s->Bind(&a, sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            std::memcpy(&a.sin_addr, address, 4);
            r = s->Bind(&a, sizeof a);
        }
    }
    // The unique_ptr still owns the socket and destroys it here, and the caller's pointer stays
    // null.
    if (r != KVAPI_OK)
        return r;
    *socket = s.release();
    return KVAPI_OK;
}

} // namespace Kvapi
