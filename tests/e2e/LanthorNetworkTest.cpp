// The unmodified tool lists stand-in network devices: the local service's list names them,
// each answers on a loopback address of its own, nothing is preloaded.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "NetDevStandIn.h"
#include "Rpc/KveDeviceInfo.h"
#include "support/NetDevServiceGuard.h"

namespace {

// Fixed addresses, so that the golden output can name them; a stand-in of another test
// process that holds one now and then is waited for.
constexpr int kLanthorNetDevA = 240, kLanthorNetDevB = 241;

// Makes up to 100 attempts with a 50 ms pause after each failure, so it gives up after roughly
// five seconds of waiting and returns false.
bool StartAt(KvSim::NetDevStandIn& dev, int n)
{
    for (int i = 0; i < 100; i++) {
        if (dev.Start(n))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

Kvapi::KveDeviceInfo Describe(KvSim::NetDevStandIn& dev, int64_t serial, int type, int firmware)
{
    Kvapi::KveDeviceInfo info;
    dev.WithState([&](KvSim::NetDevState& st) {
        st.serial = serial;
        st.typeNumber = type;
        st.firmwareVersion = firmware;
        st.firmwareVariant = 0;
        // Ports 1 and 2 get the entries {1, 0} and {2, 0}; the test sets PORT_COUNT to the same
        // two ports.
        for (int port = 1; port <= 2; port++)
            st.ioConfig[port] = {port == 1 ? 1 : 2, 0};
        std::copy(st.mac, st.mac + 6, info.m_Mac);
    });
    info.m_Serial = serial;
    info.m_TypeNumber = type;
    info.m_FirmwareVersion = firmware;
    std::copy(dev.Ip(), dev.Ip() + 4, info.m_Ip);
    info.m_Port = 8000;
    return info;
}

// A file that cannot be opened gives an empty string and records no failure here.
std::string ReadText(const std::string& path)
{
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace

TEST(LanthorNetworkTest, ListsTwoStandInDevices)
{
    KvSim::NetDevStandIn a, b;
    ASSERT_TRUE(StartAt(a, kLanthorNetDevA));
    ASSERT_TRUE(StartAt(b, kLanthorNetDevB));
    char dir[] = "/tmp/kvlanthornetXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string out;
    double seconds = 0;
    {
        // The service must outlive the tool's run, and the enclosing block ends it before its
        // directory is removed.
        KvTest::NetDevServiceInDir service(dir, {Describe(a, 8120000017, 8120, 4),
                                                 Describe(b, 8152000018, 8152, 12)});
        ASSERT_TRUE(service.Ok());
        auto& svc = service.Service();
        svc.SetProperty("PORT_COUNT", 2, 0, 0);
        svc.SetProperty("REF_CLK_FREQ", 54000000, 0, 0);
        svc.SetProperty("CAP_ASI", 1, 0, 0);
        svc.SetProperty("CAP_DEMOD", 0, 0, 0);

        const std::string cmd = std::string("KVAPI_PIPES_PATH=") + dir + "/ " + LANTHOR_EXE + " 2>/dev/null";
        const auto t0 = std::chrono::steady_clock::now();
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::array<char, 4096> buf;
        size_t n;
        // Reads until end of file before pclose, so the tool cannot stall on a full pipe.
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
            out.append(buf.data(), n);
        EXPECT_EQ(pclose(p), 0);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // The duration only goes into the test report; no limit is checked.
    RecordProperty("LanthorSeconds", std::to_string(seconds));
    EXPECT_EQ(out, ReadText(KV_TEST_DATA_DIR "/tool/lanthor_network_devices.txt"));
    // Each device was detached again.
    for (auto* dev : {&a, &b})
        dev->WithState([](KvSim::NetDevState& st) { EXPECT_FALSE(st.attached); });
}
