// A network namespace with two Ethernet adapters the NIC family takes ("nica" and "nicd",
// each a veth end) and two it leaves out (their peers "nicb" and "nice", whose MACs carry
// the maker's prefix), and socat as the far end of the datagrams. (Dummy devices would do
// for "nicd" but are missing from some kernels.)
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <net/if.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "xp_net/NetNsSupport.h"

extern char** environ;

namespace Kvapi::Test {

inline constexpr const char* MacA = "02:26:00:00:00:0a";
inline constexpr const char* MacB = "02:a7:b1:00:00:0b";  // the maker's prefix
inline constexpr const char* MacD = "02:26:00:00:00:0d";
inline constexpr const char* MacE = "02:a7:b1:00:00:0e";

class NicNetNsTest : public NetNsTest
{
protected:
    void SetUp() override
    {
        NetNsTest::SetUp();
        if (IsSkipped())
            return;
        // Addresses are usable at once: no duplicate detection in this namespace.
        for (const char* conf : {"all", "default"})
            std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + conf + "/accept_dad") << 0;
        MakeVethPair("nica", "nicb", MacA, MacB);
        if (IsSkipped())
            return;
        MakeVethPair("nicd", "nice", MacD, MacE);
        ASSERT_TRUE(Ip("addr add 10.26.0.1/24 dev nica"));
        ASSERT_TRUE(Ip("addr add 10.26.0.2/24 dev nicb"));
        ASSERT_TRUE(Ip("addr add 10.26.1.1/24 dev nicd"));
        ASSERT_TRUE(Ip("addr add 10.26.1.2/24 dev nice"));
        ASSERT_TRUE(Ip("route add 239.0.0.0/8 dev nica"));
    }

    static bool HaveSocat() { return std::system("socat -V >/dev/null 2>&1") == 0; }

    /// Runs socat with the arguments, without waiting for it.
    static pid_t Spawn(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        std::vector<std::string> copy = args;
        argv.push_back(const_cast<char*>("socat"));
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0)
            return -1;
        return pid;
    }

    /// Waits up to the limit for the process; kills it when it is still running.
    static int Wait(pid_t pid, int limitMs = 5000)
    {
        int status = 0;
        for (int waited = 0; waited < limitMs; waited += 5) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            usleep(5000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }

    /// Whether some socket listens on the UDP port (the receiver is ready), within 5 s.
    static bool WaitUdpPort(int port, bool ipv6)
    {
        char hex[8];
        std::snprintf(hex, sizeof hex, ":%04X ", port);
        for (int waited = 0; waited < 5000; waited += 5) {
            std::ifstream table(ipv6 ? "/proc/net/udp6" : "/proc/net/udp");
            std::string line;
            std::getline(table, line);
            while (std::getline(table, line)) {
                std::istringstream fields(line);
                std::string slot, local;
                fields >> slot >> local;
                if ((local + " ").find(hex) != std::string::npos)
                    return true;
            }
            usleep(5000);
        }
        return false;
    }

    /// socat's exit status after it sent the bytes to the address; -1 when it did not run.
    static int SendWithSocat(const std::vector<uint8_t>& bytes, const std::string& to)
    {
        const std::string file = TempFile(bytes);
        const pid_t socat = Spawn({"-u", "OPEN:" + file, to});
        const int status = socat > 0 ? Wait(socat) : -1;
        unlink(file.c_str());
        return status;
    }

    static std::string TempFile(const std::vector<uint8_t>& bytes)
    {
        char name[] = "/tmp/nic-data-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
                ADD_FAILURE() << "short write";
            close(fd);
        }
        return name;
    }

    static std::vector<uint8_t> ReadAll(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    static int Index(const char* name) { return int(if_nametoindex(name)); }
};

} // namespace Kvapi::Test
