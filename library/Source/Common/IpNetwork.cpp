/*
 * Chooses local addresses, opens UDP sockets and manages multicast memberships for IP streams,
 * with the system-dependent work left to the Xp singleton and the socket object. The two prepare
 * functions ask the adapter for an address that suits the destination, report the interface index
 * and open a bound socket where one is needed. That socket can then be handed to IpJoinGroup, and
 * to IpLeaveGroup with the same source list. The Nw functions at the end pass their arguments
 * straight to the singleton.
 */
#include "Common/IpNetwork.h"

#include <cstring>
#include <initializer_list>

#include "Xp/Net/IpAddress.h"
#include "Xp/Net/IXpNetwork.h"
#include "Xp/Net/IXpSocket.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

KVAPI_RESULT AnySource(bool ipv6, bool join, int ifIndex, IXpSocket* socket,
                       const uint8_t* localIfAddr, const uint8_t* group)
{
    return socket->SetMembership(ipv6, join, ifIndex, localIfAddr, group);
}

KVAPI_RESULT SourceSpecific(bool ipv6, bool join, int ifIndex, IXpSocket* socket,
                            const uint8_t* localIfAddr, const uint8_t* group, const uint8_t* source)
{
    return socket->SetMembership(ipv6, join, ifIndex, localIfAddr, group, source);
}

} // namespace

