#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Xp/Net/IXpNetwork.h"

namespace Kvapi {

/// Answers from the kernel tables under /proc/net, interface ioctls, the interface
/// address list and a netlink neighbour query. Stateless apart from where the tables are.
class XpNetworkLinux : public IXpNetwork
{
public:
    /// tableDir: the directory of the route, ipv6_route, arp, dev, if_inet6 and
    /// vlan/config tables, ending in '/'.
    explicit XpNetworkLinux(std::string tableDir = "//proc//net//");

    KVAPI_RESULT GetGateway(int ifIndex, bool ipv6, int unused1, int unused2,
                            const uint8_t* destination, uint8_t* gateway) override;
    KVAPI_RESULT GetAdapterIpAddress(const uint8_t* mac, int vlanId, int kind, uint8_t* address,
                                     uint8_t* netmask, uint8_t* gateway, int* ifIndex) override;
    KVAPI_RESULT ResolveMacAddress(const uint8_t* local, const uint8_t* target, bool ipv6,
                                   int ifIndex, uint8_t* mac) override;
    KVAPI_RESULT EnumAdapters(int capacity, int* count, AdapterEntry* entries) override;
    KVAPI_RESULT IsAdapterUp(const uint8_t* mac, int vlanId, IXpSocket* socket, bool* up,
                             void* unused) override;
    KVAPI_RESULT IsLinkUp(const uint8_t* mac, int vlanId, IXpSocket* socket, bool* up) override;
    bool IsIpv6Supported() override;
    KVAPI_RESULT CheckAdapterAddress(bool ipv6, const uint8_t* mac, int vlanId,
                                     const uint8_t* address) override;
    bool IsSsmSupported(bool ipv6) override;
    KVAPI_RESULT GetApDriverVersion(int* major, int* minor, int* bugfix, int* build) override;

    bool FindInterfaceByMac(const uint8_t* mac, int vlanId, std::string& name) const;
    bool IsVlanInterface(const std::string& name) const;
    bool FindVlanDevice(const std::string& parent, int vlanId, std::string& name) const;
    static bool GetInterfaceName(int ifIndex, std::string& name);
    bool ReadArpTable(const uint8_t* address, uint8_t* mac) const;
    static bool QueryIpv6Neighbour(int ifIndex, const uint8_t* address, uint8_t* mac);
    /// The neighbour messages of one netlink datagram: true, with the MAC, when they hold a
    /// reachable IPv6 neighbour with that address on that interface; done is set at the
    /// end of the dump.
    static bool WalkNeighbours(const uint8_t* data, size_t length, int ifIndex, const uint8_t* address,
                               uint8_t* mac, bool& done);

    /// A 32-hex-digit address of ipv6_route into 16 bytes.
    static bool Ipv6FromRouteText(const char* text, uint8_t* out);

private:
    std::string Table(const char* name) const { return m_tableDir + name; }
    // Flags of an interface through the given socket.
    KVAPI_RESULT ReadFlags(const uint8_t* mac, int vlanId, IXpSocket* socket, short& flags);
    void AdapterGateway(const std::string& name, int kind, uint8_t* gateway) const;

    std::string m_tableDir;
};

} // namespace Kvapi
