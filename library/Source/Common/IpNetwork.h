// Sockets bound to an adapter address, multicast membership, the choice of the local
// address of a stream, and forwarders to the host network queries of Xp.
#pragma once

#include <cstdint>
#include <vector>

#include "KvapiIpPars.h"
#include "KvapiResult.h"
#include "Xp/Net/IpSocket.h"

namespace Kvapi {

class IXpSocket;
struct AdapterEntry;

/// Any-source membership for an empty list or an all-zero entry, source-specific
/// membership for every other entry; duplicate entries are joined once.
KVAPI_RESULT IpJoinGroup(bool ipv6, int ifIndex, IXpSocket* socket, const uint8_t* localIfAddr,
                         const uint8_t* group, const std::vector<SrcFltEntry>& sources);
/// Drops what IpJoinGroup joined; failures are ignored.
void IpLeaveGroup(bool ipv6, int ifIndex, IXpSocket* socket, const uint8_t* localIfAddr,
                  const uint8_t* group, const std::vector<SrcFltEntry>& sources);

/// Loopback only when allowed; any other address must belong to the adapter.
KVAPI_RESULT IpCheckLocalAddress(bool ipv6, const uint8_t* mac, int vlanId, const uint8_t* address,
                                 bool loopbackAllowed);
/// Local address of a receive stream; for a multicast destination also a socket bound to
/// it. A socket *socket holds is deleted first.
KVAPI_RESULT IpPrepareRxAddress(bool ipv6, const uint8_t* mac, int vlanId, uint8_t* local,
                                uint8_t* netmask, const uint8_t* destination, uint16_t port,
                                IXpSocket** socket, int* ifIndex);
/// Local address of a transmit stream; with a socket output also a socket bound to it on
/// a port the system picks (*port, host order).
KVAPI_RESULT IpPrepareTxAddress(bool ipv6, const uint8_t* mac, int vlanId, uint8_t* local,
                                uint8_t* netmask, uint8_t* gateway, const uint8_t* destination,
                                uint16_t* port, IXpSocket** socket, int* ifIndex);

KVAPI_RESULT NwIsAdapterUp(const uint8_t* mac, int vlanId, IXpSocket* socket, bool* up,
                           void* unused);
KVAPI_RESULT NwIsLinkUp(const uint8_t* mac, int vlanId, IXpSocket* socket, bool* up);
KVAPI_RESULT NwGetGateway(int ifIndex, bool ipv6, int unused1, int unused2,
                          const uint8_t* destination, uint8_t* gateway);
KVAPI_RESULT NwResolveMacAddress(const uint8_t* local, const uint8_t* target, bool ipv6,
                                 int ifIndex, uint8_t* mac);
KVAPI_RESULT NwEnumAdapters(int capacity, int* count, AdapterEntry* entries);
KVAPI_RESULT NwGetAdapterIpAddress(const uint8_t* mac, int vlanId, int kind, uint8_t* address,
                                   uint8_t* netmask, uint8_t* gateway, int* ifIndex);
KVAPI_RESULT NwGetApDriverVersion(int* major, int* minor, int* bugfix, int* build);
bool NwIsIpv6Supported();
bool NwIsSsmSupported(bool ipv6);

} // namespace Kvapi