KVAPI_RESULT IpJoinGroup(bool ipv6, int ifIndex, IXpSocket* socket, const uint8_t* localIfAddr,
                         const uint8_t* group, const std::vector<SrcFltEntry>& sources)
{
    // Only IPv4 must name the local interface address; IPv6 memberships are chosen by interface
    // index.
    if (socket == nullptr || group == nullptr || (!ipv6 && localIfAddr == nullptr))
        return KVAPI_E_INVALID_ARG;
    if (sources.empty())
        return AnySource(ipv6, true, ifIndex, socket, localIfAddr, group) == KVAPI_OK
                   ? KVAPI_OK
                   : KVAPI_E_MULTICASTJOIN;
    const size_t length = ipv6 ? 16 : 4;
    for (size_t i = 0; i < sources.size(); i++) {
        const uint8_t* source = sources[i].m_Ip;
        bool duplicate = false;
        // Compares with the earlier entries only, so the first of several equal sources is the one
        // joined. Systems commonly refuse a second identical membership on one socket, which would
        // fail the whole call. For IPv4 just the first 4 bytes of an entry count.
        for (size_t k = 0; k < i && !duplicate; k++)
            duplicate = std::memcmp(sources[k].m_Ip, source, length) == 0;
        if (duplicate)
            continue;
        // A zero source stands for any sender and needs no source-specific support, so it is
        // handled before that check.
        if (IpIsZero(ipv6, source)) {
            if (AnySource(ipv6, true, ifIndex, socket, localIfAddr, group) != KVAPI_OK)
                return KVAPI_E_MULTICASTJOIN;
            continue;
        }
        if (!Xp::Instance().IsSsmSupported(ipv6))
            return KVAPI_E_NOT_SUPPORTED;
        // Unlike the any-source joins, whose failures all become KVAPI_E_MULTICASTJOIN, this error
        // is returned unchanged.
        if (const KVAPI_RESULT r =
                SourceSpecific(ipv6, true, ifIndex, socket, localIfAddr, group, source);
            r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

void IpLeaveGroup(bool ipv6, int ifIndex, IXpSocket* socket, const uint8_t* localIfAddr,
                  const uint8_t* group, const std::vector<SrcFltEntry>& sources)
{
    if (socket == nullptr || group == nullptr || (!ipv6 && localIfAddr == nullptr))
        return;
    if (sources.empty()) {
        AnySource(ipv6, false, ifIndex, socket, localIfAddr, group);
        return;
    }
    // Goes through the whole list without skipping duplicates. Results are ignored, so a
    // membership that is already gone does not keep the others from being left.
    for (const SrcFltEntry& e : sources) {
        if (IpIsZero(ipv6, e.m_Ip))
            AnySource(ipv6, false, ifIndex, socket, localIfAddr, group);
        else
            SourceSpecific(ipv6, false, ifIndex, socket, localIfAddr, group, e.m_Ip);
    }
}

KVAPI_RESULT IpCheckLocalAddress(bool ipv6, const uint8_t* mac, int vlanId, const uint8_t* address,
                                 bool loopbackAllowed)
{
    if (address == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Loopback addresses are decided here alone and do not reach the adapter check, so mac and
    // vlanId play no part for them.
    if (ipv6 ? IpIsLoopbackV6(address) : IpIsLoopbackV4(address))
        return loopbackAllowed ? KVAPI_OK : KVAPI_E_INVALID_IP_ADDR;
    return Xp::Instance().CheckAdapterAddress(ipv6, mac, vlanId, address);
}

namespace {

// Tries the kinds in order until one gives an address; the last failure is returned.
// Kind 4 is asked with an all-zero reference, or with the destination when asked.
KVAPI_RESULT TryKinds(std::initializer_list<int> kinds, const uint8_t* mac, int vlanId,
                      uint8_t* local, uint8_t* netmask, uint8_t* gateway, int* ifIndex,
                      const uint8_t* reference)
{
    // This is the result for an empty list; otherwise each attempt overwrites it.
    KVAPI_RESULT r = KVAPI_E_NO_ADAPTER_IP_ADDR;
    for (const int kind : kinds) {
        if (kind == ADDR_KIND_SAME_SUBNET) {
            // The local buffer carries the reference in and the found address out, so it is set
            // just before the request, whatever an earlier kind left there. It needs room for 16
            // bytes.
            if (reference != nullptr)
                std::memcpy(local, reference, 16);
            else
                std::memset(local, 0, 16);
        }
        r = Xp::Instance().GetAdapterIpAddress(mac, vlanId, kind, local, netmask, gateway, ifIndex);
        if (r == KVAPI_OK)
            return r;
    }
    return r;
}

int MulticastScope(const uint8_t* addr)
{
    // The low four bits of the second byte of an IPv6 multicast address hold its scope: 0x02 gives
    // 2 and 0x3E gives 14.
    return addr[1] & 0x0F;
}

void DeleteSocket(IXpSocket** socket)
{
    if (socket != nullptr && *socket != nullptr) {
        delete *socket;
        *socket = nullptr;
    }
}

} // namespace

KVAPI_RESULT IpPrepareRxAddress(bool ipv6, const uint8_t* mac, int vlanId, uint8_t* local,
                                uint8_t* netmask, const uint8_t* destination, uint16_t port,
                                IXpSocket** socket, int* ifIndex)
{
    if (local == nullptr || destination == nullptr || socket == nullptr)
        return KVAPI_E_INVALID_ARG;
    // A socket from an earlier call is closed first, so the pointer must be null or own a socket.
    // It stays null for a unicast stream.
    DeleteSocket(socket);
    int index = 0;
    if (!ipv6) {
        if (const KVAPI_RESULT r = Xp::Instance().GetAdapterIpAddress(mac, vlanId, ADDR_KIND_IPV4,
                                                                      local, netmask, nullptr, &index);
            r != KVAPI_OK)
            return r;
        if (ifIndex != nullptr)
            *ifIndex = index;
        // Only multicast needs a socket here, since IpJoinGroup refuses to work without one. The
        // interface index is already reported if the bind fails.
        if (IpIsMulticastV4(destination)
            && IpOpenBoundUdpSocket(local, port, false, socket, 0, 0) != KVAPI_OK)
            return KVAPI_E_BIND;
        return KVAPI_OK;
    }

    const bool multicast = IpIsMulticastV6(destination);
    KVAPI_RESULT r;
    // Neither a group nor a zero destination points to a particular subnet, so the kinds are tried
    // from link-local outwards.
    if (multicast || IpIsZero(true, destination)) {
        r = TryKinds({ADDR_KIND_LINK_LOCAL, ADDR_KIND_UNIQUE_LOCAL, ADDR_KIND_OTHER,
                      ADDR_KIND_SAME_SUBNET},
                     mac, vlanId, local, netmask, nullptr, &index, nullptr);
        if (r != KVAPI_OK)
            return r;
    } else {
        // A unicast destination allows a single kind, with no fallback. The lookup confirms that
        // the adapter has such an address and supplies the netmask and index, even though the
        // address itself is replaced below.
        const int kind = IpIsLinkLocalV6(destination)     ? ADDR_KIND_LINK_LOCAL
                         : IpIsUniqueLocalV6(destination) ? ADDR_KIND_UNIQUE_LOCAL
                                                          : ADDR_KIND_SAME_SUBNET;
        r = TryKinds({kind}, mac, vlanId, local, netmask, nullptr, &index, destination);
        if (r != KVAPI_OK)
            return r;
        // A unicast stream is received on its own destination address.
        std::memcpy(local, destination, 16);
    }
    if (ifIndex != nullptr)
        *ifIndex = index;
    // The index goes along because an IPv6 link-local address is unique only within its interface;
    // the IPv4 bind passes 0.
    if (multicast
        && IpOpenBoundUdpSocket(local, port, true, socket, static_cast<uint32_t>(index), 0)
               != KVAPI_OK)
        return KVAPI_E_BIND;
    return KVAPI_OK;
}

KVAPI_RESULT IpPrepareTxAddress(bool ipv6, const uint8_t* mac, int vlanId, uint8_t* local,
                                uint8_t* netmask, uint8_t* gateway, const uint8_t* destination,
                                uint16_t* port, IXpSocket** socket, int* ifIndex)
{
    if (local == nullptr || destination == nullptr)
        return KVAPI_E_INVALID_ARG;
    DeleteSocket(socket);
    int index = 0;
    KVAPI_RESULT r;
    if (!ipv6) {
        r = Xp::Instance().GetAdapterIpAddress(mac, vlanId, ADDR_KIND_IPV4, local, netmask, gateway,
                                               &index);
    } else {
        constexpr int LL = ADDR_KIND_LINK_LOCAL, UL = ADDR_KIND_UNIQUE_LOCAL,
                      OT = ADDR_KIND_OTHER, SS = ADDR_KIND_SAME_SUBNET;
        const bool multicast = IpIsMulticastV6(destination);
        const int scope = multicast ? MulticastScope(destination) : -1;
        // The source address should reach as far as the destination. Link-local unicast and scopes
        // 1 and 2 prefer a link-local source; unique-local unicast and scopes 3, 4, 5, 8 and 14
        // prefer a unique-local one. Other groups start with the remaining kind, and other unicast
        // starts with the destination's subnet, the one case that passes the destination as
        // reference.
        if ((!multicast && IpIsLinkLocalV6(destination)) || scope == 1 || scope == 2)
            r = TryKinds({LL, UL, OT, SS}, mac, vlanId, local, netmask, gateway, &index, nullptr);
        else if ((!multicast && IpIsUniqueLocalV6(destination)) || scope == 3 || scope == 4
                 || scope == 5 || scope == 8 || scope == 14)
            r = TryKinds({UL, LL, OT, SS}, mac, vlanId, local, netmask, gateway, &index, nullptr);
        else if (multicast)
            r = TryKinds({OT, UL, LL, SS}, mac, vlanId, local, netmask, gateway, &index, nullptr);
        else
            r = TryKinds({SS, OT, UL, LL}, mac, vlanId, local, netmask, gateway, &index,
                         destination);
    }
    if (r != KVAPI_OK)
        return r;
    if (ifIndex != nullptr)
        *ifIndex = index;
    // Without a socket pointer the caller wants only the addresses, and port is neither needed nor
    // written.
    if (socket == nullptr)
        return KVAPI_OK;
    if (port == nullptr)
        return KVAPI_E_INTERNAL;
    *port = 0;
    // Binding to port 0 lets the system pick a free port, which is then read back from the socket.
    // If that query fails, the call still succeeds and port stays 0.
    if (const KVAPI_RESULT b =
            IpOpenBoundUdpSocket(local, 0, ipv6, socket, static_cast<uint32_t>(index), 0);
        b != KVAPI_OK)
        return b;
    XpSockAddr bound;
    if ((*socket)->LocalAddress(&bound) == KVAPI_OK)
        *port = bound.Port();
    return KVAPI_OK;
}

KVAPI_RESULT NwIsAdapterUp(const uint8_t* mac, int vlanId, IXpSocket* socket, bool* up, void* unused)
{
    return Xp::Instance().IsAdapterUp(mac, vlanId, socket, up, unused);
}

KVAPI_RESULT NwIsLinkUp(const uint8_t* mac, int vlanId, IXpSocket* socket, bool* up)
{
    return Xp::Instance().IsLinkUp(mac, vlanId, socket, up);
}

KVAPI_RESULT NwGetGateway(int ifIndex, bool ipv6, int unused1, int unused2,
                          const uint8_t* destination, uint8_t* gateway)
{
    return Xp::Instance().GetGateway(ifIndex, ipv6, unused1, unused2, destination, gateway);
}

KVAPI_RESULT NwResolveMacAddress(const uint8_t* local, const uint8_t* target, bool ipv6,
                                 int ifIndex, uint8_t* mac)
{
    return Xp::Instance().ResolveMacAddress(local, target, ipv6, ifIndex, mac);
}

KVAPI_RESULT NwEnumAdapters(int capacity, int* count, AdapterEntry* entries)
{
    return Xp::Instance().EnumAdapters(capacity, count, entries);
}

// For ADDR_KIND_SAME_SUBNET the caller has to fill address with the reference, or with zeros,
// before the call, as TryKinds does.
KVAPI_RESULT NwGetAdapterIpAddress(const uint8_t* mac, int vlanId, int kind, uint8_t* address,
                                   uint8_t* netmask, uint8_t* gateway, int* ifIndex)
{
    return Xp::Instance().GetAdapterIpAddress(mac, vlanId, kind, address, netmask, gateway, ifIndex);
}

KVAPI_RESULT NwGetApDriverVersion(int* major, int* minor, int* bugfix, int* build)
{
    return Xp::Instance().GetApDriverVersion(major, minor, bugfix, build);
}

bool NwIsIpv6Supported()
{
    return Xp::Instance().IsIpv6Supported();
}

bool NwIsSsmSupported(bool ipv6)
{
    return Xp::Instance().IsSsmSupported(ipv6);
}

} // namespace Kvapi
