// A device behind a USB-to-UART bridge ("/dev/KvaNova<N>"): a pseudo-terminal whose slave
// the library opens in place of the node, in raw mode, while the test plays the device on
// the master side.
#pragma once

#include <string>

namespace KvSim {

class SimHost;

class SimPtyDevice
{
public:
    static constexpr const char* NodePrefix = "/dev/KvaNova";

    /// Registers node index of the host; std::runtime_error when no pseudo-terminal can be
    /// made.
    SimPtyDevice(SimHost& host, int index);
    ~SimPtyDevice();
    SimPtyDevice(const SimPtyDevice&) = delete;
    SimPtyDevice& operator=(const SimPtyDevice&) = delete;

    /// Sends bytes to the library as the device.
    void Send(const std::string& bytes);
    /// The next line the library sent, without its "\r\n"; empty when none ends within
    /// the time-out.
    std::string ReadLine(int timeoutMs = 2000);
    /// Whether the library sent anything within the time (for checks that nothing goes out).
    bool Quiet(int ms);

private:
    int m_master = -1;
    int m_slave = -1;  // kept open, so the line stays up between the library's opens
    std::string m_pending;
};

} // namespace KvSim
