/*
 * Builds a table of the host's link-layer interfaces in two passes over a single getifaddrs list.
 * The first pass makes a record for each AF_PACKET entry, and the second adds IP addresses to
 * those records, matching by interface name. The list is freed once both passes are done, and the
 * records are sorted by index and copied out until the caller's array is full.
 */
#include "Xp/Net/XpNicAdapters.h"

#include <algorithm>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "Xp/Base/StrHashDjb2.h"

namespace Kvapi {

namespace {

struct Found
{
    std::string m_Name;
    NicAdapterRecord m_Record;
};

int32_t TypeOf(unsigned short hatype)
{
    switch (hatype) {
    case ARPHRD_ETHER: return NIC_TYPE_ETHERNET;
    case ARPHRD_LOOPBACK: return NIC_TYPE_LOOPBACK;
    default: return NIC_TYPE_OTHER;
    }
}

} // namespace

KVAPI_RESULT XpEnumNicAdapters(int capacity, int* count, NicAdapterRecord* records)
{
    // A null array is accepted only with capacity 0; that call succeeds only when there are no
    // adapters.
    if (count == nullptr || capacity < 0 || (records == nullptr && capacity > 0))
        return KVAPI_E_INVALID_ARG;
    *count = 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return KVAPI_E_INTERNAL;
    std::vector<Found> found;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET)
            continue;
        sockaddr_ll ll;
        std::memcpy(&ll, a->ifa_addr, sizeof ll);
        // The empty braces zero the record, which the all-zero tests in the second pass rely on.
        Found f{a->ifa_name, {}};
        // Shorter hardware addresses leave the remaining bytes zero, and longer ones are cut to
        // the six that fit.
        std::memcpy(f.m_Record.m_Mac, ll.sll_addr, std::min<size_t>(ll.sll_halen, 6));
        f.m_Record.m_Type = TypeOf(ll.sll_hatype);
        f.m_Record.m_Index = ll.sll_ifindex;
        f.m_Record.m_Hash = StrHashDjb2(a->ifa_name);
        found.push_back(f);
    }
    // The first address of each family belongs to its interface's record.
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr)
            continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        for (Found& f : found) {
            if (f.m_Name != a->ifa_name)
                continue;
            NicAdapterRecord& r = f.m_Record;
            if (family == AF_INET) {
                sockaddr_in in;
                std::memcpy(&in, a->ifa_addr, sizeof in);
                // All zero means no address stored yet, so later addresses of the family don't
                // replace the first.
                if (std::all_of(r.m_Ipv4, r.m_Ipv4 + 4, [](uint8_t b) { return b == 0; }))
                    std::memcpy(r.m_Ipv4, &in.sin_addr, 4);
            } else {
                sockaddr_in6 in6;
                std::memcpy(&in6, a->ifa_addr, sizeof in6);
                if (std::all_of(r.m_Ipv6, r.m_Ipv6 + 16, [](uint8_t b) { return b == 0; }))
                    std::memcpy(r.m_Ipv6, &in6.sin6_addr, 16);
            }
        }
    }
    freeifaddrs(list);
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.m_Record.m_Index < b.m_Record.m_Index;
    });
    for (const Found& f : found) {
        // On this return *count equals capacity, and the records already copied are valid.
        if (*count >= capacity)
            return KVAPI_E_BUF_TOO_SMALL;
        records[(*count)++] = f.m_Record;
    }
    return KVAPI_OK;
}

} // namespace Kvapi
