// The stand-in network device as a program: kvnetdev [N] serves 127.0.0.N (N picked when
// not given) until it is interrupted, and prints the address it serves.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "NetDevStandIn.h"

namespace {
volatile std::sig_atomic_t g_kvNetDevStop = 0;
void KvNetDevOnSignal(int) { g_kvNetDevStop = 1; }
}

int main(int argc, char** argv)
{
    const int n = argc > 1 ? atoi(argv[1]) : 0;
    if (argc > 2 || n < 0 || n > 254) {
        fprintf(stderr, "usage: kvnetdev [N]   (serves 127.0.0.N, ports 8000 and 8001)\n");
        return 2;
    }
    std::signal(SIGINT, KvNetDevOnSignal);
    std::signal(SIGTERM, KvNetDevOnSignal);
    KvSim::NetDevStandIn device;
    if (!device.Start(n)) {
        fprintf(stderr, "kvnetdev: cannot bind ports 8000 and 8001\n");
        return 1;
    }
    printf("%s\n", device.Address().c_str());
    fflush(stdout);
    while (!g_kvNetDevStop)
        usleep(50000);
    device.Stop();
    return 0;
}
