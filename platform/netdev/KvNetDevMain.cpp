// The stand-in network device as a program, until it is interrupted:
//   kvnetdev [N]   serves 127.0.0.N (N picked when not given) and prints the address;
//   kvnetdev HOST  serves every netdev line of a host description, each on its address
//                  with its ports and their Vdtp peers, and prints the addresses.
// kvnetdevsvc -f HOST lists the same devices, so that a scan finds them.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "DescribedNetDev.h"
#include "NetDevStandIn.h"
#include "sim/SimDescriptionValues.h"

namespace {
volatile std::sig_atomic_t g_kvNetDevStop = 0;
void KvNetDevOnSignal(int) { g_kvNetDevStop = 1; }

void KvNetDevWait()
{
    std::fflush(stdout);
    while (!g_kvNetDevStop)
        usleep(50000);
}
} // namespace

int main(int argc, char** argv)
{
    long long n = 0;
    const bool numbered = argc < 2 || KvSim::SimParseInt(argv[1], 0, 254, &n);
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fprintf(stderr, "usage: kvnetdev [N]   (serves 127.0.0.N, ports 8000 and 8001)\n"
                             "       kvnetdev HOST  (serves the netdev lines of a host description)\n");
        return 2;
    }
    std::signal(SIGINT, KvNetDevOnSignal);
    std::signal(SIGTERM, KvNetDevOnSignal);
    if (numbered) {
        KvSim::NetDevStandIn device;
        if (!device.Start(int(n))) {
            std::fprintf(stderr, "kvnetdev: cannot bind ports 8000 and 8001\n");
            return 1;
        }
        std::printf("%s\n", device.Address().c_str());
        KvNetDevWait();
        device.Stop();
        return 0;
    }
    std::vector<KvSim::SimNetDevConfig> configs;
    std::string error;
    if (!KvSim::LoadSimNetDevs(argv[1], &configs, &error)) {
        std::fprintf(stderr, "kvnetdev: %s\n", error.c_str());
        return 2;
    }
    if (configs.empty()) {
        std::fprintf(stderr, "kvnetdev: %s describes no network device\n", argv[1]);
        return 2;
    }
    std::vector<std::unique_ptr<KvSim::DescribedNetDev>> devices;
    for (const KvSim::SimNetDevConfig& config : configs) {
        devices.push_back(std::make_unique<KvSim::DescribedNetDev>(config));
        if (!devices.back()->Start(&error)) {
            std::fprintf(stderr, "kvnetdev: %s\n", error.c_str());
            return 1;
        }
        std::printf("%s\n", devices.back()->Device().Address().c_str());
    }
    KvNetDevWait();
    devices.clear();
    return 0;
}
