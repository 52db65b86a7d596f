// Runs a test inside a network namespace of its own, with the veth devices it makes.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Kvapi::Test {

class NetNsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_home < 0)
            GTEST_SKIP() << "network namespaces are not available here: " << std::strerror(errno);
        if (unshare(CLONE_NEWNET) != 0) {
            const int err = errno;
            close(m_home);
            m_home = -1;
            GTEST_SKIP() << "not permitted to make a network namespace (" << std::strerror(err)
                         << "); run as root or with CAP_SYS_ADMIN";
        }
        if (std::system("ip link set lo up >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "the ip command (iproute2) is not usable here";
    }
    void TearDown() override
    {
        if (m_home >= 0) {
            EXPECT_EQ(setns(m_home, CLONE_NEWNET), 0);
            close(m_home);
        }
    }
    /// Runs an ip command inside the namespace; false when it fails.
    static bool Ip(const std::string& args)
    {
        return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0;
    }
    /// The IPv4 groups joined on an adapter, as the kernel lists them.
    static std::vector<std::string> Groups(const std::string& adapter)
    {
        std::ifstream in("/proc/net/igmp");
        std::vector<std::string> groups;
        std::string line, current;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string first, second;
            words >> first >> second;
            if (!line.empty() && line[0] != '\t' && line[0] != ' ')
                current = second;
            else if (current == adapter && first.size() == 8)
                groups.push_back(first);
        }
        return groups;
    }
    /// A veth pair a/b, both up, with the given MAC addresses; skips where veth is missing.
    void MakeVethPair(const char* a, const char* b, const char* macA, const char* macB)
    {
        if (!Ip(std::string("link add ") + a + " address " + macA + " type veth peer name " + b
                + " address " + macB))
            GTEST_SKIP() << "veth devices are not available here";
        ASSERT_TRUE(Ip(std::string("link set ") + a + " up"));
        ASSERT_TRUE(Ip(std::string("link set ") + b + " up"));
        ASSERT_TRUE(WaitRunning(a, true));
        ASSERT_TRUE(WaitRunning(b, true));
    }
    /// The kernel reports a carrier change a little later (its link watch runs deferred):
    /// waits up to two seconds until IFF_RUNNING of the adapter is as asked.
    static bool WaitRunning(const char* name, bool running)
    {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return false;
        bool reached = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        do {
            ifreq req{};
            std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
            if (ioctl(s, SIOCGIFFLAGS, &req) == 0
                && ((req.ifr_flags & IFF_RUNNING) != 0) == running) {
                reached = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < end);
        close(s);
        return reached;
    }

    /// The kernel joins the solicited-node group of an IPv6 address from work it runs later:
    /// waits up to five seconds until the groups of all the adapter's addresses are joined.
    static bool WaitSolicitedNodeGroups(const std::string& adapter)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            if (SolicitedNodeGroupsJoined(adapter))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    static bool SolicitedNodeGroupsJoined(const std::string& adapter)
    {
        // Both list addresses as 32 hexadecimal digits; /proc/net/if_inet6 starts a line with
        // the address and ends it with the adapter, /proc/net/igmp6 gives index, adapter, group.
        std::vector<std::string> groups;
        std::ifstream igmp6("/proc/net/igmp6");
        std::string line;
        while (std::getline(igmp6, line)) {
            std::istringstream words(line);
            std::string index, device, group;
            words >> index >> device >> group;
            if (device == adapter)
                groups.push_back(group);
        }
        std::ifstream addresses("/proc/net/if_inet6");
        while (std::getline(addresses, line)) {
            std::istringstream words(line);
            std::string address, index, length, scope, flags, device;
            words >> address >> index >> length >> scope >> flags >> device;
            if (device != adapter || address.size() != 32)
                continue;
            const std::string solicited = "ff0200000000000000000001ff" + address.substr(26);
            bool found = false;
            for (const std::string& g : groups)
                found = found || g == solicited;
            if (!found)
                return false;
        }
        return true;
    }

    int m_home = -1;
};

} // namespace Kvapi::Test
