#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/NetDevServiceGuard.h"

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
    // A pipe directory of its own: no local service answers the program.
    char pipeDir[] = "/tmp/kvsim-pipes-XXXXXX";
    if (mkdtemp(pipeDir) == nullptr)
        return {{}, -1, {}};
    const std::string cmd = "KVAPI_PIPES_PATH=" + std::string(pipeDir) + "/ LD_PRELOAD='" KVSIM_PRELOAD
                            "' KVSIM_HOST='" + host + "' KVSIM_TRACE='" + traceName + "' " +
                            program + " " + args + " 2>&1";
    SimRun r{{}, -1, {}};
    {
        // The network-device service lists nothing, so the scan probes no network.
        const KvTest::NetDevServiceInDir netDevService(pipeDir);
        FILE* p = popen(cmd.c_str(), "r");
        if (p != nullptr) {
            std::array<char, 4096> buf;
            size_t n;
            while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
                r.out.append(buf.data(), n);
            const int st = pclose(p);
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
    }
    std::ifstream trace(traceName);
    std::ostringstream text;
    text << trace.rdbuf();
    r.trace = text.str();
    unlink(traceName);
    std::error_code ec;
    std::filesystem::remove_all(pipeDir, ec);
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

TEST(KvSimPreloadTest, ProgramsWithoutTheLibraryRunUnderThePreload)
{
    // A shell or a wrapper between the test and the program loads the simulator too.
    const char* programs[] = {"timeout 5 true", "sh -c true"};
    for (const char* program : programs) {
        const SimRun r = RunSimulated(program, "pcie");
        EXPECT_EQ(r.status, 0) << program << ": " << r.out;
        EXPECT_EQ(r.out, "") << program;
    }

    // Nor does the preload bring the SOAP toolkit into them.
    FILE* p = popen("readelf -d '" KVSIM_PRELOAD "' 2>&1", "r");
    ASSERT_NE(p, nullptr);
    std::string dynamic;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        dynamic.append(buf.data(), n);
    EXPECT_EQ(pclose(p), 0) << dynamic;
    EXPECT_TRUE(Contains(dynamic, "(NEEDED)") && Contains(dynamic, "[libc.so.6]")) << dynamic;
    EXPECT_FALSE(Contains(dynamic, "gsoap")) << dynamic;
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

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(KvSimPreloadTest, LanthorRunsUnderTheSimulatedHost)
{
    const SimRun r = RunSimulated(LANTHOR_EXE, "pcie");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("Lanthor V1.7.1\n\n", 0), 0u) << r.out;
    EXPECT_EQ(r.trace.rfind("host pcie: /dev/KvPcie0\n", 0), 0u) << r.trace;
    // The version report asks the PCIe driver and its network variant on a node of their
    // own, and the scan reads the card's information and port count.
    EXPECT_TRUE(Contains(r.trace, "\nopen /dev/KvPcie0 = ")) << r.trace;
    EXPECT_TRUE(Contains(r.trace, "\nioctl /dev/KvPcie0 0xC010CD60 = 0\nclose /dev/KvPcie0\n"))
        << r.trace;
    EXPECT_TRUE(Contains(r.trace, "\nioctl /dev/KvPcie0 0xC010CD9C = 0\nclose /dev/KvPcie0\n"))
        << r.trace;
    EXPECT_TRUE(Contains(r.trace, "\nioctl /dev/KvPcie0 0xC060CDB9 = 0\n")) << r.trace;
    EXPECT_TRUE(Contains(r.trace, "\nioctl /dev/KvPcie0 0xC070CD6E = 0\n")) << r.trace;
    EXPECT_TRUE(Contains(r.out, "  KvPcie        : v3.3.4.369\n  KvPcieNw      : v2.1.0.100\n"))
        << r.out;
}

TEST(KvSimPreloadTest, LanthorListsTheSimulatedCards)
{
    char name[] = "/tmp/kvsim-host-XXXXXX";
    const int fd = mkstemp(name);
    const std::string description =
        "pcie 0 serial=5086200015 subtype=1 bus=4 slot=3 builddate=2023-11-20T14:02 pcie=2/3x4/8\n"
        "pcie 1 serial=5087200016 type=5087 slot=1 fw=12 variant=2 fwstatus=4 ports=4\n";
    ASSERT_EQ(write(fd, description.data(), description.size()), ssize_t(description.size()));
    close(fd);
    const SimRun r = RunSimulated(LANTHOR_EXE, name);
    unlink(name);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ReadFile(KV_TEST_DATA_DIR "/tool/lanthor_two_cards.txt"));
}

