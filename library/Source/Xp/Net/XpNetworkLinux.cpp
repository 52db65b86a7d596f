/*
 * Answers questions about the host's adapters: their names, flags, addresses and gateways, and the
 * MAC address behind an IP address. Callers identify an adapter by MAC and VLAN id, which
 * FindInterfaceByMac turns into an interface name, or by index, which GetInterfaceName turns into
 * one; the name then selects table lines, address list entries or the target of an ioctl. Tables
 * are read anew on each call, so no order of calls is required. ResolveMacAddress also sends
 * traffic, alternating lookups with probe datagrams and pauses until an entry appears or its
 * attempts run out.
 */
#include "Xp/Net/XpNetworkLinux.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Xp/Net/IpAddress.h"
#include "Xp/Net/IpSocket.h"
#include "Xp/Net/IXpSocket.h"
#include "Xp/Base/StrHashDjb2.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

// A line of 200 characters or more reaches the fgets loops in pieces, each parsed as a line of its
// own.
constexpr int LineLength = 200;
// Both bits have to be set, so users compare the masked flags with the whole mask: a directly
// connected route has RTF_UP alone and names no gateway.
constexpr uint32_t RouteUpGateway = RTF_UP | RTF_GATEWAY;
constexpr char ProbeText[] = "VorlexArp";  // 10 bytes with the terminator

