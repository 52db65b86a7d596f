// The slave-port sets on a simulated five-port card: which ports are slaves, the
// application functions and blocks they open, the commands each operation sends in
// order, the IO-direction substitutions and the clean-up after a failure.
#include "Channel/Base/AsiSdiRxSlavePorts_Bb2.h"
#include "Channel/Base/AsiSdiTxSlavePorts_Bb2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AsiCardFixture.h"

using namespace Kvapi;

namespace {

using AsiTest::SlavePortsTest;
using AsiTest::FivePorts;
using AsiTest::PhyId;

// Checks the sets of ports that follow a master port, for transmit and for receive, by looking at
// the commands and settings that reach a simulated card. Each fixture describes its ports first
// and then creates the device. A case gives a set its port list through Init, switches the ports
// together and gives them back with Clear; a set that holds ports refuses another Init until then.
// Between steps the cases empty the host's request log, so that the command lists show one
// operation at a time. Port lists count from 1, while card and holder lookups use an index from 0.
class TxSlavePortsTest : public SlavePortsTest
{
protected:
    void SetUp() override
    {
        // Port 1 is the master; 2 monitors it, 3 and 4 double it; 5 doubles port 2.
        m_card.SetIoConfig(0, "IODIR", {"OUTPUT", "OUTPUT", -1});
        // The first argument is an index and the fifth a port number, so the last of these calls
        // makes port 5 double port 2. The final flag decides whether the port has a protocol block
        // (txp) beside its physical layer (phy).
        AddTxPort(1, "AF_ASISDIMON", "MONITOR", "MONITOR", 1, "MONITOR", false);
        AddTxPort(2, "AF_ASISDITX", "OUTPUT", "DBLBUF", 1, "OUTPUT", true);
        AddTxPort(3, "AF_SDIPHYONLYTX", "INTOUTPUT", "DBLBUF", 1, "INTOUTPUT", true);
        AddTxPort(4, "AF_ASISDITX", "OUTPUT", "DBLBUF", 2, "OUTPUT", true);
        CreateDevice();
    }
};

} // namespace

TEST_F(TxSlavePortsTest, FindsTheSlavesOfAMaster)
{
    AsiSdiTxSlavePorts_Bb2 set(m_device);
    // The stray 9 shows that the search replaces the contents of the list instead of adding to
    // them.
    std::vector<int> list{9};
    ASSERT_EQ(set.FindSlavePorts(1, list), KVAPI_OK);
    EXPECT_EQ(list, (std::vector<int>{2, 3, 4}));
    ASSERT_EQ(set.FindSlavePorts(2, list), KVAPI_OK);
    EXPECT_EQ(list, std::vector<int>{5});
    // A port without slaves is no error: the result is KVAPI_OK with an empty list.
    ASSERT_EQ(set.FindSlavePorts(4, list), KVAPI_OK);
    EXPECT_TRUE(list.empty());
    // Naming the master is not enough: a copy has sub-value DBLBUF, a monitor MONITOR.
    m_card.SetIoConfig(2, "IODIR", {"MONITOR", "MONITOR", 6});
    // The stored master number counts from 0, so 6 names port 7. Of the three ports that name it,
    // port 4 (OUTPUT/OUTPUT) and port 5 (MONITOR/DBLBUF) match neither pair, which leaves port 3.
    m_card.SetIoConfig(3, "IODIR", {"OUTPUT", "OUTPUT", 6});
    m_card.SetIoConfig(4, "IODIR", {"MONITOR", "DBLBUF", 6});
    ASSERT_EQ(set.FindSlavePorts(7, list), KVAPI_OK);
    EXPECT_EQ(list, std::vector<int>{3});
}

