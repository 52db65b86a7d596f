#include "sim/SimNetAdapters.h"

#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <map>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include "sim/SimHost.h"

namespace KvSim {

namespace {

std::mutex& RegistryMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<const SimHost*, std::vector<SimNetAdapter>>& Registry()
{
    static std::map<const SimHost*, std::vector<SimNetAdapter>> registry;
    return registry;
}

// Kept by the host: its adapters go with it.
struct Registration
{
    explicit Registration(const SimHost* host) : m_host(host) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    const SimHost* m_host;
    ~Registration()
    {
        std::lock_guard lock(RegistryMutex());
        Registry().erase(m_host);
    }
};

constexpr short kAdapterFlags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;

const SimNetAdapter* ByName(const std::vector<SimNetAdapter>& adapters, const char* name)
{
    for (const SimNetAdapter& a : adapters)
        if (std::strncmp(a.m_name.c_str(), name, IFNAMSIZ) == 0)
            return &a;
    return nullptr;
}

std::array<uint8_t, 4> Mask(int prefix)
{
    const uint32_t bits = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
    return {uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)};
}

sockaddr_in InetAddress(const std::array<uint8_t, 4>& bytes)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, bytes.data(), 4);
    return a;
}

// The entries appended to one list, and the system's list they follow.
struct Appended
{
    ifaddrs* m_system = nullptr;
    std::vector<ifaddrs> m_entries;
    std::vector<sockaddr_ll> m_links;
    std::vector<sockaddr_in> m_inet;  // address, netmask and broadcast per adapter
    std::vector<std::string> m_names;
};

std::map<const ifaddrs*, std::unique_ptr<Appended>>& AppendedLists()
{
    static std::map<const ifaddrs*, std::unique_ptr<Appended>> lists;
    return lists;
}

} // namespace

bool SimAddNetAdapter(SimHost& host, SimNetAdapter adapter, std::string* error)
{
    bool first = false;
    {
        std::lock_guard lock(RegistryMutex());
        std::vector<SimNetAdapter>& list = Registry()[&host];
        first = list.empty();
        for (const SimNetAdapter& a : list) {
            if (a.m_ipv4 == adapter.m_ipv4 || a.m_mac == adapter.m_mac) {
                *error = std::string("the adapter of another IP port (") + a.m_name + ") has this " +
                         (a.m_ipv4 == adapter.m_ipv4 ? "address" : "MAC address");
                return false;
            }
        }
        adapter.m_name = "kvip" + std::to_string(list.size());
        adapter.m_index = kSimAdapterFirstIndex + int(list.size());
        list.push_back(std::move(adapter));
    }
    if (first)
        host.Keep(std::make_shared<Registration>(&host));
    return true;
}

std::vector<SimNetAdapter> SimNetAdapters(const SimHost& host)
{
    std::lock_guard lock(RegistryMutex());
    const auto it = Registry().find(&host);
    return it == Registry().end() ? std::vector<SimNetAdapter>{} : it->second;
}

std::array<uint8_t, 6> SimNeighbourMac(const std::vector<SimNetAdapter>& adapters, const std::array<uint8_t, 4>& ipv4)
{
    for (const SimNetAdapter& a : adapters)
        if (a.m_ipv4 == ipv4)
            return a.m_mac;
    return {0x02, 0x00, ipv4[0], ipv4[1], ipv4[2], ipv4[3]};
}

std::string SimDevTableWithAdapters(const std::string& table, const std::vector<SimNetAdapter>& adapters)
{
    std::string out = table;
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    for (const SimNetAdapter& a : adapters)
        out += "  " + a.m_name + ":       0       0    0    0    0     0          0         0        0       0    0    0    0     0       0          0\n";
    return out;
}

bool SimAdapterIoctl(const std::vector<SimNetAdapter>& adapters, unsigned long code, void* arg, int* result)
{
    if (arg == nullptr || adapters.empty())
        return false;
    if (code == SIOCGARP) {
        auto* req = static_cast<arpreq*>(arg);
        if (ByName(adapters, req->arp_dev) == nullptr || req->arp_pa.sa_family != AF_INET)
            return false;
        sockaddr_in target;
        std::memcpy(&target, &req->arp_pa, sizeof target);
        std::array<uint8_t, 4> ipv4;
        std::memcpy(ipv4.data(), &target.sin_addr, 4);
        const std::array<uint8_t, 6> mac = SimNeighbourMac(adapters, ipv4);
        req->arp_ha.sa_family = ARPHRD_ETHER;
        std::memcpy(req->arp_ha.sa_data, mac.data(), 6);
        req->arp_flags = ATF_COM;
        *result = 0;
        return true;
    }
    auto* req = static_cast<ifreq*>(arg);
    if (code == SIOCGIFNAME) {
        const std::string name = SimAdapterName(adapters, unsigned(req->ifr_ifindex));
        if (name.empty())
            return false;
        std::memset(req->ifr_name, 0, IFNAMSIZ);
        std::memcpy(req->ifr_name, name.c_str(), std::min(name.size(), size_t(IFNAMSIZ - 1)));
        *result = 0;
        return true;
    }
    if (code != SIOCGIFHWADDR && code != SIOCGIFFLAGS && code != SIOCGIFINDEX)
        return false;
    char name[IFNAMSIZ + 1] = {};
    std::memcpy(name, req->ifr_name, IFNAMSIZ);
    const SimNetAdapter* a = ByName(adapters, name);
    if (a == nullptr)
        return false;
    if (code == SIOCGIFHWADDR) {
        req->ifr_hwaddr.sa_family = ARPHRD_ETHER;
        std::memset(req->ifr_hwaddr.sa_data, 0, sizeof req->ifr_hwaddr.sa_data);
        std::memcpy(req->ifr_hwaddr.sa_data, a->m_mac.data(), 6);
    } else if (code == SIOCGIFFLAGS) {
        req->ifr_flags = kAdapterFlags;
    } else {
        req->ifr_ifindex = a->m_index;
    }
    *result = 0;
    return true;
}

