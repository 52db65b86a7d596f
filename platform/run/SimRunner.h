// The simulated host as a program runs it: the stand-in services a description asks for,
// on a pipe directory of its own, and the program under the preloaded simulator.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/SimHostDescription.h"

namespace KvSim {

class DemodServiceStandIn;
class DescribedNetDev;
class NetDevServiceStandIn;
class ParServiceStandIn;

class SimRunner
{
public:
    SimRunner();
    ~SimRunner();
    SimRunner(const SimRunner&) = delete;
    SimRunner& operator=(const SimRunner&) = delete;

    /// Reads the description (a built-in host or a file) and checks it as the preload will.
    bool Load(const std::string& source, std::string* error);
    /// Makes the pipe directory and starts the services; the network-device service always
    /// runs, so that a device scan lists the described devices and probes no network. Each
    /// netdev line's device runs here too, on its loopback address.
    bool Start(std::string* error);
    /// Runs the program with its arguments under the preloaded simulator and waits for it;
    /// its exit status, or 128 + the signal that ended it.
    int Run(const std::string& preload, const std::vector<std::string>& argv);
    /// Stops the services and removes the pipe directory.
    void Stop();

    const std::string& PipeDir() const { return m_pipeDir; }
    const SimHostServices& Services() const { return m_services; }

private:
    std::string m_source;
    SimHostServices m_services;
    std::string m_pipeDir;
    std::unique_ptr<DemodServiceStandIn> m_demod;
    std::unique_ptr<ParServiceStandIn> m_par;
    std::unique_ptr<NetDevServiceStandIn> m_netDevService;
    std::vector<std::unique_ptr<DescribedNetDev>> m_netDevs;
};

} // namespace KvSim
