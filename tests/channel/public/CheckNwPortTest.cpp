// The connectivity check of an IP port of a PCIe card: the card's network block gives the
// link and the MAC address, which belongs to a veth device of a network namespace with or
// without IPv4 and IPv6 addresses, up or down.
#include <gtest/gtest.h>

#include <fstream>

#include "KvDevice.h"
#include "sim/SimHost.h"
#include "sim/SimNwBlock.h"
#include "sim/SimPcieCard.h"
#include "xp_net/NetNsSupport.h"

using namespace Kvapi;

namespace {

constexpr uint64_t kSerial = 5086200015ull;

class CheckNwPortTest : public Kvapi::Test::NetNsTest
{
protected:
    void SetUp() override
    {
        NetNsTest::SetUp();
        if (IsSkipped())
            return;
        MakeVethPair("kva", "kvb", "02:14:f4:5a:01:02", "02:14:f4:5a:01:03");
        if (IsSkipped())
            return;
        m_Card.SetProperty("CAP_IP", 0, 1);
        KvSim::SimNwConfig config;
        config.m_mac = {0x02, 0x14, 0xF4, 0x5A, 0x01, 0x02};
        m_Nw = static_cast<KvSim::SimNwBlock*>(
            &m_Card.AddBlock(std::make_unique<KvSim::SimNwBlock>(0x300, 0, config)));
        m_Card.AddAfInstance("AF_NW", 0, "", {{"DF_NW_1", "", 46, 0x300}});
        ASSERT_EQ(m_Device.AttachToSerial(int64_t(kSerial)), KVAPI_OK);
    }
    static void DisableIpv6()
    {
        std::ofstream("/proc/sys/net/ipv6/conf/kva/disable_ipv6") << "1\n";
    }

    KvSim::SimHost m_Host;
    KvSim::SimPcieCard& m_Card = KvSim::SimPcieCard::AddTo(m_Host, 0);
    KvSim::SimNwBlock* m_Nw = nullptr;
    KvDevice m_Device;
};

TEST_F(CheckNwPortTest, LinkAddressesAndAdapterState)
{
    EXPECT_EQ(m_Device.CheckNwPort(0, true, false, 0), KVAPI_E_NO_SUCH_PORT);
    EXPECT_EQ(m_Device.CheckNwPort(2, true, false, 0), KVAPI_E_NOT_SUPPORTED);  // no IP
    // Only the link and the MAC address are asked for.
    EXPECT_EQ(m_Device.CheckNwPort(1, false, false, 0), KVAPI_OK);
    m_Nw->SetLinkState(6);
    EXPECT_EQ(m_Device.CheckNwPort(1, false, false, 0), KVAPI_E_NO_LINK);
    m_Nw->SetLinkState(2);

    // No link-local address of its own (it would be tentative for a while): the unique
    // local address the test adds is the adapter's IPv6 address.
    ASSERT_TRUE(Ip("link set kva addrgenmode none"));
    DisableIpv6();
    EXPECT_EQ(m_Device.CheckNwPort(1, true, false, 0), KVAPI_E_NO_ADAPTER_IP_ADDR);
    EXPECT_EQ(m_Device.CheckNwPort(1, false, true, 0), KVAPI_E_NO_ADAPTER_IP_ADDR);
    ASSERT_TRUE(Ip("addr add 10.77.0.1/24 dev kva"));
    EXPECT_EQ(m_Device.CheckNwPort(1, true, false, 0), KVAPI_OK);
    EXPECT_EQ(m_Device.CheckNwPort(1, true, true, 0), KVAPI_E_NO_ADAPTER_IP_ADDR);

    std::ofstream("/proc/sys/net/ipv6/conf/kva/disable_ipv6") << "0\n";
    ASSERT_TRUE(Ip("addr add fd00:77::1/64 dev kva nodad"));
    EXPECT_EQ(m_Device.CheckNwPort(1, false, true, 0), KVAPI_OK);
    EXPECT_EQ(m_Device.CheckNwPort(1, true, true, 0), KVAPI_OK);

    // The adapter down: its addresses stay, but it is not up.
    ASSERT_TRUE(Ip("link set kva down"));
    ASSERT_TRUE(WaitRunning("kva", false));
    EXPECT_EQ(m_Device.CheckNwPort(1, true, false, 0), KVAPI_E_ADAPTER_DOWN);
    EXPECT_EQ(m_Device.CheckNwPort(1, false, false, 0), KVAPI_OK);
}

} // namespace