// unique_ptr calls its deleter only for a non-null pointer, so a table that failed to open never
// reaches fclose.
struct FileCloser
{
    void operator()(FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

using Socket = std::unique_ptr<IXpSocket>;

struct IfAddrsFree
{
    void operator()(ifaddrs* list) const noexcept { freeifaddrs(list); }
};

File OpenTable(const std::string& path)
{
    return File(std::fopen(path.c_str(), "r"));
}

// False when the table ends early, which callers treat like a table that is not there.
bool SkipLines(FILE* f, int count)
{
    char line[LineLength];
    for (int i = 0; i < count; i++)
        if (std::fgets(line, sizeof line, f) == nullptr)
            return false;
    return true;
}

// Never bound or connected: it only gives the interface ioctls a descriptor to work on. Null on
// failure, with the half-made socket already released.
Socket TemporaryInetSocket()
{
    Socket s(Xp::Instance().CreateSocket());
    if (s == nullptr || s->CreateInet(SOCK_DGRAM, 0) != KVAPI_OK)
        return nullptr;
    return s;
}

bool CopyName(ifreq& req, const std::string& name)
{
    // The terminator has to fit as well: with IFNAMSIZ at 16, the longest name is 15 characters.
    if (name.size() >= IFNAMSIZ)
        return false;
    std::memset(&req, 0, sizeof req);
    std::memcpy(req.ifr_name, name.c_str(), name.size() + 1);
    return true;
}

// The route table prints each address word as the host reads it from memory, so
// copying the scanned word gives the bytes in network order again.
void RouteWordToBytes(unsigned word, uint8_t* out)
{
    const uint32_t w = word;
    std::memcpy(out, &w, 4);
}

// Same-subnet passes for any address because the adapter's own address was already matched against
// the subnet, leaving no scope to compare a route with. IPv4 callers never get here; they branch
// off earlier.
bool IsScope(int kind, const uint8_t* addr)
{
    switch (kind) {
    case ADDR_KIND_LINK_LOCAL:
        return IpIsLinkLocalV6(addr);
    case ADDR_KIND_UNIQUE_LOCAL:
        return IpIsUniqueLocalV6(addr);
    case ADDR_KIND_SAME_SUBNET:
        return true;
    default:
        return false;
    }
}

} // namespace

XpNetworkLinux::XpNetworkLinux(std::string tableDir)
    : m_tableDir(std::move(tableDir))
{
}

bool XpNetworkLinux::Ipv6FromRouteText(const char* text, uint8_t* out)
{
    if (std::strlen(text) != 32)
        return false;
    // Checked up front because strtoull would also take blanks, a sign or a 0x prefix, and stop
    // quietly at a bad digit. A rejected text leaves out untouched.
    for (int i = 0; i < 32; i++)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    // 128 bits do not fit one unsigned long long, so the text is converted as two halves of 16
    // digits. Each half is stored from its last byte backwards: fe80000000000000 puts 00 in out[7]
    // first and ends with 80 in out[1] and fe in out[0].
    char half[17];
    for (int h = 0; h < 2; h++) {
        std::memcpy(half, text + 16 * h, 16);
        half[16] = '\0';
        unsigned long long v = std::strtoull(half, nullptr, 16);
        for (int i = 7; i >= 0; i--, v >>= 8)
            out[8 * h + i] = static_cast<uint8_t>(v);
    }
    return true;
}

// No table means no VLANs, hence false. Lines that do not fit the three-column pattern, such as
// further heading lines, are passed over.
bool XpNetworkLinux::IsVlanInterface(const std::string& name) const
{
    File f = OpenTable(Table("vlan/config"));
    if (f == nullptr || !SkipLines(f.get(), 1))
        return false;
    char line[LineLength];
    while (std::fgets(line, sizeof line, f.get()) != nullptr) {
        char dev[64], parent[64];
        int id;
        if (std::sscanf(line, "%63s | %i | %63s", dev, &id, parent) == 3 && name == dev)
            return true;
    }
    return false;
}

// Looks up the device by parent and id, since a VLAN device can have any name. For parent eth0 and
// id 5, the line "eth0.5 | 5 | eth0" yields eth0.5. name is untouched when nothing fits.
bool XpNetworkLinux::FindVlanDevice(const std::string& parentName, int vlanId, std::string& name) const
{
    File f = OpenTable(Table("vlan/config"));
    if (f == nullptr || !SkipLines(f.get(), 1))
        return false;
    char line[LineLength];
    while (std::fgets(line, sizeof line, f.get()) != nullptr) {
        char dev[64], parent[64];
        int id;
        if (std::sscanf(line, "%63s | %i | %63s", dev, &id, parent) == 3 && parentName == parent
            && id == vlanId) {
            name = dev;
            return true;
        }
    }
    return false;
}

// Finds the base interface with this MAC first and derives the VLAN device from it. name is
// written only on success; a null mac is simply not found.
bool XpNetworkLinux::FindInterfaceByMac(const uint8_t* mac, int vlanId, std::string& name) const
{
    if (mac == nullptr)
        return false;
    File f = OpenTable(Table("dev"));
    // The dev table has two heading lines, where the others with a heading are read past one.
    if (f == nullptr || !SkipLines(f.get(), 2))
        return false;
    Socket s = TemporaryInetSocket();
    if (s == nullptr)
        return false;
    char line[LineLength];
    while (std::fgets(line, sizeof line, f.get()) != nullptr) {
        const char* p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        const char* colon = std::strchr(p, ':');
        if (colon == nullptr)
            continue;
        // The text between the leading blanks and the colon is the interface name; the counters
        // after it are not needed.
        const std::string candidate(p, colon);
        // A VLAN device normally carries its parent's MAC, so it could match in the parent's
        // place. A dot in the name excludes one cheaply, the VLAN table catches those named
        // otherwise. Names too long for an ifreq could not be queried.
        if (candidate.size() >= IFNAMSIZ || candidate.find('.') != std::string::npos
            || IsVlanInterface(candidate))
            continue;
        ifreq req;
        if (!CopyName(req, candidate) || s->IoCtl(SIOCGIFHWADDR, &req) != KVAPI_OK)
            continue;
        if (std::memcmp(req.ifr_hwaddr.sa_data, mac, 6) != 0)
            continue;
        name = candidate;
        // Id 0 asks for the base interface itself. Without a table entry the usual form is
        // composed, such as eth0.5 for id 5; nothing here tests that such a device exists, so
        // callers learn it from their own query.
        if (vlanId != 0) {
            std::string vlanName;
            if (FindVlanDevice(candidate, vlanId, vlanName))
                name = vlanName;
            else
                name = candidate + "." + std::to_string(vlanId);
        }
        return true;
    }
    return false;
}

// Needs no table, only an ioctl on a temporary socket. An unknown index gives false and leaves
// name alone.
bool XpNetworkLinux::GetInterfaceName(int ifIndex, std::string& name)
{
    Socket s = TemporaryInetSocket();
    if (s == nullptr)
        return false;
    ifreq req{};
    req.ifr_ifindex = ifIndex;
    if (s->IoCtl(SIOCGIFNAME, &req) != KVAPI_OK)
        return false;
    req.ifr_name[IFNAMSIZ - 1] = '\0';
    name = req.ifr_name;
    return true;
}

// Lists multicast-capable interfaces with an IPv4 address, one entry for each distinct address.
// *count is the number of entries filled, also when an error ends the list early.
KVAPI_RESULT XpNetworkLinux::EnumAdapters(int capacity, int* count, AdapterEntry* entries)
{
    if (count == nullptr || (entries == nullptr && capacity > 0))
        return KVAPI_E_INVALID_ARG;
    *count = 0;
    Socket s = TemporaryInetSocket();
    if (s == nullptr)
        return 1;
    alignas(ifreq) char buffer[2048];
    ifconf conf{};
    conf.ifc_len = sizeof buffer;
    conf.ifc_buf = buffer;
    if (s->IoCtl(SIOCGIFCONF, &conf) != KVAPI_OK)
        return 1;
    // The kernel sets ifc_len to the bytes it wrote, so this is the number of whole records.
    const int records = conf.ifc_len / static_cast<int>(sizeof(ifreq));
    for (int i = 0; i < records; i++) {
        ifreq req;
        std::memcpy(&req, buffer + i * sizeof(ifreq), sizeof req);
        sockaddr_in addr;
        // The address must be taken out before the flags query: ifr_addr and ifr_flags share a
        // union in ifreq, and the ioctl overwrites it.
        std::memcpy(&addr, &req.ifr_addr, sizeof addr);
        if (s->IoCtl(SIOCGIFFLAGS, &req) != KVAPI_OK)
            return 1;
        if ((req.ifr_flags & IFF_MULTICAST) == 0)
            continue;
        const uint32_t ipv4 = addr.sin_addr.s_addr;
        bool seen = false;
        for (int k = 0; k < *count; k++)
            seen = seen || entries[k].m_Ipv4 == ipv4;
        if (seen)
            continue;
        // Tested after the filters, so a skipped record never counts as lack of room. Capacity 0
        // with null entries succeeds only if no record qualifies.
        if (*count >= capacity)
            return KVAPI_E_BUF_TOO_SMALL;
        AdapterEntry& e = entries[*count];
        std::memset(&e, 0, sizeof e);
        e.m_Ipv4 = ipv4;
        e.m_Flags = static_cast<uint16_t>(req.ifr_flags);
        req.ifr_name[IFNAMSIZ - 1] = '\0';
        e.m_Id = StrHashDjb2(req.ifr_name);
        (*count)++;
    }
    return KVAPI_OK;
}

// Shared by IsAdapterUp and IsLinkUp. The caller's socket serves the flags ioctl only; the search
// by MAC opens its own. flags is written on success alone.
KVAPI_RESULT XpNetworkLinux::ReadFlags(const uint8_t* mac, int vlanId, IXpSocket* socket,
                                       short& flags)
{
    if (socket == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::string name;
    if (!FindInterfaceByMac(mac, vlanId, name))
        return KVAPI_E_INTERNAL;
    ifreq req;
    // A composed VLAN name can outgrow the limit even though its base name fitted: a 13-character
    // base with .100 makes 17.
    if (!CopyName(req, name))
        return KVAPI_E_BUF_TOO_SMALL;
    if (const KVAPI_RESULT r = socket->IoCtl(SIOCGIFFLAGS, &req); r != KVAPI_OK)
        return r;
    flags = req.ifr_flags;
    return KVAPI_OK;
}

// Tells whether the interface is enabled, regardless of a carrier. *up is written on success only,
// so callers must look at the result first.
KVAPI_RESULT XpNetworkLinux::IsAdapterUp(const uint8_t* mac, int vlanId, IXpSocket* socket,
                                         bool* up, void*)
{
    if (up == nullptr)
        return KVAPI_E_INVALID_ARG;
    short flags = 0;
    if (const KVAPI_RESULT r = ReadFlags(mac, vlanId, socket, flags); r != KVAPI_OK)
        return r;
    *up = (flags & IFF_UP) != 0;
    return KVAPI_OK;
}

// Stricter than IsAdapterUp: an enabled interface with its cable pulled typically keeps IFF_UP but
// loses IFF_RUNNING, and so counts as down here.
KVAPI_RESULT XpNetworkLinux::IsLinkUp(const uint8_t* mac, int vlanId, IXpSocket* socket, bool* up)
{
    if (up == nullptr)
        return KVAPI_E_INVALID_ARG;
    short flags = 0;
    if (const KVAPI_RESULT r = ReadFlags(mac, vlanId, socket, flags); r != KVAPI_OK)
        return r;
    *up = (flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
    return KVAPI_OK;
}

// The table's presence is the answer; it is not opened, and a host without any IPv6 address can
// still give true.
bool XpNetworkLinux::IsIpv6Supported()
{
    struct stat st;
    return stat(Table("if_inet6").c_str(), &st) == 0;
}

bool XpNetworkLinux::IsSsmSupported(bool)
{
    return true;
}

KVAPI_RESULT XpNetworkLinux::GetApDriverVersion(int*, int*, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Confirms that the address is configured on the adapter. address holds 16 bytes for IPv6 and 4
// for IPv4.
KVAPI_RESULT XpNetworkLinux::CheckAdapterAddress(bool ipv6, const uint8_t* mac, int vlanId,
                                                 const uint8_t* address)
{
    if (address == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::string name;
    if (!FindInterfaceByMac(mac, vlanId, name))
        return KVAPI_OK;  // not an adapter of this host: nothing to check against
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0)
        return KVAPI_E_INIT_ERROR;
    std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);
    const int family = ipv6 ? AF_INET6 : AF_INET;
    for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
        // The list has an entry per address, so one interface shows up several times; an entry
        // without an address has a null ifa_addr.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != family || name != a->ifa_name)
            continue;
        uint8_t bytes[16];
        IpFromSockaddr(bytes, a->ifa_addr);
        if (std::memcmp(bytes, address, ipv6 ? 16 : 4) == 0)
            return KVAPI_OK;
    }
    return KVAPI_E_INVALID_IP_ADDR;
}

// Zeroes the output first, so an all-zero gateway means none was found or the table could not be
// read. The first fitting route in table order wins, without regard to metric; GetGateway is the
// one that weighs routes.
void XpNetworkLinux::AdapterGateway(const std::string& name, int kind, uint8_t* gateway) const
{
    char line[LineLength];
    if (kind == ADDR_KIND_IPV4) {
        std::memset(gateway, 0, 4);
        File f = OpenTable(Table("route"));
        if (f == nullptr || !SkipLines(f.get(), 1))
            return;
        while (std::fgets(line, sizeof line, f.get()) != nullptr) {
            char dev[64];
            unsigned dest, gw, flags;
            if (std::sscanf(line, "%63s %x %x %x", dev, &dest, &gw, &flags) != 4)
                continue;
            if (name == dev && (flags & RouteUpGateway) == RouteUpGateway) {
                RouteWordToBytes(gw, gateway);
                return;
            }
        }
        return;
    }
    std::memset(gateway, 0, 16);
    File f = OpenTable(Table("ipv6_route"));
    if (f == nullptr)
        return;
    while (std::fgets(line, sizeof line, f.get()) != nullptr) {
        char destText[40], hopText[40], dev[64];
        unsigned prefix, flags;
        // Starred fields are read past and not counted, so a complete line gives 5. This table has
        // no heading line to skip.
        if (std::sscanf(line, "%39s %x %*s %*x %39s %*x %*x %*x %x %63s", destText, &prefix,
                        hopText, &flags, dev)
            != 5)
            continue;
        uint8_t dest[16], hop[16];
        if (name != dev || !Ipv6FromRouteText(destText, dest) || !Ipv6FromRouteText(hopText, hop))
            continue;
        // A default route, with an all-zero destination, serves any kind; another route has to
        // lead to a destination of the requested scope.
        if (!IpIsZero(true, dest) && !IsScope(kind, dest))
            continue;
        if ((flags & RouteUpGateway) == RouteUpGateway) {
            std::memcpy(gateway, hop, 16);
            return;
        }
    }
}

// Picks the adapter's first address of the requested kind and fills whichever outputs are not
// null. Outputs take 4 bytes for IPv4 and 16 for the other kinds.
KVAPI_RESULT XpNetworkLinux::GetAdapterIpAddress(const uint8_t* mac, int vlanId, int kind,
                                                 uint8_t* address, uint8_t* netmask,
                                                 uint8_t* gateway, int* ifIndex)
{
    uint8_t reference[16] = {};
    // For this kind address is input as well as output: it brings the address whose subnet is
    // wanted and is later overwritten with the adapter's own. The copy keeps the input and reads a
    // full 16 bytes.
    if (kind == ADDR_KIND_SAME_SUBNET) {
        if (address == nullptr)
            return KVAPI_E_INVALID_ARG;
        std::memcpy(reference, address, 16);
    }
    std::string name;
    if (!FindInterfaceByMac(mac, vlanId, name))
        return KVAPI_E_NW_DRIVER;
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0)
        return KVAPI_E_INIT_ERROR;
    std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);

