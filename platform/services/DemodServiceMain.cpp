// The stand-in demodulation service as a program: kvdemodsvc [major.minor.bugfix.build]
// serves "DemodRecvPipe" in KVAPI_PIPES_PATH until it is interrupted, and prints "ready"
// once the pipe is there.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "DemodServiceStandIn.h"

namespace {
// The signal may land on any of the service's threads.
std::atomic<bool> g_kvDemodSvcStop{false};
void KvDemodSvcOnSignal(int) { g_kvDemodSvcStop = true; }
}

int main(int argc, char** argv)
{
    int v[4] = {5, 2, 0, 1};
    if (argc > 2 || (argc == 2 && sscanf(argv[1], "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]) != 4)) {
        fprintf(stderr, "usage: kvdemodsvc [major.minor.bugfix.build]\n");
        return 2;
    }
    std::signal(SIGINT, KvDemodSvcOnSignal);
    std::signal(SIGTERM, KvDemodSvcOnSignal);
    KvSim::DemodServiceStandIn service;
    service.SetVersion(v[0], v[1], v[2], v[3]);
    if (!service.Start()) {
        fprintf(stderr, "kvdemodsvc: cannot create the request pipe\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    while (!g_kvDemodSvcStop)
        usleep(50000);
    service.Stop();
    return 0;
}
