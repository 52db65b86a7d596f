// A described network device found by WS-Discovery, in a network namespace of the test's
// own (skipped where none can be made): the probe out of the namespace's interface reaches
// the device, whose answer gives its record and its address. The build machine's own
// networks are never probed.
#include <cstring>

#include "DescribedNetDev.h"
#include "NetDevFixtureDir.h"
#include "Network/KveEnum.h"
#include "Rpc/KveDeviceInfo.h"
#include "support/NetNsSupport.h"

namespace Kvapi::Test {
namespace {

class DescribedNetDevDiscoveryTest : public NetNsTest
{
protected:
    void SetUp() override
    {
        NetNsTest::SetUp();
        if (IsSkipped())
            return;
        m_pipes.Make();  // no service: the scan probes
        KveEnum::SetCollectTimesForTest(200, 3000);
    }
    void TearDown() override
    {
        KveEnum::SetCollectTimesForTest(0, 0);
        m_pipes.Remove();
        NetNsTest::TearDown();
    }

    PipeDirectory m_pipes;
};

TEST_F(DescribedNetDevDiscoveryTest, AProbeFindsTheDescribedDevices)
{
    ASSERT_TRUE(Ip("link add d0a type veth peer name d0b") && Ip("link set d0a up") && Ip("link set d0b up") &&
                Ip("addr add 10.9.2.1/24 dev d0a"));
    std::vector<std::unique_ptr<KvSim::DescribedNetDev>> devices;
    for (const auto& keys : {KvSim::SimOptions{{"serial", "8120000031"}, {"mac", "02:00:00:00:00:31"}},
                             KvSim::SimOptions{{"type", "8152"}, {"ports", "1"}}}) {
        KvSim::SimNetDevConfig config;
        std::string error;
        ASSERT_TRUE(KvSim::ParseSimNetDev(31 + int(devices.size()), keys, &config, &error)) << error;
        devices.push_back(std::make_unique<KvSim::DescribedNetDev>(config));
        ASSERT_TRUE(devices.back()->Start(&error)) << error;
        ASSERT_TRUE(devices.back()->AnswerDiscovery({"10.9.2.1"}, &error)) << error;
    }
    std::vector<KveDeviceInfo> found(8);
    int count = int(found.size());
    ASSERT_EQ(KveEnum::Scan(found.data(), &count, 0), KVAPI_OK);
    ASSERT_EQ(count, 2);
    // Answers arrive in either order.
    if (found[0].m_Serial != 8120000031)
        std::swap(found[0], found[1]);
    EXPECT_EQ(found[0].m_Serial, 8120000031);
    EXPECT_EQ(found[0].m_TypeNumber, 8120);
    const uint8_t ip[4] = {127, 0, 0, 31}, mac[6] = {2, 0, 0, 0, 0, 0x31};
    EXPECT_EQ(std::memcmp(found[0].m_Ip, ip, 4), 0);
    EXPECT_EQ(std::memcmp(found[0].m_Mac, mac, 6), 0);
    EXPECT_EQ(found[0].m_Port, 8000);
    EXPECT_EQ(found[1].m_Serial, 8152000032);
    EXPECT_EQ(found[1].m_Ip[3], 32);
}

// Only a probe for network devices whose message id can be echoed gets an answer.
TEST(NetDevDiscoveryTest, AnswersOnlyProbesForNetworkDevices)
{
    const auto probe = [](const std::string& id, const std::string& types) {
        return "<e><h><wsa:MessageID>" + id + "</wsa:MessageID><wsa:Action>"
               "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action></h><b><wsd:Probe><wsd:Types>" +
               types + "</wsd:Types></wsd:Probe></b></e>";
    };
    KveDeviceInfo device;
    device.m_Serial = 8120000031;
    const struct
    {
        std::string datagram;
        bool answered;
    } cases[] = {
        {probe("urn:uuid:1234-d0", "Kvapi:KVE"), true},
        {probe("urn:uuid:1234-d0", "tds:NetworkVideoTransmitter"), false},
        {probe("", "Kvapi:KVE"), false},
        {probe("a&b", "Kvapi:KVE"), false},
        {probe(std::string(201, 'x'), "Kvapi:KVE"), false},
        {"<wsd:Types>Kvapi:KVE</wsd:Types>", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram);
        const std::string answer = KvSim::NetDevDiscovery::Answer(c.datagram, device);
        EXPECT_EQ(!answer.empty(), c.answered);
        if (c.answered) {
            EXPECT_NE(answer.find("<wsa:RelatesTo>urn:uuid:1234-d0</wsa:RelatesTo>"), std::string::npos) << answer;
            EXPECT_NE(answer.find("<Serial>8120000031</Serial>"), std::string::npos) << answer;
        }
    }
}

} // namespace
} // namespace Kvapi::Test
