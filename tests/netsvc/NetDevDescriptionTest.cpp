// Network devices as a host description gives them: mistakes in a netdev line refused with
// their line, the runner's service listing exactly the described devices, and the data of
// a described device's ports (files, a loop, an output attached again).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "DescribedNetDev.h"
#include "KvDevice.h"
#include "KvInpChannel.h"
#include "KvOutpChannel.h"
#include "KvapiDeviceScan.h"
#include "NetDevSvcFixture.h"
#include "Network/KveListEnum.h"
#include "SimRunner.h"
#include "sim/SimHost.h"

namespace KvSim::Test {
namespace {

// Addresses no other test takes (picked ones stay within 2..241, the example uses 250).
constexpr int kDescribedA = 252, kDescribedB = 253;

// Makes packets of 188 bytes that start with 0x47. The other bytes mix position, packet number and
// seed, so lost, swapped or stale packets do not match. With seed 1, byte 189 is 189 * 7 + 1 + 1 =
// 1325, stored as 45.
std::vector<uint8_t> NetDevTs(size_t packets, uint8_t seed)
{
    std::vector<uint8_t> ts(188 * packets);
    for (size_t i = 0; i < ts.size(); i++)
        ts[i] = i % 188 == 0 ? 0x47 : uint8_t(i * 7 + i / 188 + seed);
    return ts;
}

// A file that cannot be opened gives an empty vector, so a comparison with real data simply fails.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST(NetDevDescriptionTest, RefusesBadKeysNamingTheLine)
{
    const struct
    {
        const char* text;
        // Compared in full, so a change to the wording of a message has to be made here as well.
        const char* error;
    } cases[] = {
        {"netdev 5 serial=4711\n",
         "line 1: bad value \"4711\" for serial (a network device's serial number is 8100000000 to 8199999999)"},
        {"netdev 5 type=5086\n", "line 1: bad value \"5086\" for type (8100 to 8299)"},
        {"netdev 5 ports=2 port3=in\n", "line 1: port3: the device has 2 ports, counted from 1"},
        {"netdev 5 file0=a.ts\n", "line 1: file0: the device has 2 ports, counted from 1"},
        {"netdev 5 port1=asi\n", "line 1: bad value \"asi\" for port1 (in, out or off)"},
        {"netdev 5 loop=1:2\n", "line 1: loop: port 1 is not an output (port1=out)"},
        {"netdev 5 loop=2:3\n",
         "line 1: bad value \"2:3\" for loop (<output port>:<input port>, ports 1 to 2, pairs separated by commas)"},
        {"netdev 5 ports=4 loop=2:1,4:1\n", "line 1: loop: port 1 is looped twice"},
        {"netdev 5 port2=off file2=out.ts\n", "line 1: file2: port 2 is off"},
        {"netdev 5 rate1=1000000\n", "line 1: rate1: port 1 is no input that reads a file (file1=)"},
        {"netdev 5 file1=in.ts loop=2:1\n", "line 1: loop: input 1 reads file1 already; it cannot take a loop as well"},
        {"netdev 5 name=abcdefghijklmnop\n", "line 1: name: at most 15 characters"},
        {"netdev 5 mac=02:4b:56\n", "line 1: bad value \"02:4b:56\" for mac (six hexadecimal bytes: 02:4b:56:00:00:05)"},
        {"netdev 5 colour=red\n", "line 1: unknown option \"colour\""},
        {"netdev 5 type=8120\n\nnetdev 6 type=8120 ports=3\n",
         "line 3: type 8120 has the ports of line 1 (in,out): devices of one type have the same ports"},
        {"netdev 5 serial=8120000001\nnetdev 6 type=8152 serial=8120000001\n",
         "line 2: serial number 8120000001 is already netdev 5's (line 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh host for each text, so that devices from one case cannot clash with those of the
        // next.
        SimHost host(SimHost::Detached{});
        std::string error;
        EXPECT_FALSE(BuildSimHost(host, c.text, &error));
        EXPECT_EQ(error, c.error);
    }
}

// What the runner starts for a description: the service's list holds the described devices
// and nothing else, and the library's scan describes each from the device itself.
TEST(NetDevDescriptionTest, TheRunnersServiceListsExactlyTheDescribedDevices)
{
    // A writable array, because mkdtemp puts the real name in place of the X characters.
    char dir[] = "/tmp/kvnetdevdescXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string host = std::string(dir) + "/net.host";
    // The unnamed stream is closed at the end of the statement, so the file is complete before the
    // runner loads it.
    std::ofstream(host) << "pcie 0\n"
                        << "netdev " << kDescribedA << " serial=8120000017 fw=4 variant=2 mac=02:00:00:aa:bb:cc\n"
                        << "netdev " << kDescribedB << " type=8152 ports=3 port3=off\n";
    std::vector<Kvapi::KveDeviceInfo> listed;
    // Room for more than the two devices expected, so that an extra one would be noticed.
    std::vector<Kvapi::DeviceDescriptor> scanned(4);
    int count = 0;
    KVAPI_RESULT scan = KVAPI_OK;
    {
        // The results are copied to variables outside this block, so the runner is gone and the
        // directory removed before they are compared.
        SimRunner runner;
        std::string error;
        ASSERT_TRUE(runner.Load(host, &error)) << error;
        ASSERT_TRUE(runner.Start(&error)) << error;
        KvapiService::KveListEnum list;
        ASSERT_TRUE(list.Open(false));
        Kvapi::KveDeviceInfo info;
        // The limit keeps a list that never ends from hanging the test.
        while (listed.size() < 4 && list.Next(&info))
            listed.push_back(info);
        list.Close();
        // Without the card's node (no preload here) the scan finds the network devices only.
        scan = Kvapi::KvapiDeviceScan(int(scanned.size()), &count, scanned.data(), true, 0);
    }
    // Cleared for this process so that later tests do not inherit it.
    unsetenv("KVAPI_PIPES_PATH");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    ASSERT_EQ(listed.size(), 2u);
    const Kvapi::KveDeviceInfo& a = listed[0];
    EXPECT_EQ(a.m_Serial, 8120000017);
    EXPECT_EQ(a.m_TypeNumber, 8120);
    EXPECT_EQ(a.m_FirmwareVersion, 4);
    EXPECT_EQ(a.m_FirmwareVariant, 2);
    EXPECT_EQ(std::vector<uint8_t>(a.m_Ip, a.m_Ip + 4), (std::vector<uint8_t>{127, 0, 0, kDescribedA}));
    EXPECT_EQ(std::vector<uint8_t>(a.m_Mac, a.m_Mac + 6), (std::vector<uint8_t>{2, 0, 0, 0xaa, 0xbb, 0xcc}));
    EXPECT_EQ(a.m_OpMode, 0);
    EXPECT_EQ(a.m_Port, 8000);
    // Defaults: the serial number from the type and the address, the MAC from the address.
    const Kvapi::KveDeviceInfo& b = listed[1];
    // 8152 * 1000000 + 253 gives 8152000253.
    EXPECT_EQ(b.m_Serial, 8152000000 + kDescribedB);
    EXPECT_EQ(b.m_TypeNumber, 8152);
    EXPECT_EQ(b.m_Mac[5], kDescribedB);

    ASSERT_EQ(scan, KVAPI_OK);
    ASSERT_EQ(count, 2);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(scanned[size_t(i)].m_Category, Kvapi::KV_CAT_NW);
        EXPECT_EQ(scanned[size_t(i)].m_Serial, listed[size_t(i)].m_Serial);
        EXPECT_EQ(scanned[size_t(i)].m_Ip[3], listed[size_t(i)].m_Ip[3]);
    }
    EXPECT_EQ(scanned[0].m_NumInputs, 1);
    EXPECT_EQ(scanned[0].m_NumOutputs, 1);
    // A port that is off still counts as a port, but neither as input nor as output: 3 ports, 1
    // input, 1 output.
    EXPECT_EQ(scanned[1].m_NumPorts, 3);
    EXPECT_EQ(scanned[1].m_NumInputs, 1) << "port 3 is off";
    EXPECT_EQ(scanned[1].m_NumOutputs, 1);
}

class DescribedNetDevTest : public NetDevSvcTest
{
protected:
    void SetUp() override
    {
        NetDevSvcTest::SetUp();
        StartService();
    }
    void TearDown() override
    {
        // The library lets go of the device before the device itself is destroyed, and the service
        // ends last.
        m_device.Detach();
        m_netDev.reset();
        NetDevSvcTest::TearDown();
    }
    // The device of the keys, listed and attached by its serial number.
    void Describe(const SimOptions& keys)
    {
        SimNetDevConfig config;
        std::string error;
        ASSERT_TRUE(ParseSimNetDev(kDescribedA, keys, &config, &error)) << error;
        m_netDev = std::make_unique<DescribedNetDev>(config);
        // The order matters: the device must be running and in the service's list before
        // attaching, which finds it by its serial number.
        ASSERT_TRUE(m_netDev->Start(&error, 5000)) << error;
        SimListNetDevs(m_service, {config});
        ASSERT_EQ(m_device.AttachToSerial(config.m_serial), KVAPI_OK);
    }
    std::string Path(const char* name) const { return m_dir + "/" + name; }

