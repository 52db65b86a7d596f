// The host adapters of the simulated cards' IP ports (SimNetAdapters.h), as the program
// sees the system's: its address list, interface names and indices, the interface
// statistics table and the interface and neighbour requests of sockets. Everything else,
// and every adapter the system has, goes to the C library unchanged.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <string>
#include <vector>

#include "KvSimPreload.h"
#include "sim/SimNetAdapters.h"

#define KVSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

template <class Fn>
Fn Real(const char* name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Read once the host is built; the list does not change after.
const std::vector<KvSim::SimNetAdapter>& Adapters()
{
    static const std::vector<KvSim::SimNetAdapter> none;
    static std::atomic<const std::vector<KvSim::SimNetAdapter>*> cached{nullptr};
    if (const auto* list = cached.load(std::memory_order_acquire))
        return *list;
    const KvSim::SimHost* host = KvSimPreloadedHost();
    if (host == nullptr)
        return none;
    auto* list = new std::vector<KvSim::SimNetAdapter>(KvSim::SimNetAdapters(*host));
    const std::vector<KvSim::SimNetAdapter>* expected = nullptr;
    if (!cached.compare_exchange_strong(expected, list)) {
        delete list;
        return *expected;
    }
    return *list;
}

// "/proc/net/dev", however many slashes separate its parts.
bool IsDevTable(const char* path)
{
    if (path == nullptr)
        return false;
    std::string collapsed;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p != '/' || collapsed.empty() || collapsed.back() != '/')
            collapsed += *p;
    return collapsed == "/proc/net/dev";
}

using Fopen = FILE* (*)(const char*, const char*);

// The table with the adapters' lines, as a stream of its own; null to open the real one.
FILE* DevTable(Fopen real, const char* path, const char* mode)
{
    if (Adapters().empty() || !IsDevTable(path) || mode == nullptr || mode[0] != 'r')
        return nullptr;
    FILE* system = real(path, mode);
    if (system == nullptr)
        return nullptr;
    std::string table;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, system)) > 0;)
        table.append(chunk, n);
    std::fclose(system);
    table = KvSim::SimDevTableWithAdapters(table, Adapters());
    FILE* f = ::fmemopen(nullptr, table.size(), "w+");
    if (f == nullptr)
        return nullptr;
    std::fwrite(table.data(), 1, table.size(), f);
    std::rewind(f);
    return f;
}

} // namespace

bool KvSimAdapterIoctl(unsigned long code, void* arg, int* result)
{
    return KvSim::SimAdapterIoctl(Adapters(), code, arg, result);
}

KVSIM_EXPORT int getifaddrs(ifaddrs** list)
{
    static const auto real = Real<int (*)(ifaddrs**)>("getifaddrs");
    const int r = real(list);
    if (r == 0 && !Adapters().empty())
        *list = KvSim::SimAppendAdapters(*list, Adapters());
    return r;
}

KVSIM_EXPORT void freeifaddrs(ifaddrs* list)
{
    static const auto real = Real<void (*)(ifaddrs*)>("freeifaddrs");
    if (!KvSim::SimFreeIfaddrs(list, real))
        real(list);
}

KVSIM_EXPORT unsigned if_nametoindex(const char* name)
{
    if (const unsigned index = KvSim::SimAdapterIndex(Adapters(), name); index != 0)
        return index;
    static const auto real = Real<unsigned (*)(const char*)>("if_nametoindex");
    return real(name);
}

KVSIM_EXPORT char* if_indextoname(unsigned index, char* name)
{
    if (const std::string own = KvSim::SimAdapterName(Adapters(), index); !own.empty() && name != nullptr) {
        std::snprintf(name, IF_NAMESIZE, "%s", own.c_str());
        return name;
    }
    static const auto real = Real<char* (*)(unsigned, char*)>("if_indextoname");
    return real(index, name);
}

KVSIM_EXPORT FILE* fopen(const char* path, const char* mode)
{
    static const auto real = Real<Fopen>("fopen");
    if (FILE* own = DevTable(real, path, mode))
        return own;
    return real(path, mode);
}

KVSIM_EXPORT FILE* fopen64(const char* path, const char* mode)
{
    static const auto real = Real<Fopen>("fopen64");
    if (FILE* own = DevTable(real, path, mode))
        return own;
    return real(path, mode);
}
