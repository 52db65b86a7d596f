// The connectivity check of an IP port: link, MAC address, the host adapter's addresses and
// whether the adapter is up.
#include <algorithm>

#include "Common/IpNetwork.h"
#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Kva/KvaDevice.h"
#include "Device/Hal/PortNwBlock.h"
#include "KvDevice.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Network/KvProxyNw.h"
#include "Xp/Net/IXpNetwork.h"
#include "Xp/Net/IXpSocket.h"
#include "Xp/Net/IpSocket.h"

namespace Kvapi {

namespace {

bool AllZero(const uint8_t* bytes, int count)
{
    return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; });
}

// Takes the MAC address from the HAL when there is one, otherwise from the port's network block
// through the core proxy. A device with neither is not supported.
KVAPI_RESULT PortMac(Device& device, int portIndex, uint8_t mac[6])
{
    if (IKvHal* hal = device.GetHal())
        return hal->GetMacAddress(portIndex, mac);
    if (!device.HasCoreProxy())
        return KVAPI_E_NOT_SUPPORTED;
    KvAf af;
    KvProxyNw* nw = nullptr;
    if (const KVAPI_RESULT r = OpenPortNwBlock(af, device.GetCoreProxy(), portIndex, &nw);
        r != KVAPI_OK)
        return r;
    return nw->GetMacAddress(mac);
}

// A socket on the adapter's address, then whether the adapter is up.
KVAPI_RESULT AdapterUp(const uint8_t* mac, int vlanId, const uint8_t* address, bool ipv6,
                       int ifIndex)
{
    IXpSocket* socket = nullptr;
    // An IPv6 socket also gets the interface index, because a link-local address alone does not
    // say which interface it belongs to. IPv4 passes 0. Any failure to open is reported as
    // KVAPI_E_BIND.
    if (IpOpenBoundUdpSocket(address, 0, ipv6, &socket, ipv6 ? uint32_t(ifIndex) : 0, 0) !=
            KVAPI_OK ||
        socket == nullptr)
        return KVAPI_E_BIND;
    bool up = false;
    const KVAPI_RESULT r = NwIsAdapterUp(mac, vlanId, socket, &up, nullptr);
    // The socket is owned here, so it is closed and deleted before the result is examined, which
    // covers the failure path too.
    socket->Close();
    delete socket;
    if (r != KVAPI_OK)
        return r;
    return up ? KVAPI_OK : KVAPI_E_ADAPTER_DOWN;
}

} // namespace

// Checks from the port outwards and returns the first failure: link, MAC address, adapter
// addresses, adapter state. The MAC address is the key by which the host adapter is found. Both
// address families are looked up before any socket is opened, so a missing IPv6 address is
// reported ahead of an IPv4 adapter that is down.
KVAPI_RESULT KvDevice::CheckNwPort(int port, bool checkIpv4, bool checkIpv6, int vlanId)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    Device* device = m_Device.Get();
    if (m_Bb2 != nullptr || device == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (port < 1 || port > device->NumPorts())
        return KVAPI_E_NO_SUCH_PORT;
    if (!device->GetPortCaps(port - 1).Has(CAP_IP))
        return KVAPI_E_NOT_SUPPORTED;
    auto* kva = dynamic_cast<IKvaDevice*>(device);
    if (kva == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    int state = 0;
    bool up = false;
    if (const KVAPI_RESULT r = kva->GetNwLinkStatus(port - 1, &state, &up); r != KVAPI_OK)
        return r;
    if (!up)
        return KVAPI_E_NO_LINK;
    uint8_t mac[6] = {};
    if (const KVAPI_RESULT r = PortMac(*device, port - 1, mac); r != KVAPI_OK)
        return r;

    uint8_t ipv4[16] = {};
    int ifIndex4 = 0;
    if (checkIpv4) {
        if (const KVAPI_RESULT r =
                NwGetAdapterIpAddress(mac, vlanId, ADDR_KIND_IPV4, ipv4, nullptr, nullptr, &ifIndex4);
            r != KVAPI_OK)
            return r;
        if (AllZero(ipv4, 4))
            return KVAPI_E_NO_ADAPTER_IP_ADDR;
    } else if (!checkIpv6) {
        // With neither family requested, a link and a readable MAC address are enough.
        return KVAPI_OK;
    }
    uint8_t ipv6[16] = {};
    int ifIndex6 = 0;
    if (checkIpv6) {
        bool found = false;
        // Tries the address kinds in enum order, starting with link-local, and stops at the first
        // lookup that succeeds. Errors of single kinds are dropped; if none succeeds, the result
        // is KVAPI_E_NO_ADAPTER_IP_ADDR.
        for (int kind = ADDR_KIND_LINK_LOCAL; kind <= ADDR_KIND_SAME_SUBNET && !found; kind++)
            found = NwGetAdapterIpAddress(mac, vlanId, kind, ipv6, nullptr, nullptr, &ifIndex6) ==
                    KVAPI_OK;
        if (!found || AllZero(ipv6, 16))
            return KVAPI_E_NO_ADAPTER_IP_ADDR;
    }
    if (checkIpv4) {
        if (const KVAPI_RESULT r = AdapterUp(mac, vlanId, ipv4, false, ifIndex4); r != KVAPI_OK)
            return r;
        if (!checkIpv6)
            return KVAPI_OK;
    }
    // Reached only when IPv6 was requested, and after the IPv4 check passed if that was requested
    // too.
    return AdapterUp(mac, vlanId, ipv6, true, ifIndex6);
}

KVAPI_RESULT KvDevice::GetNetworkStatus(int port, bool ipv4, bool ipv6, int vlanId)
{
    return CheckNwPort(port, ipv4, ipv6, vlanId);
}

} // namespace Kvapi
