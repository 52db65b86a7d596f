// The NIC channels over real host sockets: a device over a loopback adapter, free ports,
// the test's own UDP socket as the far end, and bounded waits on a channel's state.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Device/Nic/NicDevice.h"
#include "Device/Nic/NicHal.h"
#include "KvapiIpPars.h"
#include "support/NicTestSupport.h"

namespace Kvapi::Test {

/// A device over an adapter whose address is 127.0.0.1 (the loopback adapter itself is no
/// Ethernet adapter the scan would offer); the caller releases it.
inline Device* LoopbackNicDevice()
{
    NicInfo info;
    info.m_TypeNumber = NicHal::TypeNumber;
    info.m_Ipv4[0] = 127;
    info.m_Ipv4[3] = 1;
    const uint8_t mac[6] = {0x02, 0x26, 0, 0, 0, 0x7F};
    std::memcpy(info.m_Mac, mac, 6);
    info.m_Serial = NicSerialFromMac("lo", mac);
    auto* device = new NicDevice(new NicHal(info));
    EXPECT_EQ(device->InitPorts(), KVAPI_OK);
    return device;
}

/// A UDP socket of the test, bound to the address and port (0: the host chooses).
class UdpPeer
{
public:
    explicit UdpPeer(const char* address = "127.0.0.1", uint16_t port = 0)
    {
        m_Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int big = 4 << 20;
        setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        // The adapter's transmit socket binds its destination port on the adapter's address.
        const int on = 1;
        setsockopt(m_Fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_EQ(bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~UdpPeer() { close(m_Fd); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    uint16_t Port() const
    {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }
    int Fd() const { return m_Fd; }

    void SendTo(const std::vector<uint8_t>& bytes, const char* address, uint16_t port) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        ASSERT_EQ(sendto(m_Fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a),
                         sizeof a),
                  ssize_t(bytes.size()));
    }

    /// One datagram, empty when none comes within the time.
    std::vector<uint8_t> Receive(int timeoutMs = 2000) const
    {
        pollfd p{m_Fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return {};
        std::vector<uint8_t> d(65536);
        const ssize_t n = recv(m_Fd, d.data(), d.size(), 0);
        d.resize(n > 0 ? size_t(n) : 0);
        return d;
    }

private:
    int m_Fd = -1;
};

/// A UDP port no socket holds right now.
inline uint16_t FreeUdpPort()
{
    UdpPeer probe;
    return probe.Port();
}

/// Bytes queued for reading at the UDP sockets bound to the local port (as the kernel lists
/// them in hexadecimal "tx:rx"); -1 when no socket holds the port.
inline long UdpReceiveQueue(uint16_t port)
{
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    long queued = -1;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            const size_t colon = queues.find(':');
            if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0
                || colon == std::string::npos)
                continue;
            queued = std::max(queued, 0L) + std::stol(queues.substr(colon + 1), nullptr, 16);
        }
    }
    return queued;
}

inline IpPars Pars(const char* address, uint16_t port, int protocol = 0, int perIp = 7)
{
    IpPars p;
    inet_pton(AF_INET, address, p.m_Ip);
    p.m_Port = port;
    p.m_Pars[KVAPI_IPPAR_PROTOCOL] = protocol;  // 1: RTP
    p.m_Pars[KVAPI_IPPAR_NUMTPPERIP] = perIp;
    return p;
}

/// Polls the condition every millisecond for up to five seconds.
inline bool WaitFor(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// An RTP datagram of version 2 and payload type 33 around the payload.
inline std::vector<uint8_t> Rtp(uint16_t sequence, const std::vector<uint8_t>& payload,
                                int csrcs = 0, int extensionWords = -1)
{
    std::vector<uint8_t> d = {uint8_t(0x80 | csrcs | (extensionWords >= 0 ? 0x10 : 0)), 0x21,
                              uint8_t(sequence >> 8), uint8_t(sequence), 0, 0, 0, 0, 0, 0, 0, 0};
    d.resize(d.size() + 4 * size_t(csrcs), 0xCC);
    if (extensionWords >= 0) {
        d.insert(d.end(), {0xBE, 0xDE, 0, uint8_t(extensionWords)});
        d.resize(d.size() + 4 * size_t(extensionWords), 0xEE);
    }
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

/// The namespace of NicNetNsTest with the device of adapter nica (10.26.0.1).
class NicChannelNetNsTest : public NicNetNsTest
{
protected:
    void SetUp() override
    {
        NicNetNsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const uint8_t address[4] = {10, 26, 0, 1};
        int count = 0;
        ASSERT_EQ(NicDevice::Create(4, 0, 0, &count, nullptr, &m_Device, NicHal::TypeNumber, 0,
                                    -1, address),
                  KVAPI_OK);
    }
    void TearDown() override
    {
        if (m_Device != nullptr)
            m_Device->Release();
        NicNetNsTest::TearDown();
    }

    Device* m_Device = nullptr;
};

} // namespace Kvapi::Test
