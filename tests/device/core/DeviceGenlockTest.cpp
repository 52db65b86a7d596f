// IO configuration on the HAL route: linked sub-ports, and the genlock reference spread over
// the sub-devices of a card and copied to its genlocked outputs.
#include <gtest/gtest.h>

#include "HalDevice.h"

using namespace Kvapi;

namespace {

bool SameRecord(const IoConfigRecord& a, const IoConfigRecord& b)
{
    return a.m_Port == b.m_Port && a.m_Group == b.m_Group && a.m_Value == b.m_Value &&
           a.m_SubValue == b.m_SubValue && a.m_ParXtra0 == b.m_ParXtra0 &&
           a.m_ParXtra1 == b.m_ParXtra1;
}

TEST_F(HalDeviceTest, MultiLinkStandardTakesTheSubPortsAlong)
{
    FourPorts(8);
    Board().m_Tables[{"SUB_PORT_MAP", 0}] = {{{0, 0, 5, 0}}, {{0, 0, 6, 0}}, {{0, 0, 7, 0}}};
    Init();
    const struct
    {
        int m_Group;
        int m_Value;
        bool m_Linked;
    } cases[] = {{IOCONFIG_IOSTD, IOCONFIG_12GSDI, true},
                 {IOCONFIG_IOSTD, IOCONFIG_6GSDI, true},
                 {IOCONFIG_IOSTD, IOCONFIG_3GSDI, false},
                 {IOCONFIG_IODIR, IOCONFIG_12GSDI, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Value);
        Board().m_IoSets.clear();
        const IoConfigRecord record{1, c.m_Group, c.m_Value, 55, 9, -3};
        ASSERT_EQ(m_Device->SetIoConfig(&record, 1), KVAPI_OK);
        ASSERT_EQ(Board().m_IoSets.size(), c.m_Linked ? 2u : 1u);
        EXPECT_TRUE(SameRecord(Board().m_IoSets[0].at(0), record));
        if (!c.m_Linked)
            continue;
        const std::vector<IoConfigRecord>& second = Board().m_IoSets[1];
        ASSERT_EQ(second.size(), 3u);
        for (int i = 0; i < 3; i++) {
            IoConfigRecord expected = record;
            expected.m_Port = 5 + i;
            EXPECT_TRUE(SameRecord(second[size_t(i)], expected)) << i;
        }
    }
    // A port without sub-ports sends one request.
    Board().m_IoSets.clear();
    const IoConfigRecord other{2, IOCONFIG_IOSTD, IOCONFIG_12GSDI, -1, -1, -1};
    ASSERT_EQ(m_Device->SetIoConfig(&other, 1), KVAPI_OK);
    EXPECT_EQ(Board().m_IoSets.size(), 1u);
}

TEST_F(HalDeviceTest, GenrefSettingRunsTheGenlockStepsOnlyOnAReferencePort)
{
    FourPorts();
    Init();
    SetIo(3, IOCONFIG_GENREF, IOCONFIG_FALSE);
    for (const int port1 : {3, 1}) {
        for (const int group : {IOCONFIG_GENREF, IOCONFIG_IOSTD, IOCONFIG_IODIR}) {
            SCOPED_TRACE(testing::Message() << "port " << port1 << " group " << group);
            Board().m_Calls.clear();
            const IoConfigRecord r{port1, group, IOCONFIG_FALSE, -1, -1, -1};
            ASSERT_EQ(m_Device->SetIoConfig(&r, 1), KVAPI_OK);
            const bool runs = port1 == 3 && group != IOCONFIG_IODIR;
            // PropagateGenref reads the port map; ApplyGenlockTiming asks the references.
            EXPECT_EQ(Board().Count("GetSubDvcPortMapEntry"), runs ? 1 : 0);
            EXPECT_EQ(Board().Count("GetIoConfig"), runs ? 1 : 0);
        }
    }
}

// A card of two sub-devices: ports 0 and 2 on sub-device 0, ports 4 to 7 on sub-device 1.
class GenrefCardTest : public HalDeviceTest
{
protected:
    void SetUp() override
    {
        FourPorts(8);
        SetCaps(0, {CAP_GENREF});
        SetCaps(4, {CAP_GENREF, CAP_GENREFSLAVE});
        SetCaps(5, {CAP_GENREF});
        SetCaps(7, {CAP_GENREF, CAP_GENREFSLAVE});
        Board().m_SubDvcMaps[0] = {{0, 0, 0}, {1, 1, -1}, {2, 1, 0}};
        Board().m_SubDvcMaps[1] = {{4, 0, 1}, {5, 1, 1}, {6, 2, 1}};
        SetIo(1, IOCONFIG_GENREF, IOCONFIG_FALSE);
        SetIo(1, IOCONFIG_IOSTD, IOCONFIG_SDI, 50);
        SetIo(3, IOCONFIG_GENREF, IOCONFIG_TRUE);
        SetIo(3, IOCONFIG_IOSTD, IOCONFIG_HDSDI, 61);
        Init();
    }
};

TEST_F(GenrefCardTest, MasterGoesToSlavesAndOthersAreSetFalse)
{
    ASSERT_EQ(m_Device->PropagateGenref(), KVAPI_OK);
    ASSERT_EQ(Board().m_IoSets.size(), 1u);
    const std::vector<IoConfigRecord>& set = Board().m_IoSets[0];
    // Port 4 is a slave: the master's two records; port 5 is set FALSE; port 6 has no GENREF;
    // port 7 is a slave outside the map.
    const IoConfigRecord expected[] = {{5, IOCONFIG_GENREF, IOCONFIG_TRUE, -1, -1, -1},
                                       {5, IOCONFIG_IOSTD, IOCONFIG_HDSDI, 61, -1, -1},
                                       {6, IOCONFIG_GENREF, IOCONFIG_FALSE, 1, -1, -1}};
    ASSERT_EQ(set.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_TRUE(SameRecord(set[i], expected[i])) << i;
    // The walk stopped at the first sub-device without a map.
    EXPECT_EQ(Board().Count("GetSubDvcPortMapEntry"), 3);
}

TEST_F(GenrefCardTest, NoMasterOrNoSlaveSetsNothing)
{
    SetIo(3, IOCONFIG_GENREF, IOCONFIG_FALSE);
    ASSERT_EQ(m_Device->PropagateGenref(), KVAPI_OK);
    EXPECT_TRUE(Board().m_IoSets.empty());
    EXPECT_EQ(Board().Count("GetSubDvcPortMapEntry"), 1);

    SetIo(3, IOCONFIG_GENREF, IOCONFIG_TRUE);
    Board().m_SubDvcMaps[1] = {{5, 1, 1}, {6, 2, 1}};  // port 5 only, not a slave
    ASSERT_EQ(m_Device->PropagateGenref(), KVAPI_OK);
    EXPECT_TRUE(Board().m_IoSets.empty());

    Board().m_SubDvcMaps.clear();  // a card without a port map
    EXPECT_EQ(m_Device->PropagateGenref(), KVAPI_OK);
}

// Port 2 is the reference; its timing's mask names ports 0, 1, 3 and 5.
class GenlockTimingTest : public HalDeviceTest
{
protected:
    void SetUp() override
    {
        FourPorts(6);
        SetCaps(0, {CAP_GENLOCKED});
        SetCaps(1, {CAP_GENLOCKED, CAP_OUTPUT});
        SetCaps(3, {CAP_GENLOCKED});
        SetCaps(4, {CAP_GENLOCKED, CAP_OUTPUT});
        SetCaps(5, {CAP_GENLOCKED, CAP_OUTPUT});
        SetIo(3, IOCONFIG_GENREF, IOCONFIG_TRUE);
        Board().m_Timings[2] = KvaPortTiming{1, 2, 3, 4, 5, 0b101011};
        Init();
    }
};

TEST_F(GenlockTimingTest, TimingGoesOnlyToGenlockedOutputsInTheMask)
{
    ASSERT_EQ(m_Device->ApplyGenlockTiming(-1), KVAPI_OK);
    // Port 3 is in the mask but no output; port 4 is an output outside the mask.
    EXPECT_EQ(Board().m_Channels,
              (std::vector<std::string>{"open 2", "get 2", "close 2", "open 0", "set 0",
                                        "close 0", "open 1", "set 1", "close 1", "open 5",
                                        "set 5", "close 5"}));
    EXPECT_EQ(Board().m_Timings[5].m_VidStd, 3);
    EXPECT_EQ(Board().m_Timings[5].m_Word5, 0b101011);
    EXPECT_EQ(Board().m_Timings.count(4), 0u);
    EXPECT_EQ(Board().m_Deleted, 4);  // every channel HAL, not the device's
    // The question was one request for the reference ports only.
    ASSERT_EQ(Board().m_IoGets.size(), 1u);
    ASSERT_EQ(Board().m_IoGets[0].size(), 1u);
    EXPECT_EQ(Board().m_IoGets[0][0].m_Port, 3);
}

TEST_F(GenlockTimingTest, OnePortOrAnotherCategory)
{
    ASSERT_EQ(m_Device->ApplyGenlockTiming(1), KVAPI_OK);
    EXPECT_EQ(Board().m_Channels,
              (std::vector<std::string>{"open 2", "get 2", "close 2", "open 1", "set 1",
                                        "close 1"}));

    Board().m_Channels.clear();
    SetIo(3, IOCONFIG_GENREF, IOCONFIG_FALSE);
    ASSERT_EQ(m_Device->ApplyGenlockTiming(-1), KVAPI_OK);
    EXPECT_TRUE(Board().m_Channels.empty());

    SetIo(3, IOCONFIG_GENREF, IOCONFIG_TRUE);
    Board().m_Timings.clear();  // the reference's timing cannot be read
    EXPECT_EQ(m_Device->ApplyGenlockTiming(-1), KVAPI_E_NOT_FOUND);

    m_Device->m_Category = KV_CAT_USB;
    Board().m_Channels.clear();
    EXPECT_EQ(m_Device->ApplyGenlockTiming(-1), KVAPI_OK);
    EXPECT_TRUE(Board().m_Channels.empty());
}

} // namespace
