// The stand-in network-device service as a program:
//   kvnetdevsvc [-v major.minor.bugfix.build] [-n devices | -f HOST]
// serves "KveRecvPipe" in KVAPI_PIPES_PATH until it is interrupted, and prints "ready" once
// the pipe is there. Its list holds that many made-up devices (serials 1000, 1001, ...,
// answering nowhere), or the netdev lines of a host description, which `kvnetdev HOST`
// serves; it answers the properties of their types.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "NetDevServiceStandIn.h"
#include "sim/SimNetDevDescription.h"

namespace {
// Lock-free, so safe in the handler, and seen by the main thread whichever thread the
// signal lands on.
std::atomic<bool> g_kvNetSvcStop{false};
static_assert(std::atomic<bool>::is_always_lock_free);
void KvNetSvcOnSignal(int) { g_kvNetSvcStop = true; }
}

int main(int argc, char** argv)
{
    int v[4] = {5, 2, 0, 1};
    int devices = 0;
    const char* host = nullptr;
    for (int i = 1; i < argc; i++) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "-v") == 0 && hasValue
            && sscanf(argv[++i], "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]) == 4)
            continue;
        if (std::strcmp(argv[i], "-n") == 0 && hasValue && sscanf(argv[++i], "%d", &devices) == 1
            && devices >= 0 && devices <= 512)
            continue;
        if (std::strcmp(argv[i], "-f") == 0 && hasValue && host == nullptr) {
            host = argv[++i];
            continue;
        }
        fprintf(stderr, "usage: kvnetdevsvc [-v major.minor.bugfix.build] [-n devices | -f HOST]\n");
        return 2;
    }
    std::vector<KvSim::SimNetDevConfig> described;
    std::string error;
    if (host != nullptr && (devices != 0 || !KvSim::LoadSimNetDevs(host, &described, &error))) {
        fprintf(stderr, "kvnetdevsvc: %s\n", devices != 0 ? "-n and -f exclude each other" : error.c_str());
        return 2;
    }
    std::signal(SIGINT, KvNetSvcOnSignal);
    std::signal(SIGTERM, KvNetSvcOnSignal);
    KvSim::NetDevServiceStandIn service;
    service.SetVersion(v[0], v[1], v[2], v[3]);
    if (!service.Start()) {
        fprintf(stderr, "kvnetdevsvc: cannot create the request pipe or the device list\n");
        return 1;
    }
    std::vector<Kvapi::KveDeviceInfo> list(static_cast<size_t>(devices));
    for (int i = 0; i < devices; i++) {
        list[i].m_Serial = 1000 + i;
        list[i].m_TypeNumber = 2160;
        const uint8_t ip[4] = {10, 0, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(1 + i % 250)};
        std::memcpy(list[i].m_Ip, ip, 4);
        list[i].m_Mac[5] = static_cast<uint8_t>(i);
        list[i].m_Port = 8000;
    }
    if (host != nullptr)
        KvSim::SimListNetDevs(service, described);
    else
        service.SetDevices(list);
    printf("ready\n");
    fflush(stdout);
    while (!g_kvNetSvcStop)
        usleep(50000);
    service.Stop();
    return 0;
}
