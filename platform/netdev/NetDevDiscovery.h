// The WS-Discovery side of a stand-in network device: joined to the discovery group on the
// interfaces it is given, it answers each probe for network devices with a ProbeMatches
// naming the device's services and identity. Only for a network namespace of a test's
// own: nothing here may join a group on the build machine's networks.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Rpc/KveDeviceInfo.h"

namespace KvSim {

class NetDevDiscovery
{
public:
    NetDevDiscovery() = default;
    ~NetDevDiscovery();
    NetDevDiscovery(const NetDevDiscovery&) = delete;
    NetDevDiscovery& operator=(const NetDevDiscovery&) = delete;

    /// Binds UDP 3702 and joins 239.255.255.250 on each interface (an IPv4 address); the
    /// answers give the device's record and http://<its address>:<its port>. False with a
    /// message.
    bool Start(const std::vector<std::string>& interfaces, const Kvapi::KveDeviceInfo& device, std::string* error);
    void Stop();
    int Answered() const { return m_answered; }

    /// The answer to a probe, or empty when the datagram is no probe for network devices
    /// (or its message id cannot be echoed).
    static std::string Answer(const std::string& probe, const Kvapi::KveDeviceInfo& device);

private:
    void Run();

    Kvapi::KveDeviceInfo m_device;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answered{0};
    std::thread m_thread;
};

} // namespace KvSim
