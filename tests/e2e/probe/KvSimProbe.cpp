// Opens PCIe node N (default 0) through the library and prints its driver version and
// device information; exit status 1 with the result's name when it cannot.
#include <cstdio>
#include <cstdlib>

#include "Proxy/Core/KvPcieDeviceInfo.h"
#include "Proxy/Core/KvPcieProxyCORE.h"

int main(int argc, char* argv[])
{
    using namespace Kvapi;
    const int index = argc > 1 ? std::atoi(argv[1]) : 0;
    KvPcieProxyCORE core;
    if (auto r = core.Open(index, true); r != KVAPI_OK) {
        std::printf("open: %s\n", KvapiResultName(r));
        return 1;
    }
    DriverVersion v;
    KvPcieDeviceInfo info;
    if (auto r = core.GetDriverVersion(&v); r != KVAPI_OK) {
        std::printf("driver version: %s\n", KvapiResultName(r));
        return 1;
    }
    if (auto r = core.GetDeviceInfo(&info); r != KVAPI_OK) {
        std::printf("device information: %s\n", KvapiResultName(r));
        return 1;
    }
    std::printf("driver %d.%d.%d.%d\n", v.m_major, v.m_minor, v.m_bugfix, v.m_build);
    std::printf("type %d serial %llu bus %d slot %d\n", info.m_TypeNumber,
                static_cast<unsigned long long>(info.m_Serial), info.m_PciBus, info.m_PciSlot);
    return 0;
}
