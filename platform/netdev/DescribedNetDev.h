// A stand-in network device as a host description's netdev line makes it: the device's
// services on 127.0.0.N with the line's identity and ports, and a Vdtp peer per port. An
// output port's stream goes to its file and to the input it loops to; an input port sends
// what its loop or its file gives, while an input channel on it receives. In a network
// namespace it may answer WS-Discovery as well.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetDevDiscovery.h"
#include "NetDevStandIn.h"
#include "sim/SimNetDevDescription.h"

namespace KvNetDev {
class VdtpInputPeer;
class VdtpOutputPeer;
} // namespace KvNetDev

namespace KvSim {

class SimFileSink;
class SimFileSource;

class DescribedNetDev
{
public:
    explicit DescribedNetDev(SimNetDevConfig config);
    ~DescribedNetDev();
    DescribedNetDev(const DescribedNetDev&) = delete;
    DescribedNetDev& operator=(const DescribedNetDev&) = delete;

    /// Binds the device's addresses (waiting up to bindWaitMs for one another process
    /// holds); false with a message.
    bool Start(std::string* error, int bindWaitMs = 5000);
    void Stop();
    /// Answers WS-Discovery probes on these interfaces (IPv4 addresses) too; only in a
    /// network namespace of a test's own. False with a message.
    bool AnswerDiscovery(const std::vector<std::string>& interfaces, std::string* error);

    const SimNetDevConfig& Config() const { return m_config; }
    NetDevStandIn& Device() { return m_device; }

private:
    struct Port;
    /// The ports with their peers, files and loops; false with the UDP port another holds.
    bool MakePorts(std::string* taken);
    void OnChannel(uint32_t id, const NetDevChannel& channel, bool attached);
    void OnDrained(int port, const uint8_t* payload, size_t length);
    void Feed(int port);
    /// Packets per second of a TS rate (a rate of 0: as fast as a fast link takes them).
    static int PacketRate(int bps);

    SimNetDevConfig m_config;
    NetDevStandIn m_device;
    NetDevDiscovery m_discovery;
    std::vector<std::unique_ptr<Port>> m_ports;
    std::mutex m_mutex;  // the ports' channel state
    std::condition_variable m_wake;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_feeders;
};

} // namespace KvSim
