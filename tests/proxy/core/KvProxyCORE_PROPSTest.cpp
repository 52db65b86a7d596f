/*
 * Checks property reads through the props proxy: integers, texts, tables, and the limits on the
 * names that address them. Each test first plants properties or function instances on a simulated
 * card, then reads them back and, in places, inspects the requests. The last test goes through
 * KvAfUtility, which resolves numbered names on the same CORE.
 */
#include "support/CoreFixture.h"
#include "Proxy/Af/KvAfUtility.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"

using namespace Kvapi;
using namespace KvSim;

using KvProxyCORE_PROPSTest = CoreFixture;

TEST_F(KvProxyCORE_PROPSTest, ReadsIntegersTextsAndTables)
{
    m_card.SetProperty("PORT_COUNT", -1, 8);
    m_card.SetProperty("CAP", 3, -2);
    m_card.SetStringProperty("NAME", -1, "card");
    m_card.SetTableProperty("MAP", 0, std::vector<std::array<int32_t, 4>>(6, {1, 2, 3, 4}));
    KvProxyCORE_PROPS& props = *m_core.GetProps();

    int64_t value = 99;
    EXPECT_EQ(props.GetProperty("PORT_COUNT", -1, &value), KVAPI_OK);
    EXPECT_EQ(value, 8);
    EXPECT_EQ(props.GetProperty("CAP", 3, &value), KVAPI_OK);
    EXPECT_EQ(value, -2);
    value = 99;
    EXPECT_EQ(props.GetProperty("CAP", 2, &value), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(value, 99) << "written only on success";

    std::string text = "old";
    EXPECT_EQ(props.GetStringProperty("NAME", -1, &text), KVAPI_OK);
    EXPECT_EQ(text, "card");

    std::vector<KvTableEntry> entries(1);
    int count = 0;
    // Six entries exceed the four allowed: the call fails but still reports 6, so the caller can
    // repeat it with enough room.
    EXPECT_EQ(props.GetTableProperty("MAP", 0, {}, 4, &entries, &count), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(entries.size(), 1u) << "unchanged";
    EXPECT_EQ(props.GetTableProperty("MAP", 0, {}, 6, &entries, &count), KVAPI_OK);
    EXPECT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[5].m_word[3], 4);

    // The qualifiers travel as given.
    KvPropertyQualifiers q{7, 0x1234, 1, 2, 3};
    // The property was set at -1 and is asked for at 5, so the result is not looked at; only the
    // request bytes matter here.
    props.GetProperty("PORT_COUNT", 5, q, &value);
    const std::vector<uint8_t> request = LastRequest(KvProxyCORE_PROPS::IoctlCode);
    const std::vector<uint8_t> want = Wire().Fb(0, -1, 0).I32(7).U16(0xFFFF).U16(0x1234).I32(1).I32(2)
                                          .I32(3).I32(5).Text("PORT_COUNT", 50).Zeros(2).I32(6).I32(8).I32(0);
    EXPECT_EQ(request, want);
}

TEST_F(KvProxyCORE_PROPSTest, RefusesNamesThatDoNotFitTheField)
{
    // The name field has 50 bytes including the terminator: 49 characters fit, and 50 are refused
    // before a request is made.
    const std::string name49(49, 'N');
    m_card.SetProperty(name49, -1, 1);
    int64_t value = 0;
    EXPECT_EQ(m_core.GetProps()->GetProperty(name49, -1, &value), KVAPI_OK);
    EXPECT_EQ(value, 1);
    m_host.ClearRequests();
    std::string text;
    EXPECT_EQ(m_core.GetProps()->GetProperty(name49 + "N", -1, &value), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(m_core.GetProps()->GetStringProperty(name49 + "N", -1, &text), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_TRUE(m_host.Requests().empty());
}

TEST_F(KvProxyCORE_PROPSTest, UtilityReadsAnnouncedApplicationFunctions)
{
    // A name with # picks the instance by its place, counted from 1: #2 is SECOND and #3 does not
    // exist. A further .2 picks the second function inside the instance and yields its name. The
    // _TYPE and _UUID suffixes read the two numbers announced with a function, such as 32 and
    // 0x77.
    m_card.AddAfInstance("AF_DMA", 1, "", {{"BC_CDMAC_1", "", 4, 0x77}, {"BC_BURSTFIFO_1", "BF", 32, 0x78}});
    m_card.AddAfInstance("AF_DMA", 1, "SECOND", {});
    KvAfUtility utility(&m_core);
    std::string text = "x";
    EXPECT_EQ(utility.GetStringProperty("AF_DMA#1", 1, &text), KVAPI_OK);
    EXPECT_EQ(text, "");
    EXPECT_EQ(utility.GetStringProperty("AF_DMA#2", 1, &text), KVAPI_OK);
    EXPECT_EQ(text, "SECOND");
    EXPECT_EQ(utility.GetStringProperty("AF_DMA#3", 1, &text), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(utility.GetStringProperty("AF_DMA#1.2", 1, &text), KVAPI_OK);
    EXPECT_EQ(text, "BC_BURSTFIFO_1");
    EXPECT_EQ(utility.GetStringProperty("BC_BURSTFIFO_1", 1, &text), KVAPI_OK);
    EXPECT_EQ(text, "BF");
    int64_t value = 0;
    EXPECT_EQ(m_core.GetProps()->GetProperty("BC_BURSTFIFO_1_TYPE", 1, &value), KVAPI_OK);
    EXPECT_EQ(value, 32);
    EXPECT_EQ(m_core.GetProps()->GetProperty("BC_CDMAC_1_UUID", 1, &value), KVAPI_OK);
    EXPECT_EQ(value, 0x77);
}
