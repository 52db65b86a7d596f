// The host adapters a card's network driver makes, one per IP port. The library knows a
// port's address, link and neighbours only through the host adapter that carries the
// port's MAC address; a described host lists its adapters here, and the preloaded
// simulator presents them to the program as adapters of the system (their traffic runs
// over the loopback adapter: every address is in 127.0.0.0/8). The answers are plain
// functions of the list, so tests check them without the preload.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct ifaddrs;

namespace KvSim {

class SimHost;

struct SimNetAdapter
{
    std::string m_name;                ///< "kvip0", "kvip1", ... in order of description
    std::array<uint8_t, 6> m_mac{};
    std::array<uint8_t, 4> m_ipv4{};
    int m_prefix = 8;                  ///< the loopback network's
    int m_index = 0;                   ///< interface index, above any the system gives
};

/// The first interface index of a described adapter.
inline constexpr int kSimAdapterFirstIndex = 1000;

/// Adds an adapter to the host's list, naming and numbering it in turn; it lasts as long as
/// the host. False with a message when another adapter of the host has its address or MAC.
bool SimAddNetAdapter(SimHost& host, SimNetAdapter adapter, std::string* error);
/// The host's adapters, in the order they were added.
std::vector<SimNetAdapter> SimNetAdapters(const SimHost& host);

/// The MAC address the host's adapters give a neighbour at a loopback address: the adapter's
/// own for an adapter's address, else 02:00 and the four address bytes.
std::array<uint8_t, 6> SimNeighbourMac(const std::vector<SimNetAdapter>& adapters,
                                       const std::array<uint8_t, 4>& ipv4);

/// The system's interface statistics table ("/proc/net/dev") with a line per adapter.
std::string SimDevTableWithAdapters(const std::string& table, const std::vector<SimNetAdapter>& adapters);

/// Answers an interface or neighbour request of a socket (SIOCGIFHWADDR, SIOCGIFFLAGS,
/// SIOCGIFINDEX and SIOCGIFNAME for an adapter; SIOCGARP on an adapter): true with the
/// system call's result when it names an adapter, false to leave it to the system.
bool SimAdapterIoctl(const std::vector<SimNetAdapter>& adapters, unsigned long code, void* arg, int* result);

/// Appends a packet entry (link address) and an IPv4 entry per adapter to the system's
/// address list (null for an empty one); the returned list is freed by SimFreeIfaddrs.
ifaddrs* SimAppendAdapters(ifaddrs* system, const std::vector<SimNetAdapter>& adapters);
/// Frees a list SimAppendAdapters returned: its own entries, then the system's with
/// systemFree. False (nothing freed) for a list it did not return.
bool SimFreeIfaddrs(ifaddrs* list, void (*systemFree)(ifaddrs*));

/// The index of the adapter of that name, 0 for none; the name of an index, empty for none.
unsigned SimAdapterIndex(const std::vector<SimNetAdapter>& adapters, const char* name);
std::string SimAdapterName(const std::vector<SimNetAdapter>& adapters, unsigned index);

} // namespace KvSim
