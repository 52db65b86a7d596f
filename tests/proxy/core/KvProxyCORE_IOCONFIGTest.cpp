/*
 * Checks the conversion of I/O configuration records between the library's numbers and the names
 * the driver uses, and their trip to a simulated card and back. Two rules run through the tests:
 * ports count from 1 in the library and from 0 in the driver, and for some sub-modes the first
 * extra parameter is itself a port and shifts the same way. The last test calls the conversion
 * functions directly, without a card.
 */
#include "Caps/IoConfigTable.h"
#include "support/CoreFixture.h"
#include "Proxy/Core/IoConfigConvert.h"
#include "Proxy/Core/KvProxyCORE_IOCONFIG.h"

using namespace Kvapi;
using namespace KvSim;

using KvProxyCORE_IOCONFIGTest = CoreFixture;

namespace {

IoConfigRecord Record(int port, int group, int value, int sub, int64_t x0 = -1, int64_t x1 = -1)
{
    return IoConfigRecord{port, group, value, sub, x0, x1};
}

} // namespace

TEST_F(KvProxyCORE_IOCONFIGTest, SetAndGetTravelByName)
{
    KvProxyCORE_IOCONFIG& io = *m_core.GetIoConfig();
    // Port 2 loops its transport stream to port 4; the driver counts ports from 0.
    const std::vector<IoConfigRecord> set = {Record(2, IOCONFIG_IODIR, IOCONFIG_OUTPUT, IOCONFIG_LOOPS2TS, 4, 17),
                                             Record(0, 13, 18, -1, 0, 0)};  // FAILSAFE TRUE, device level
    ASSERT_EQ(io.SetIoConfig(set), KVAPI_OK);

    SimIoConfigEntry entry;
    // Port 2 is stored under index 1 and port 0 under -1. The partner port 4 becomes 3, while the
    // second extra value, 17, is no port and stays as given.
    ASSERT_TRUE(m_card.GetIoConfig(1, "IODIR", &entry));
    EXPECT_EQ(entry.m_value, "OUTPUT");
    EXPECT_EQ(entry.m_subValue, "LOOPS2TS");
    EXPECT_EQ(entry.m_parXtra0, 3);
    EXPECT_EQ(entry.m_parXtra1, 17);
    EXPECT_EQ(entry.m_ownPort, 0);
    ASSERT_TRUE(m_card.GetIoConfig(-1, "FAILSAFE", &entry));
    EXPECT_EQ(entry.m_value, "TRUE");
    EXPECT_EQ(entry.m_subValue, "");
    EXPECT_EQ(entry.m_ownPort, 1) << "the CORE's own port is the device level";

    const std::vector<uint8_t> request = LastRequest(KvProxyCORE_IOCONFIG::IoctlCode);
    // After a 24-byte head each record takes 200 bytes: 4 for the port, 3 x 50 for the names, 6 of
    // padding that put the 64-bit values at offset 160, 16 for those, 20 for five integers and 4
    // of tail padding.
    ASSERT_EQ(request.size(), 24u + 2 * 200);
    const std::vector<uint8_t> firstItem(request.begin() + 24, request.begin() + 224);
    EXPECT_EQ(firstItem, std::vector<uint8_t>(Wire().I32(1).Text("IODIR", 50).Text("OUTPUT", 50)
                                                  .Text("LOOPS2TS", 50).Zeros(6).I64(3).I64(17)
                                                  .I32(-1).I32(-1).I32(-1).I32(-1).I32(0).Zeros(4)));

    // Value and sub-value start at 99, which neither expected result uses, so the checks below
    // pass only if the reply filled them in.
    std::vector<IoConfigRecord> get = {Record(2, IOCONFIG_IODIR, 99, 99, 0, 0), Record(0, 13, 99, 99, 0, 0)};
    ASSERT_EQ(io.GetIoConfig(&get), KVAPI_OK);
    EXPECT_EQ(get[0].m_Value, IOCONFIG_OUTPUT);
    EXPECT_EQ(get[0].m_SubValue, IOCONFIG_LOOPS2TS);
    EXPECT_EQ(get[0].m_ParXtra0, 4) << "back to the library's port numbers";
    EXPECT_EQ(get[0].m_ParXtra1, 17);
    EXPECT_EQ(get[1].m_Value, 18);
    EXPECT_EQ(get[1].m_SubValue, -1);
    const std::vector<uint8_t> query = LastRequest(KvProxyCORE_IOCONFIG::IoctlCode);
    EXPECT_EQ(query, std::vector<uint8_t>(Wire().Fb(0, -1, 0).U32(2).I32(1).Text("IODIR", 50).Zeros(2)
                                              .I32(-1).Text("FAILSAFE", 50).Zeros(2)));

    std::vector<IoConfigRecord> missing = {Record(5, IOCONFIG_IODIR, 0, 0)};
    EXPECT_EQ(io.GetIoConfig(&missing), KVAPI_E_NOT_FOUND);
}