    const ifaddrs* found = nullptr;
    // The loop condition ends the search at the first hit, so list order decides between several
    // addresses that fit.
    for (const ifaddrs* a = list.get(); a != nullptr && found == nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || name != a->ifa_name)
            continue;
        const int family = a->ifa_addr->sa_family;
        if (kind == ADDR_KIND_IPV4) {
            if (family == AF_INET)
                found = a;
            continue;
        }
        if (family != AF_INET6)
            continue;
        uint8_t bytes[16];
        IpFromSockaddr(bytes, a->ifa_addr);
        if (kind == ADDR_KIND_LINK_LOCAL || kind == ADDR_KIND_UNIQUE_LOCAL) {
            if (IsScope(kind, bytes))
                found = a;
        } else if (kind == ADDR_KIND_SAME_SUBNET) {
            uint8_t mask[16] = {};
            if (a->ifa_netmask != nullptr)
                IpFromSockaddr(mask, a->ifa_netmask);
            if (IpIsOnSubnetV6(bytes, reference, mask))
                found = a;
        }
    }
    // With a VLAN id the name may have been composed for a device that does not exist, and that
    // shows up here as no matching entry.
    if (found == nullptr)
        return vlanId == 0 ? KVAPI_E_NO_ADAPTER_IP_ADDR : KVAPI_E_VLAN_NOT_FOUND;

    const int length = kind == ADDR_KIND_IPV4 ? 4 : 16;
    // if_nametoindex gives 0 if the interface has gone in the meantime.
    if (ifIndex != nullptr)
        *ifIndex = static_cast<int>(if_nametoindex(found->ifa_name));
    if (address != nullptr)
        IpFromSockaddr(address, found->ifa_addr);
    if (netmask != nullptr) {
        if (found->ifa_netmask != nullptr)
            IpFromSockaddr(netmask, found->ifa_netmask);
        else
            std::memset(netmask, 0, length);
    }
    // found points into the list and is invalid from here on; the gateway search uses name, which
    // is a separate string.
    list.reset();
    if (gateway != nullptr)
        AdapterGateway(name, kind, gateway);
    return KVAPI_OK;
}