TEST(KvSimPreloadTest, LanthorListsTheNewGenerationDevicesThatInitialise)
{
    char name[] = "/tmp/kvsim-host-XXXXXX";
    const int fd = mkstemp(name);
    const std::string description =
        "bb2 0 serial=2178000001 type=2178 fw=4 history=3@2023-06-01T12:00,4@2024-02-03T04:05,"
        "4@2024-09-09T09:09\n"
        "bb2 3 serial=2179000002 type=2179 subtype=1 fw=7 variant=2 ports=2 bus=USB "
        "usbbuffers=512+512 history=7@0000-00-00T00:00\n"
        "bb2 5 serial=2178000003 requires=6.9.0  # firmware for a newer library\n";
    ASSERT_EQ(write(fd, description.data(), description.size()), ssize_t(description.size()));
    close(fd);
    const SimRun r = RunSimulated(LANTHOR_EXE, name);
    unlink(name);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ReadFile(KV_TEST_DATA_DIR "/tool/new_generation_devices.txt"));
    EXPECT_TRUE(Contains(r.trace, "\nopen /dev/KvBb25 = ")) << "node 5 answers but is not listed";
}

TEST(KvSimPreloadTest, RateTestRunsOnTheBuiltInHosts)
{
    // The cards of the built-in hosts have DMA test paths sharing 4 Gbit/s.
    const struct
    {
        const char* host;
        const char* args;
        const char* port;
        const char* rate;
    } cases[] = {
        {"pcie", "-rate 5086200015", "Port=1.\n", "4.0 Gbps"},
        {"pcie2", "-rate 5086200015", "Port=1.\n", "4.0 Gbps"},
        {"pcie", "-rate 5086200015.2:500", "Port=2 (+500Mbps/port).\n", "3.5 Gbps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.args);
        const SimRun r = RunSimulated(LANTHOR_EXE, c.host, std::string(c.args) + " </dev/null");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Contains(r.out, "\nPerforming sustainable DMA rate test on KVA-5086A with "
                                    "SN=5086200015, " + std::string(c.port) +
                                    "Run test for at least 60 seconds to get a reliable estimation.\n"))
            << r.out;
        EXPECT_TRUE(Contains(r.out, "\r  Duration=00:00:00, Sustainable DMA rate=" + std::string(c.rate) +
                                    " (Press ENTER to stop test).\n"))
            << r.out;
    }
}

TEST(KvSimPreloadTest, RateTestMeasuresTheBudgetLessTheLoads)
{
    // Four DMA test paths sharing 2 Gbit/s: port 1 keeps what the three loads leave.
    char name[] = "/tmp/kvsim-host-XXXXXX";
    const int fd = mkstemp(name);
    const std::string description = "pcie 0 serial=5086200015 ports=4 dma=4 dmabudget=2000\n";
    ASSERT_EQ(write(fd, description.data(), description.size()), ssize_t(description.size()));
    close(fd);
    const SimRun r = RunSimulated(LANTHOR_EXE, name, "-rate 5086200015.1:300 </dev/null");
    unlink(name);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Port=1 (+300Mbps/port).\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "\r  Duration=00:00:00, Sustainable DMA rate=1.1 Gbps (Press ENTER to stop test).\n"))
        << r.out;
}

SimRun RunLanthorOnDescription(const std::string& description)
{
    char name[] = "/tmp/kvsim-host-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_EQ(write(fd, description.data(), description.size()), ssize_t(description.size()));
    close(fd);
    SimRun r = RunSimulated(LANTHOR_EXE, name);
    unlink(name);
    return r;
}

/// Whether the program opened node b while it held node a open.
bool OpenedTogether(const std::string& trace, const std::string& a, const std::string& b)
{
    std::istringstream lines(trace);
    std::string line;
    int held = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("open " + a + " = ", 0) == 0 && line.find("= -") == std::string::npos)
            ++held;
        else if (line == "close " + a && held > 0)
            --held;
        else if (line.rfind("open " + b + " = ", 0) == 0 && held > 0)
            return true;
    }
    return false;
}

