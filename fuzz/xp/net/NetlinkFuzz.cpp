// Netlink datagrams as the kernel might send them: the address announcement check of the
// network events and the neighbour walk of the MAC resolution. The input's first 16 bytes
// are the address looked for and the next 4 the interface, the rest is the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Xp/Net/XpNetworkEventsLinux.h"
#include "Xp/Net/XpNetworkLinux.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Copies, so that a read past the datagram lands outside the allocation.
    const std::vector<uint8_t> whole(data, data + size);
    XpNetworkEventsLinux::HasNewAddress(whole.data(), whole.size());
    if (size < 20)
        return 0;
    uint8_t address[16];
    std::memcpy(address, data, 16);
    int32_t ifIndex;
    std::memcpy(&ifIndex, data + 16, 4);
    const std::vector<uint8_t> datagram(data + 20, data + size);
    uint8_t mac[6] = {};
    bool done = false;
    if (XpNetworkLinux::WalkNeighbours(datagram.data(), datagram.size(), ifIndex, address, mac, done)
        && done)
        std::abort();  // a found neighbour ends the walk before the end of the dump
    return 0;
}