// Chooses among the interface's gateway routes: the longer match with the destination wins, then
// the lower metric, then the earlier line. gateway is left alone when no route qualifies.
KVAPI_RESULT XpNetworkLinux::GetGateway(int ifIndex, bool ipv6, int, int,
                                        const uint8_t* destination, uint8_t* gateway)
{
    if (destination == nullptr || gateway == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::string name;
    if (!GetInterfaceName(ifIndex, name))
        return KVAPI_E_NOT_FOUND;
    File f = OpenTable(Table(ipv6 ? "ipv6_route" : "route"));
    // Only the IPv4 table starts with a heading; skipping a line of the IPv6 one would lose a
    // route.
    if (f == nullptr || (!ipv6 && !SkipLines(f.get(), 1)))
        return KVAPI_E_NOT_FOUND;

    int bestMatch = 0;
    int32_t bestMetric = 0x0FFFFFFF;
    bool taken = false;
    char line[LineLength];
    while (std::fgets(line, sizeof line, f.get()) != nullptr) {
        uint8_t dest[16], via[16];
        unsigned flags, metric;
        // Both branches reduce a line to the same four values, dest, via, flags and metric, so the
        // choice below is shared. The column order differs: IPv6 lists the metric before the
        // flags, IPv4 after them.
        if (ipv6) {
            char destText[40], hopText[40], dev[64];
            unsigned prefix;
            if (std::sscanf(line, "%39s %x %*s %*x %39s %x %*x %*x %x %63s", destText, &prefix,
                            hopText, &metric, &flags, dev)
                != 6)
                continue;
            if (name != dev || !Ipv6FromRouteText(destText, dest) || !Ipv6FromRouteText(hopText, via))
                continue;
        } else {
            char dev[64];
            unsigned destWord, gwWord;
            if (std::sscanf(line, "%63s %x %x %x %*x %*x %*x %x", dev, &destWord, &gwWord, &flags,
                            &metric)
                != 5)
                continue;
            if (name != dev)
                continue;
            RouteWordToBytes(destWord, dest);
            RouteWordToBytes(gwWord, via);
        }
        if ((flags & RouteUpGateway) != RouteUpGateway)
            continue;
        const int match = IpCommonPrefixLength(ipv6, destination, dest);
        const int32_t signedMetric = static_cast<int32_t>(metric);
        // Routes with match and metric 16/100, 16/50 and 4/10, in that order: the first is taken,
        // the second replaces it on metric, and the third is dropped because its match is shorter
        // despite the lower metric.
        if (match < bestMatch || (match == bestMatch && signedMetric >= bestMetric))
            continue;
        std::memcpy(gateway, via, ipv6 ? 16 : 4);
        bestMatch = match;
        bestMetric = signedMetric;
        taken = true;
    }
    return taken ? KVAPI_OK : KVAPI_E_NOT_FOUND;
}

// IPv4 only. mac is written only when a usable entry for the address is found.
bool XpNetworkLinux::ReadArpTable(const uint8_t* address, uint8_t* mac) const
{
    File f = OpenTable(Table("arp"));
    if (f == nullptr || !SkipLines(f.get(), 1))
        return false;
    char line[LineLength];
    while (std::fgets(line, sizeof line, f.get()) != nullptr) {
        unsigned a[4], hwType, flags, m[6];
        if (std::sscanf(line, "%u.%u.%u.%u %x %x %x:%x:%x:%x:%x:%x", &a[0], &a[1], &a[2], &a[3],
                        &hwType, &flags, &m[0], &m[1], &m[2], &m[3], &m[4], &m[5])
            != 12)
            continue;
        // An entry without ATF_COM is still being resolved and has no valid MAC; a published one
        // is what this host answers for others, not a neighbour's own address.
        if ((flags & ATF_PUBL) != 0 || (flags & ATF_COM) == 0)
            continue;
        if (a[0] != address[0] || a[1] != address[1] || a[2] != address[2] || a[3] != address[3])
            continue;
        for (int i = 0; i < 6; i++)
            mac[i] = static_cast<uint8_t>(m[i]);
        return true;
    }
    return false;
}

namespace {

// Closes the descriptor on each way out of QueryIpv6Neighbour, which has many early returns; a
// failed open is left alone.
struct FdCloser
{
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

bool XpNetworkLinux::WalkNeighbours(const uint8_t* data, size_t length, int ifIndex,
                                    const uint8_t* address, uint8_t* mac, bool& done)
{
    size_t offset = 0;
    while (offset + sizeof(nlmsghdr) <= length) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        // Broken framing ends this datagram only: done stays as it was, so the caller goes on to
        // the next one.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - offset)
            return false;
        // An error message ends the dump as well; waiting for more would only run into the
        // timeout.
        if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
            done = true;
            return false;
        }
        // The length test makes sure the whole ndmsg is there before it is copied out.
        if ((header.nlmsg_type == RTM_NEWNEIGH || header.nlmsg_type == RTM_GETNEIGH)
            && header.nlmsg_len >= NLMSG_LENGTH(sizeof(ndmsg))) {
            ndmsg nd;
            std::memcpy(&nd, data + offset + NLMSG_HDRLEN, sizeof nd);
            // A stale entry is not accepted, as its MAC may be outdated; the caller then probes
            // and asks again.
            if (nd.ndm_family == AF_INET6 && nd.ndm_ifindex == ifIndex
                && (nd.ndm_state & (NUD_REACHABLE | NUD_DELAY)) != 0) {
                const uint8_t* dst = nullptr;
                const uint8_t* lladdr = nullptr;
                size_t lladdrLength = 0;
                size_t at = offset + NLMSG_LENGTH(sizeof(ndmsg));
                const size_t end = offset + header.nlmsg_len;
                while (at + sizeof(rtattr) <= end) {
                    rtattr attr;
                    std::memcpy(&attr, data + at, sizeof attr);
                    // Keeps the attribute inside its message; a length under the attribute header
                    // would also make the payload size below wrap.
                    if (attr.rta_len < sizeof(rtattr) || attr.rta_len > end - at)
                        break;
                    // With the 4-byte attribute header, an rta_len of 20 leaves 16 bytes, an IPv6
                    // address, and one of 10 leaves 6, an Ethernet MAC. The next attribute after
                    // the latter starts 12 bytes on, because of alignment.
                    const size_t payload = attr.rta_len - RTA_LENGTH(0);
                    if (attr.rta_type == NDA_DST && payload == 16)
                        dst = data + at + RTA_LENGTH(0);
                    else if (attr.rta_type == NDA_LLADDR) {
                        lladdr = data + at + RTA_LENGTH(0);
                        lladdrLength = payload;
                    }
                    at += RTA_ALIGN(attr.rta_len);
                }
                // Decided after the attribute loop because address and MAC may come in either
                // order and both are needed.
                if (dst != nullptr && lladdr != nullptr && lladdrLength == 6
                    && std::memcmp(dst, address, 16) == 0) {
                    std::memcpy(mac, lladdr, 6);
                    return true;
                }
            }
        }
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return false;
}

// Dumps the kernel's IPv6 neighbour table and filters it in WalkNeighbours. False covers both a
// missing entry and any socket failure or timeout.
bool XpNetworkLinux::QueryIpv6Neighbour(int ifIndex, const uint8_t* address, uint8_t* mac)
{
    FdCloser s{socket(AF_NETLINK, SOCK_DGRAM, NETLINK_ROUTE)};
    if (s.fd < 0)
        return false;
    const int sendBuffer = 32768, receiveBuffer = 1048576;
    if (setsockopt(s.fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) != 0
        || setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0)
        return false;

    struct
    {
        nlmsghdr header;
        ndmsg message;
    } request{};
    // 16 bytes of nlmsghdr and 12 of ndmsg: no padding may slip in between, since the struct is
    // sent as it lies in memory.
    static_assert(sizeof request == 28);
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETNEIGH;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.message.ndm_family = AF_INET6;
    if (send(s.fd, &request, sizeof request, 0) < 0)
        return false;

    // A dump may take several datagrams; read them until its end, each at most one
    // second apart so that a silent kernel cannot hold the caller.
    std::vector<uint8_t> buffer(1000);
    for (bool done = false; !done;) {
        pollfd p{s.fd, POLLIN, 0};
        int ready;
        do
            ready = poll(&p, 1, 1000);
        while (ready < 0 && errno == EINTR);
        if (ready <= 0)
            return false;
        ssize_t n;
        // MSG_PEEK with MSG_TRUNC tells the datagram's full length and leaves it queued, so it can
        // be read whole afterwards. The buffer grows until it is strictly larger: for 3000 bytes
        // it goes from 1000 to 3000, then to 3100, and the third peek passes.
        for (;;) {
            do
                n = recv(s.fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_TRUNC);
            while (n < 0 && errno == EINTR);
            if (n < 0)
                return false;
            if (static_cast<size_t>(n) < buffer.size())
                break;
            buffer.resize(static_cast<size_t>(n) == buffer.size() ? buffer.size() + 100
                                                                  : static_cast<size_t>(n));
        }
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        do
            n = recvfrom(s.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         &fromLength);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return false;
        if (from.nl_pid != 0)
            continue;  // not from the kernel
        if (WalkNeighbours(buffer.data(), static_cast<size_t>(n), ifIndex, address, mac, done))
            return true;
    }
    return false;
}

// Looks for the MAC in the kernel's neighbour data and, while it is missing, sends a datagram to
// the target so that the kernel resolves the address itself. Up to ten attempts, with pauses
// adding up to 2.5 seconds for IPv6 and 2 for IPv4. mac is written only on success.
KVAPI_RESULT XpNetworkLinux::ResolveMacAddress(const uint8_t* local, const uint8_t* target,
                                               bool ipv6, int ifIndex, uint8_t* mac)
{
    if (local == nullptr || target == nullptr || mac == nullptr)
        return KVAPI_E_INVALID_ARG;
    IXpSocket* raw = nullptr;
    // Port 0 lets the system pick a free one. Binding to local makes the probes leave with that
    // source address.
    if (const KVAPI_RESULT r = IpOpenBoundUdpSocket(local, 0, ipv6, &raw,
                                                    static_cast<uint32_t>(ifIndex), 0);
        r != KVAPI_OK)
        return r;
    Socket s(raw);

    uint8_t found[6];
    bool resolved = false;
    if (ipv6) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(4);
        std::memcpy(&to.sin6_addr, target, 16);
        // A link-local target is ambiguous without its interface, so the index goes along as the
        // scope.
        to.sin6_scope_id = static_cast<uint32_t>(ifIndex);
        for (int attempt = 0; attempt < 10 && !resolved; attempt++) {
            resolved = QueryIpv6Neighbour(ifIndex, target, found);
            if (!resolved) {
                // The send's result is not used: the next lookup decides whether it helped.
                s->SendTo(ProbeText, sizeof ProbeText, 0, &to, sizeof to);
                XpSleep(250);
            }
        }
    } else {
        std::string name;
        if (!GetInterfaceName(ifIndex, name))
            return KVAPI_E_NW_DRIVER;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(4);
        std::memcpy(&to.sin_addr, target, 4);
        for (int attempt = 0; attempt < 10 && !resolved; attempt++) {
            arpreq req{};
            // SIOCGARP finds the entry by protocol address and device name together.
            std::memcpy(&req.arp_pa, &to, sizeof to);
            std::snprintf(req.arp_dev, sizeof req.arp_dev, "%s", name.c_str());
            if (s->IoCtl(SIOCGARP, &req) == KVAPI_OK) {
                static const uint8_t zero[6] = {};
                // The ioctl can succeed for an entry that is still incomplete; an all-zero MAC is
                // therefore taken as no answer, and the ARP table is tried next.
                if (std::memcmp(req.arp_ha.sa_data, zero, 6) != 0) {
                    std::memcpy(found, req.arp_ha.sa_data, 6);
                    resolved = true;
                    break;
                }
            }
            resolved = ReadArpTable(target, found);
            if (!resolved) {
                s->SendTo(ProbeText, sizeof ProbeText, 0, &to, sizeof to);
                XpSleep(200);
            }
        }
    }
    if (!resolved)
        return KVAPI_E_DST_MAC_ADDR;
    std::memcpy(mac, found, 6);
    return KVAPI_OK;
}

} // namespace Kvapi