    std::unique_ptr<DescribedNetDev> m_netDev;
    Kvapi::KvDevice m_device;
};

TEST_F(DescribedNetDevTest, AnInputReadsItsFileAndAnOutputWritesItsFile)
{
    // 512 * 188 is 94 * 1024 and 1024 * 188 is 188 * 1024, so no partial piece is left over at the
    // end of either stream.
    const std::vector<uint8_t> in = NetDevTs(512, 1), sent = NetDevTs(1024, 2);  // whole 1024-byte pieces
    std::ofstream(Path("in.ts"), std::ios::binary).write(reinterpret_cast<const char*>(in.data()), long(in.size()));
    // No ports are given, so the default applies: port 1 is an input and port 2 an output. The
    // rate is accepted only because port 1 reads a file.
    Describe({{"file1", Path("in.ts")}, {"rate1", "20000000"}, {"file2", Path("out.ts")}});

    Kvapi::KvInpChannel input;
    ASSERT_EQ(input.Attach(&m_device, 1, true), KVAPI_OK);
    ASSERT_EQ(input.SetRxControl(1), KVAPI_OK);
    std::vector<uint8_t> got(in.size());
    ASSERT_EQ(input.Read(got.data(), int(got.size()), 10000), KVAPI_OK);
    EXPECT_TRUE(got == in);

    Kvapi::KvOutpChannel output;
    ASSERT_EQ(output.Attach(&m_device, 2), KVAPI_OK);
    ASSERT_EQ(output.SetTsRateBps(20000000), KVAPI_OK);
    ASSERT_EQ(output.SetTxControl(3), KVAPI_OK);
    ASSERT_EQ(output.Write(sent.data(), int(sent.size())), KVAPI_OK);
    std::error_code ec;
    // The device writes the file in its own time, so its size is polled for at least 5 seconds at
    // most 1000 times. The error code has to be checked as well: for a file that does not exist
    // yet file_size returns the largest value, which would look like enough.
    for (int i = 0; i < 1000 && (std::filesystem::file_size(Path("out.ts"), ec) < sent.size() || ec); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ReadFile(Path("out.ts")) == sent);
}

// A host numbers an output's packets from 1 each time it attaches: the device starts over
// with it, and the loop carries the second stream as it did the first.
TEST_F(DescribedNetDevTest, ALoopCarriesTheStreamOfAnOutputAttachedAgain)
{
    // Output 2 feeds input 1. The input stays attached through both rounds while the output is
    // made anew in each.
    Describe({{"loop", "2:1"}});
    Kvapi::KvInpChannel input;
    ASSERT_EQ(input.Attach(&m_device, 1, true), KVAPI_OK);
    ASSERT_EQ(input.SetRxControl(1), KVAPI_OK);
    for (uint8_t round = 0; round < 2; round++) {
        SCOPED_TRACE(int(round));
        // The round is the seed, so data left over from the first round cannot pass for the
        // second.
        const std::vector<uint8_t> ts = NetDevTs(256, round);
        Kvapi::KvOutpChannel output;
        ASSERT_EQ(output.Attach(&m_device, 2), KVAPI_OK);
        ASSERT_EQ(output.SetTsRateBps(20000000), KVAPI_OK);
        ASSERT_EQ(output.SetTxControl(3), KVAPI_OK);
        ASSERT_EQ(output.Write(ts.data(), int(ts.size())), KVAPI_OK);
        std::vector<uint8_t> back(ts.size());
        ASSERT_EQ(input.Read(back.data(), int(back.size()), 10000), KVAPI_OK);
        EXPECT_TRUE(back == ts);
        // Detached before the next round attaches the same port again.
        EXPECT_EQ(output.Detach(0), KVAPI_OK);
    }
}

// An output that does not send holds the stream: nothing reaches the loop until it sends.
TEST_F(DescribedNetDevTest, AnOutputOnHoldSendsNothing)
{
    // One output feeds both the loop and a file, and the file gives a way to see that nothing has
    // left it.
    Describe({{"loop", "2:1"}, {"file2", Path("out.ts")}});
    Kvapi::KvInpChannel input;
    ASSERT_EQ(input.Attach(&m_device, 1, true), KVAPI_OK);
    ASSERT_EQ(input.SetRxControl(1), KVAPI_OK);
    Kvapi::KvOutpChannel output;
    ASSERT_EQ(output.Attach(&m_device, 2), KVAPI_OK);
    ASSERT_EQ(output.SetTxControl(2), KVAPI_OK);  // hold
    const std::vector<uint8_t> ts = NetDevTs(256, 9);
    // Writing succeeds while on hold: the 48128 bytes are accepted and kept.
    ASSERT_EQ(output.Write(ts.data(), int(ts.size())), KVAPI_OK);
    // Allows time for data that wrongly slipped through to reach the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(Path("out.ts")));
    ASSERT_EQ(output.SetTxControl(3), KVAPI_OK);
    std::vector<uint8_t> back(ts.size());
    // The stream must arrive complete from its first byte, so the hold delays data but drops none.
    ASSERT_EQ(input.Read(back.data(), int(back.size()), 10000), KVAPI_OK);
    EXPECT_TRUE(back == ts);
}

} // namespace
} // namespace KvSim::Test