ifaddrs* SimAppendAdapters(ifaddrs* system, const std::vector<SimNetAdapter>& adapters)
{
    if (adapters.empty())
        return system;
    auto list = std::make_unique<Appended>();
    list->m_system = system;
    const size_t n = adapters.size();
    // Sized once: the entries point into these vectors.
    list->m_entries.resize(2 * n);
    list->m_links.resize(n);
    list->m_inet.resize(3 * n);
    list->m_names.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const SimNetAdapter& a = adapters[i];
        list->m_names.push_back(a.m_name);
        sockaddr_ll& link = list->m_links[i];
        link = sockaddr_ll{};
        link.sll_family = AF_PACKET;
        link.sll_ifindex = a.m_index;
        link.sll_hatype = ARPHRD_ETHER;
        link.sll_halen = 6;
        std::memcpy(link.sll_addr, a.m_mac.data(), 6);
        const std::array<uint8_t, 4> mask = Mask(a.m_prefix);
        std::array<uint8_t, 4> broadcast;
        for (int b = 0; b < 4; ++b)
            broadcast[b] = uint8_t(a.m_ipv4[b] | ~mask[b]);
        list->m_inet[3 * i] = InetAddress(a.m_ipv4);
        list->m_inet[3 * i + 1] = InetAddress(mask);
        list->m_inet[3 * i + 2] = InetAddress(broadcast);

        ifaddrs& packet = list->m_entries[2 * i];
        ifaddrs& inet = list->m_entries[2 * i + 1];
        packet = ifaddrs{};
        inet = ifaddrs{};
        packet.ifa_name = inet.ifa_name = list->m_names.back().data();
        packet.ifa_flags = inet.ifa_flags = unsigned(kAdapterFlags);
        packet.ifa_addr = reinterpret_cast<sockaddr*>(&link);
        inet.ifa_addr = reinterpret_cast<sockaddr*>(&list->m_inet[3 * i]);
        inet.ifa_netmask = reinterpret_cast<sockaddr*>(&list->m_inet[3 * i + 1]);
        inet.ifa_broadaddr = reinterpret_cast<sockaddr*>(&list->m_inet[3 * i + 2]);
    }
    for (size_t i = 0; i + 1 < list->m_entries.size(); ++i)
        list->m_entries[i].ifa_next = &list->m_entries[i + 1];
    ifaddrs* head = &list->m_entries.front();
    if (system != nullptr) {
        ifaddrs* last = system;
        while (last->ifa_next != nullptr)
            last = last->ifa_next;
        last->ifa_next = head;
        head = system;
    }
    std::lock_guard lock(RegistryMutex());
    AppendedLists()[head] = std::move(list);
    return head;
}

bool SimFreeIfaddrs(ifaddrs* list, void (*systemFree)(ifaddrs*))
{
    std::unique_ptr<Appended> appended;
    {
        std::lock_guard lock(RegistryMutex());
        const auto it = AppendedLists().find(list);
        if (it == AppendedLists().end())
            return false;
        appended = std::move(it->second);
        AppendedLists().erase(it);
    }
    // The system frees its own list as one block; its last entry still points at ours.
    if (appended->m_system != nullptr)
        systemFree(appended->m_system);
    return true;
}

unsigned SimAdapterIndex(const std::vector<SimNetAdapter>& adapters, const char* name)
{
    const SimNetAdapter* a = name == nullptr ? nullptr : ByName(adapters, name);
    return a == nullptr ? 0 : unsigned(a->m_index);
}

std::string SimAdapterName(const std::vector<SimNetAdapter>& adapters, unsigned index)
{
    for (const SimNetAdapter& a : adapters)
        if (unsigned(a.m_index) == index)
            return a.m_name;
    return {};
}

} // namespace KvSim
