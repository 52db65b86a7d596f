#pragma once

#include <cstdint>

#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

class IXpSocket;

/// One multicast-capable adapter as EnumAdapters lists it (18 words, cleared first).
struct AdapterEntry
{
    uint32_t m_Reserved0[3];
    uint32_t m_Ipv4;           ///< network byte order
    uint32_t m_Reserved1[12];
    uint32_t m_Flags;          ///< interface flags, low 16 bits
    uint32_t m_Id;             ///< djb2 hash of the interface name
};
static_assert(sizeof(AdapterEntry) == 72);

/// Address kinds of GetAdapterIpAddress.
enum AdapterAddressKind
{
    ADDR_KIND_IPV4 = 0,
    ADDR_KIND_LINK_LOCAL = 1,   ///< fe80::/10
    ADDR_KIND_UNIQUE_LOCAL = 2, ///< fc00::/7
    ADDR_KIND_OTHER = 3,        ///< matches nothing on this platform
    ADDR_KIND_SAME_SUBNET = 4,  ///< same subnet as the address passed in
};

/// Facts about the host's network adapters. Adapters are named by MAC address and VLAN
/// id (0 for none) or by interface index; addresses are in network byte order.
class IXpNetwork : public IInterface
{
public:
    virtual KVAPI_RESULT GetGateway(int ifIndex, bool ipv6, int unused1, int unused2,
                                    const uint8_t* destination, uint8_t* gateway) = 0;
    /// Each output may be null; for kind 4 address holds the reference address on entry.
    virtual KVAPI_RESULT GetAdapterIpAddress(const uint8_t* mac, int vlanId, int kind,
                                             uint8_t* address, uint8_t* netmask, uint8_t* gateway,
                                             int* ifIndex) = 0;
    virtual KVAPI_RESULT ResolveMacAddress(const uint8_t* local, const uint8_t* target, bool ipv6,
                                           int ifIndex, uint8_t* mac) = 0;
    /// 0, KVAPI_E_BUF_TOO_SMALL with the entries that fit, or 1 when the system refuses.
    virtual KVAPI_RESULT EnumAdapters(int capacity, int* count, AdapterEntry* entries) = 0;
    virtual KVAPI_RESULT IsAdapterUp(const uint8_t* mac, int vlanId, IXpSocket* socket, bool* up,
                                     void* unused) = 0;
    virtual KVAPI_RESULT IsLinkUp(const uint8_t* mac, int vlanId, IXpSocket* socket, bool* up) = 0;
    virtual bool IsIpv6Supported() = 0;
    virtual KVAPI_RESULT CheckAdapterAddress(bool ipv6, const uint8_t* mac, int vlanId,
                                             const uint8_t* address) = 0;
    virtual bool IsSsmSupported(bool ipv6) = 0;
    virtual KVAPI_RESULT GetApDriverVersion(int* major, int* minor, int* bugfix, int* build) = 0;
};

} // namespace Kvapi
