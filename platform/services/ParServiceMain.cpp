// The stand-in parameter service as a program: kvparsvc [major] serves "ServicesPipe" in
// KVAPI_PIPES_PATH until it is interrupted, and prints "ready" once the pipe is there.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "ParServiceStandIn.h"

namespace {
// The signal may land on any of the service's threads.
std::atomic<bool> g_kvParSvcStop{false};
void KvParSvcOnSignal(int) { g_kvParSvcStop = true; }
}

int main(int argc, char** argv)
{
    if (argc > 2) {
        fprintf(stderr, "usage: kvparsvc [major]\n");
        return 2;
    }
    std::signal(SIGINT, KvParSvcOnSignal);
    std::signal(SIGTERM, KvParSvcOnSignal);
    KvSim::ParServiceStandIn service;
    if (argc == 2) {
        const std::string major = argv[1];
        service.SetMajor(std::wstring(major.begin(), major.end()));
    }
    if (!service.Start()) {
        fprintf(stderr, "kvparsvc: cannot create the request pipe\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    while (!g_kvParSvcStop)
        usleep(50000);
    service.Stop();
    return 0;
}