TEST_F(KvProxyCORE_IOCONFIGTest, EncoderFailuresSendNothing)
{
    KvProxyCORE_IOCONFIG& io = *m_core.GetIoConfig();
    const struct
    {
        const char* name;
        IoConfigRecord record;
        KVAPI_RESULT want;
    } cases[] = {
        {"stream id above 255", Record(1, IOCONFIG_IODIR, IOCONFIG_INTOUTPUT, IOCONFIG_LOOPS2TS, 2, 256), KVAPI_E_INVALID_ISI},
        {"negative stream id", Record(1, IOCONFIG_IODIR, IOCONFIG_OUTPUT, IOCONFIG_LOOPS2TS, 2, -1), KVAPI_E_INVALID_ISI},
        {"group outside the table", Record(1, 113, 21, -1), KVAPI_E_INVALID_ARG},
        {"value below -1", Record(1, 0, -2, -1), KVAPI_E_INVALID_ARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_host.ClearRequests();
        // A valid record goes first: the bad second one must stop the whole batch, so no part of
        // it may be sent before every record has converted.
        EXPECT_EQ(io.SetIoConfig({Record(1, 0, 21, 21), c.record}), c.want);
        EXPECT_TRUE(m_host.Requests().empty());
    }
    EXPECT_EQ(io.SetIoConfig({Record(1, IOCONFIG_IODIR, IOCONFIG_OUTPUT, IOCONFIG_LOOPS2TS, 2, 255)}), KVAPI_OK);
}

TEST(IoConfigItemTest, PortNumberRuleCoversTheIoDirectionSubModes)
{
    const struct
    {
        int group, value, sub;
        int64_t sent;
    } cases[] = {
        {IOCONFIG_IODIR, IOCONFIG_OUTPUT, IOCONFIG_DBLBUF, 6},
        {IOCONFIG_IODIR, IOCONFIG_INTOUTPUT, IOCONFIG_LOOPS2L3, 6},
        {IOCONFIG_IODIR, IOCONFIG_OUTPUT, IOCONFIG_LOOPTHR, 6},
        {IOCONFIG_IODIR, IOCONFIG_INPUT, IOCONFIG_SHAREDANT, 6},
        {IOCONFIG_IODIR, IOCONFIG_MONITOR, IOCONFIG_MONITOR, 6},
        {IOCONFIG_IODIR, IOCONFIG_INPUT, IOCONFIG_INPUT, 7},
        {IOCONFIG_IODIR, IOCONFIG_OUTPUT, IOCONFIG_OUTPUT, 7},
        {1, IOCONFIG_MONITOR, -1, 7},  // another group
    };
    // The first extra value is 7 in each case: 6 in the item means it was treated as a port, 7
    // that it passed unchanged. The way back must restore 7 either way, so both directions have to
    // apply the same rule.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << "/" << c.sub);
        IoConfigItem item;
        ASSERT_EQ(IoConfigToItem(IoConfigRecord{3, c.group, c.value, c.sub, 7, 1}, &item), KVAPI_OK);
        EXPECT_EQ(item.m_PortIndex, 2);
        EXPECT_EQ(item.m_ParXtra0, c.sent);
        EXPECT_EQ(item.m_OwnPort, 0);
        IoConfigRecord back;
        const int64_t extra[2] = {item.m_ParXtra0, item.m_ParXtra1};
        ASSERT_EQ(IoConfigFromItem(item.m_PortIndex, item.m_Group, item.m_Value, item.m_SubValue, extra, &back),
                  KVAPI_OK);
        EXPECT_EQ(back.m_Port, 3);
        EXPECT_EQ(back.m_Group, c.group);
        EXPECT_EQ(back.m_SubValue, c.sub);
        EXPECT_EQ(back.m_ParXtra0, 7);
    }

    const IoConfigNameMap& map = GetIoConfigNameMap();
    int index = 5;
    // An empty name is valid and stands for -1, no value. The lookup is case-sensitive: iodir is
    // refused.
    EXPECT_EQ(IoConfigNameToIndex(map, "", &index), KVAPI_OK);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(IoConfigNameToIndex(map, "iodir", &index), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(IoConfigNameToIndex(map, "SPI625I50", &index), KVAPI_OK);
    EXPECT_EQ(index, 91);
    // TODREF_STEADYCLOCK has 18 characters, so 19 bytes hold it with its terminator and 18 do not;
    // on that failure the buffer is left as an empty string.
    char name[19];
    EXPECT_EQ(IoConfigValueToName(map, 112, name, 19), KVAPI_OK);
    EXPECT_STREQ(name, "TODREF_STEADYCLOCK");
    EXPECT_EQ(IoConfigValueToName(map, 112, name, 18), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(IoConfigValueToName(map, 113, name, 19), KVAPI_E_INVALID_ARG);
    // Two entries sharing a name could not both map back to their own index. The loop also shows
    // that each name fits the 19 bytes.
    for (int i = 0; i < IoConfigCount; ++i) {
        ASSERT_EQ(IoConfigValueToName(map, i, name, sizeof name), KVAPI_OK);
        ASSERT_EQ(IoConfigNameToIndex(map, name, &index), KVAPI_OK);
        EXPECT_EQ(index, i) << name << " is unique";
    }
}
