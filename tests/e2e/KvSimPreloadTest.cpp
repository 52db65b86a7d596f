#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct SimRun
{
    std::string out;
    int status;
    std::string trace;
};

// Runs a program with the simulator preloaded; the trace file collects its device-node calls.
SimRun RunSimulated(const std::string& program, const std::string& host, const std::string& args = "")
{
    char traceName[] = "/tmp/kvsim-trace-XXXXXX";
    const int traceFd = mkstemp(traceName);
    close(traceFd);
    const std::string cmd = "LD_PRELOAD='" KVSIM_PRELOAD "' KVSIM_HOST='" + host + "' KVSIM_TRACE='" +
                            traceName + "' " + program + " " + args + " 2>&1";
    SimRun r{{}, -1, {}};
    FILE* p = popen(cmd.c_str(), "r");
    if (p != nullptr) {
        std::array<char, 4096> buf;
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
            r.out.append(buf.data(), n);
        const int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::ifstream trace(traceName);
    std::ostringstream text;
    text << trace.rdbuf();
    r.trace = text.str();
    unlink(traceName);
    return r;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(KvSimPreloadTest, UnmodifiedProgramReachesTheSimulatedCard)
{
    const SimRun r = RunSimulated(KVSIM_PROBE, "pcie");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "driver 3.3.4.369\ntype 5086 serial 5086200015 bus 3 slot 0\n");
    EXPECT_EQ(r.trace.rfind("host pcie: /dev/KvPcie0\n", 0), 0u) << r.trace;
    EXPECT_TRUE(Contains(r.trace, "\nopen /dev/KvPcie0 = ")) << r.trace;
    EXPECT_TRUE(Contains(r.trace, "\nioctl /dev/KvPcie0 0xC010CD60 = 0\n")) << r.trace;
    EXPECT_TRUE(Contains(r.trace, "\nioctl /dev/KvPcie0 0xC060CDB9 = 0\n")) << r.trace;
    EXPECT_TRUE(Contains(r.trace, "\nclose /dev/KvPcie0\n")) << r.trace;

    const SimRun second = RunSimulated(KVSIM_PROBE, "pcie2", "1");
    EXPECT_EQ(second.out, "driver 3.3.4.369\ntype 5086 serial 5086200016 bus 3 slot 1\n");
    const SimRun absent = RunSimulated(KVSIM_PROBE, "pcie", "1");
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.out, "open: KVAPI_E_NOT_FOUND\n") << "the simulated family hides real nodes";
}

TEST(KvSimPreloadTest, HostFromADescriptionFile)
{
    char name[] = "/tmp/kvsim-host-XXXXXX";
    const int fd = mkstemp(name);
    const std::string description = "# one old card\npcie 0 driver=1.3.1.0 serial=77 olddeviceinfo=1\n";
    ASSERT_EQ(write(fd, description.data(), description.size()), ssize_t(description.size()));
    close(fd);
    const SimRun r = RunSimulated(KVSIM_PROBE, name);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "driver 1.3.1.0\ntype 5086 serial 77 bus 3 slot 0\n");
    EXPECT_TRUE(Contains(r.trace, "\nioctl /dev/KvPcie0 0xC060CDB9 = -1\n")) << "an older driver";
    unlink(name);

    const SimRun bad = RunSimulated(KVSIM_PROBE, "no-such-host");
    EXPECT_EQ(bad.status, 125);
    EXPECT_EQ(bad.out, "kvsim: KVSIM_HOST: \"no-such-host\" is neither a built-in host nor a readable file\n");
}

TEST(KvSimPreloadTest, LanthorRunsUnderTheSimulatedHost)
{
    const SimRun r = RunSimulated(LANTHOR_EXE, "pcie");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("Lanthor V1.7.1\n\n", 0), 0u) << r.out;
    EXPECT_EQ(r.trace.rfind("host pcie: /dev/KvPcie0\n", 0), 0u) << r.trace;
}
