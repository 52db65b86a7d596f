// A datagram socket bound to one local address, made through the Xp socket factory.
#pragma once

#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

class IXpSocket;

/// A datagram socket with address reuse, bound to address and port (host order);
/// scopeId is the IPv6 scope. On failure *socket is null.
KVAPI_RESULT IpOpenBoundUdpSocket(const uint8_t* address, uint16_t port, bool ipv6,
                                  IXpSocket** socket, uint32_t scopeId, int protocol);

} // namespace Kvapi
