// The host-network tables as the kernel might print them: the input, split at zero bytes,
// becomes the route, ipv6_route, arp, dev, if_inet6 and vlan/config tables of a private
// directory, and every query that reads them runs over it. Interface names are checked
// against the host's own interfaces, so the loopback adapter is the one that can match.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Xp/Net/XpNetworkLinux.h"

using namespace Kvapi;

namespace {

const char* const kTables[] = {"route", "ipv6_route", "arp", "dev", "if_inet6", "vlan/config"};

std::string g_dir;

void RemoveTables()
{
    for (const char* name : kTables)
        std::remove((g_dir + name).c_str());
    rmdir((g_dir + "vlan").c_str());
    rmdir(g_dir.c_str());
}

const std::string& TableDir()
{
    if (g_dir.empty()) {
        // In memory where the host offers it: every input writes the tables anew.
        struct stat st;
        const char* tmp = std::getenv("TMPDIR");
        const std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)
                                     ? "/dev/shm"
                                     : tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        std::string pattern = base + "/kvnettablesXXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        g_dir = pattern + "/";
        mkdir((g_dir + "vlan").c_str(), 0700);
        std::atexit(RemoveTables);
    }
    return g_dir;
}

void WriteTable(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        std::abort();
    if (size != 0)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    const std::string& dir = TableDir();
    size_t at = 0;
    for (const char* name : kTables) {
        const void* zero = at < size ? std::memchr(data + at, 0, size - at) : nullptr;
        const size_t end = zero != nullptr ? size_t(static_cast<const uint8_t*>(zero) - data) : size;
        WriteTable(dir + name, data + at, end - at);
        at = end < size ? end + 1 : size;
    }

    XpNetworkLinux net(dir);
    const int loopback = int(if_nametoindex("lo"));
    const uint8_t zeroMac[6] = {};
    uint8_t v4[16] = {10, 0, 0, 1};
    uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    uint8_t out[16];
    uint8_t mask[16];
    uint8_t gateway[16];
    uint8_t mac[6];
    int index;
    std::string name;

    net.GetGateway(loopback, false, 0, 0, v4, out);
    net.GetGateway(loopback, true, 0, 0, v6, out);
    net.ReadArpTable(v4, mac);
    net.IsVlanInterface("lo");
    net.FindVlanDevice("lo", 5, name);
    for (const int vlan : {0, 5})
        net.FindInterfaceByMac(zeroMac, vlan, name);
    for (const int kind : {ADDR_KIND_IPV4, ADDR_KIND_LINK_LOCAL, ADDR_KIND_UNIQUE_LOCAL, ADDR_KIND_SAME_SUBNET}) {
        std::memcpy(out, v6, sizeof out);
        net.GetAdapterIpAddress(zeroMac, 0, kind, out, mask, gateway, &index);
    }
    net.IsIpv6Supported();
    return 0;
}