TEST_F(TxSlavePortsTest, OperationalModesFollowEachPortsBlocks)
{
    AsiSdiTxSlavePorts_Bb2 set(m_device);
    std::vector<int> list;
    ASSERT_EQ(set.FindSlavePorts(1, list), KVAPI_OK);
    ASSERT_EQ(set.Init(list), KVAPI_OK);
    EXPECT_FALSE(set.HasProtocol(2));
    EXPECT_TRUE(set.HasProtocol(3));
    // The second Init must fail before it touches anything, since the ports of the first are still
    // held.
    EXPECT_EQ(set.Init(list), KVAPI_E_IN_USE);
    EXPECT_EQ(set.Ports(), list) << "a refused Init changes nothing";
    for (int index : {1, 2, 3})
        EXPECT_NE(m_card.Holder(PhyId(index), index), nullptr) << "port " << index + 1 << " held";

    const struct {
        int mode;
        // The order within a port depends on the direction: for mode 2 the protocol comes before
        // the physical layer, for 1 and 0 after it. Port 2 has no protocol block and gets one
        // command.
        std::vector<std::string> want;
    } cases[] = {
        {2, {"phy2 2", "txp3 2", "phy3 2", "txp4 2", "phy4 2"}},
        {1, {"phy2 1", "phy3 1", "txp3 2", "phy4 1", "txp4 2"}},  // the protocol knows no standby
        {0, {"phy2 0", "phy3 0", "txp3 0", "phy4 0", "txp4 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        m_host.ClearRequests();
        EXPECT_EQ(set.SetOperationalMode(c.mode), KVAPI_OK);
        EXPECT_EQ(ModeCommands(), c.want);
    }
    // Port 3 is in the set and port 5 is not; one unknown port is enough for the error.
    EXPECT_EQ(set.SetPhyControlPerPort({{3, 5}, {5, 1}}), KVAPI_E_NO_SUCH_PORT);

    m_host.ClearRequests();
    set.Clear();
    // Clear goes through the physical layers of all ports before the protocols, whereas mode 0
    // above finishes one port before the next.
    EXPECT_EQ(ModeCommands(), (std::vector<std::string>{"phy2 0", "phy3 0", "phy4 0", "txp3 0", "txp4 0"}));
    for (int index : {1, 2, 3})
        EXPECT_EQ(m_card.Holder(PhyId(index), index), nullptr) << "port " << index + 1 << " released";
    EXPECT_TRUE(set.Ports().empty());
    // An empty set is valid: it initialises, and a mode change then succeeds without sending a
    // command.
    EXPECT_EQ(set.Init({}), KVAPI_OK);
    m_host.ClearRequests();
    EXPECT_EQ(set.SetOperationalMode(2), KVAPI_OK);
    EXPECT_TRUE(ModeCommands().empty());
}

TEST_F(TxSlavePortsTest, FailureMidwayLeavesEverythingIdleAndReleased)
{
    // Port 5's function has no physical layer: the third port fails.
    m_card.SetIoConfig(4, "IODIR", {"MONITOR", "MONITOR", 0});
    AsiSdiTxSlavePorts_Bb2 set(m_device);
    m_host.ClearRequests();
    EXPECT_EQ(set.Init({2, 3, 5}), KVAPI_E_NOT_FOUND) << "AF_ASISDIMON is not on port 5";
    EXPECT_TRUE(set.Ports().empty());
    // The clean-up sends the two opened ports to mode 0 in the order Clear uses, physical layers
    // first.
    EXPECT_EQ(ModeCommands(), (std::vector<std::string>{"phy2 0", "phy3 0", "txp3 0"}));
    for (int index : {1, 2, 4})
        EXPECT_EQ(m_card.Holder(PhyId(index), index), nullptr);
    EXPECT_EQ(set.Init({2, 3}), KVAPI_OK) << "the set is usable again";
}

TEST_F(TxSlavePortsTest, IoConfigGoesToAllSlavesInOneCall)
{
    AsiSdiTxSlavePorts_Bb2 set(m_device);
    ASSERT_EQ(set.Init({2, 3, 4}), KVAPI_OK);
    m_host.ClearRequests();
    // One OUTPUT request becomes a different direction on each port, according to what that port
    // can do; the extra parameter 1 is passed on unchanged.
    ASSERT_EQ(set.ApplyIoConfig({0, IOCONFIG_IODIR, IOCONFIG_OUTPUT, IOCONFIG_OUTPUT, 1, -1}), KVAPI_OK);
    EXPECT_EQ(IoConfigWrites(), 1);
    EXPECT_EQ(IoDir(1), "MONITOR/MONITOR");
    EXPECT_EQ(IoDir(2), "OUTPUT/OUTPUT");
    EXPECT_EQ(IoDir(3), "INTOUTPUT/INTOUTPUT");
    EXPECT_EQ(set.IoDir(4).m_Value, IOCONFIG_INTOUTPUT) << "read back after the write";
    EXPECT_EQ(set.IoDir(4).m_ParXtra0, 1);
    // A port that has none of the three capabilities keeps OUTPUT.
    AsiSdiTxSlavePorts_Bb2::SetIoConfigOnSlaves(m_device, {1}, {0, IOCONFIG_IODIR, IOCONFIG_OUTPUT,
                                                               IOCONFIG_OUTPUT, -1, -1});
    // Port 1 was set up without AddTxPort, so there is nothing to substitute for it.
    EXPECT_EQ(IoDir(0), "OUTPUT/OUTPUT");
}

class RxSlavePortsTest : public SlavePortsTest
{
protected:
    void SetUp() override
    {
        m_rx[1] = AddRxPort(1, "AF_ASISDIRX", "INPUT", "INPUT");
        m_rx[2] = AddRxPort(2, "AF_SDIPHYONLYRX", "INTINPUT", "INTINPUT");
        m_rx[3] = AddRxPort(3, "AF_ASISDIRX", "INPUT", "INPUT");
        m_rx[4] = AddRxPort(4, "AF_ASISDIRX", "INPUT", "INPUT");
        CreateDevice();
    }
    // Indexed like the card's ports. Entry 0 stays null because port 1 gets no receiver, so loops
    // over this array start at 1.
    KvSim::SimSdiRx* m_rx[5] = {};
};

TEST_F(RxSlavePortsTest, ReceiversAreClaimedAtTheRateAndSwitchedTogether)
{
    AsiSdiRxSlavePorts_Bb2 set(m_device);
    ASSERT_EQ(set.Init({2, 3, 4}, 2, true), KVAPI_OK);
    for (int index : {1, 2, 3}) {
        EXPECT_TRUE(m_rx[index]->IsOpen());
        EXPECT_EQ(m_rx[index]->RateCode(), 2);
        EXPECT_NE(m_rx[index]->Owner().find(':'), std::string::npos) << "process name and id";
    }
    // Port 5 is free, but the refusal concerns the set, which already holds ports.
    EXPECT_EQ(set.Init({5}, 2, true), KVAPI_E_IN_USE);
    m_host.ClearRequests();
    EXPECT_EQ(set.SetOperationalMode(1), KVAPI_OK);
    // The set's mode numbers are not those of the receiver: operational mode 1 is sent as receiver
    // mode 2.
    EXPECT_EQ(ModeCommands(), (std::vector<std::string>{"rx2 2", "rx3 2", "rx4 2"}));
    EXPECT_EQ(set.SetOperationalMode(7), KVAPI_E_INVALID_ARG);
    set.Clear();
    for (int index : {1, 2, 3}) {
        EXPECT_FALSE(m_rx[index]->IsOpen());
        EXPECT_EQ(m_rx[index]->Mode(), 0);
    }
}

TEST_F(RxSlavePortsTest, FailureOnTheThirdPortLeavesTheFirstTwoIdleAndReleased)
{
    const struct {
        const char* what;
        std::vector<int> ports;
        int rate;
        KVAPI_RESULT want;
    } cases[] = {
        {"rate out of range", {2, 3, 4, 5}, 5, KVAPI_E_INVALID_RATE},
        {"no receiver on port 1", {2, 3, 1, 5}, 2, KVAPI_E_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AsiSdiRxSlavePorts_Bb2 set(m_device);
        EXPECT_EQ(set.Init(c.ports, c.rate, true), c.want);
        EXPECT_TRUE(set.Ports().empty());
        // Includes index 4, port 5, which stands after the failing entry in the second case and
        // must not have been left open either.
        for (int index : {1, 2, 3, 4}) {
            EXPECT_FALSE(m_rx[index]->IsOpen()) << index;
            EXPECT_EQ(m_rx[index]->Mode(), 0) << index;
        }
        // The set is local to the loop body, so port 2 is released at the end of the round and the
        // next case can claim it again.
        EXPECT_EQ(set.Init({2}, 2, false), KVAPI_OK) << "the set is usable again";
    }
}

TEST_F(RxSlavePortsTest, InputSubstitutionInOneDeviceCall)
{
    m_host.ClearRequests();
    // A static call, so no set has to be initialised and no receiver claimed to change the
    // directions.
    ASSERT_EQ(AsiSdiRxSlavePorts_Bb2::SetIoConfigOnSlaves(
                  m_device, {2, 3, 4}, {0, IOCONFIG_IODIR, IOCONFIG_INPUT, IOCONFIG_INPUT, -1, -1}),
              KVAPI_OK);
    EXPECT_EQ(IoConfigWrites(), 1);
    EXPECT_EQ(IoDir(1), "INPUT/INPUT");
    // Port 3 offers INTINPUT in place of INPUT, so both the value and its sub-value are replaced.
    EXPECT_EQ(IoDir(2), "INTINPUT/INTINPUT");
    EXPECT_EQ(IoDir(3), "INPUT/INPUT");
    // With no ports to configure, the call succeeds even for a default-constructed setting.
    EXPECT_EQ(AsiSdiRxSlavePorts_Bb2::SetIoConfigOnSlaves(m_device, {}, {}), KVAPI_OK);
}