// Lanthor's whole output on the host the description makes, against a golden file.
SimRun ExpectLanthorListing(const char* description, const char* golden)
{
    SCOPED_TRACE(golden);
    SimRun r = RunLanthorOnDescription(description);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ReadFile(std::string(KV_TEST_DATA_DIR "/tool/") + golden));
    return r;
}

TEST(KvSimPreloadTest, LanthorListsClassicCards)
{
    const struct
    {
        const char* description;
        const char* golden;
    } cases[] = {
        // One single-node card, a card of two sub-devices sharing a board identifier (listed
        // once), and a card of the new PCIe driver.
        {"kva 0 driver=4.21.3.105 nwdriver=4.21.3.106 serial=2145000011 type=2145 bus=2 slot=9 "
         "fw=3 variant=1\n"
         "kva 1 serial=2136000012 type=2136 bus=3 slot=0 fw=5 board=0x51\n"
         "kva 2 serial=2136000012 type=2136 bus=3 slot=0 fw=5 board=0x51 subdvc=1\n"
         "pcie 0 serial=5086200015 subtype=1 bus=4 slot=3\n",
         "classic_cards.txt"},
        // Cards with a port map: one of two sub-devices, one whose sub-device 1 has no node.
        {"kva 0 driver=4.21.3.105 serial=2178000021 type=2178 bus=5 slot=1 fw=2 board=0x61 "
         "portmap=0.1,0.2,1.1,1.2\n"
         "kva 1 serial=2178000021 type=2178 bus=5 slot=1 fw=2 board=0x61 subdvc=1\n"
         "kva 2 serial=2179000022 type=2179 bus=6 slot=0 fw=1 board=0x62 portmap=0.1,1.1\n",
         "classic_port_mapped_cards.txt"},
        // A card with two modulator ports.
        {"kva 0 driver=4.21.3.105 serial=5062000031 type=5062 bus=4 slot=2 fw=1 ports=2 "
         "modports=1,2\n",
         "classic_modulator_card.txt"},
        {"kva 0 driver=4.20.0.99 serial=2145000011\n", "classic_driver_too_old.txt"},
        {"kva9xx 2 driver=4.21.0.3\n", "classic_version_node_only.txt"},
    };
    for (const auto& c : cases) {
        const SimRun r = ExpectLanthorListing(c.description, c.golden);
        // Only the HAL over a card's sub-devices holds two of its nodes at once.
        const bool mapped = std::string(c.description).find("portmap=") != std::string::npos;
        EXPECT_EQ(OpenedTogether(r.trace, "/dev/Kva0", "/dev/Kva1"), mapped) << c.golden;
    }
}

TEST(KvSimPreloadTest, LanthorListsUsbDevices)
{
    const struct
    {
        const char* description;
        const char* golden;
    } cases[] = {
        // A USB-2 and a USB-3 device of one driver.
        {"usb 0 driver=4.9.2.118 type=685 serial=1685000021 address=0x1a fw=4 variant=1\n"
         "usb 3 driver=4.9.2.118 type=745 serial=1745000005 address=5 fw=3 subtype=1\n",
         "usb_devices.txt"},
        // Only an older node of the driver: its version, no device.
        {"usbold 2 driver=3.9.2.41\n", "usb_version_node_only.txt"},
    };
    for (const auto& c : cases)
        ExpectLanthorListing(c.description, c.golden);
}

TEST(KvSimPreloadTest, LanthorShowsTheFirmwareReleaseInTheFlash)
{
    // The first card's flash holds release 9 of its variant, which the driver's table
    // marks obsolete; the second's holds release 12, newer than the table knows; the third
    // has no release document and keeps what its driver reports.
    const SimRun r = RunLanthorOnDescription(
        "pcie 0 serial=5086200015 fw=7 variant=1 release=9@2024-03-07T09:05 lastver=9 "
        "releasedate=2024-03-07T09:05 obsolete=1\n"
        "pcie 1 serial=5086200016 slot=1 fw=12 variant=2 release=12@2024-05-01T00:00 "
        "lastver=11 fwstatus=0\n"
        "pcie 2 serial=5087200017 type=5087 slot=2 fw=3 variant=1 fwstatus=2 "
        "builddate=2022-02-02T02:02\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ReadFile(KV_TEST_DATA_DIR "/tool/pcie_release_cards.txt"));
}
