/*
 * Checks what the block proxies have in common: exclusive access, the table of proxy types with
 * their ioctl codes, and the bounds checks of the request builder. Access is tested with two opens
 * of one simulated node, since the driver decides who holds a block. The type table is compared
 * with literal codes and then tested for inner consistency. The builder tests use a recording
 * driver in place of a card, so they can see whether a bad request ever left the library.
 */
#include <gtest/gtest.h>

#include <functional>
#include <iterator>

#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyCORE_DEBUG.h"
#include "Proxy/Core/KvProxyCORE_EVENT.h"
#include "Proxy/Core/KvProxyCORE_IOCONFIG.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Proxy/Core/KvProxyCORE_TOD.h"
#include "Proxy/Core/KvProxyCORE_VPD.h"
#include "TestBlocks.h"
#include "support/RecordingDriver.h"
#include "support/Wire.h"
#include "sim/SimPcieCard.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

// Opens the same simulated node twice, after adding a block with id 0x31 at port 2, so that the
// two opens can compete for it. The asserts in SetUp keep a test body from running on a node that
// failed to open.
class KvProxyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_card.AddBlock(std::make_unique<TestCdmacBlock>(0x31, 2));
        ASSERT_EQ(m_first.Open(0, true), KVAPI_OK);
        ASSERT_EQ(m_second.Open(0, true), KVAPI_OK);  // another open of the same node
    }

    // The order matters: m_card refers to a card created on m_host, so the host must come first.
    // Members are destroyed in reverse, so both opens go away before the host does.
    SimHost m_host;
    SimPcieCard& m_card = SimPcieCard::AddTo(m_host, 0);
    KvPcieProxyCORE m_first;
    KvPcieProxyCORE m_second;
};

} // namespace

TEST_F(KvProxyTest, ExclusiveAccessIsArbitratedByTheDriver)
{
    TestCdmacProxy mine(m_first.GetDriver(), "", 2, 0x31);
    TestCdmacProxy theirs(m_second.GetDriver(), "", 2, 0x31);

    // Library code 3 only checks, 1 acquires and 2 releases. A check succeeds on a free block and
    // takes nothing; once m_first holds the block, both a check and an acquire through m_second
    // report it in use.
    EXPECT_EQ(mine.ExclusiveAccess(3), KVAPI_OK) << "free";
    EXPECT_EQ(mine.ExclusiveAccess(1), KVAPI_OK);
    EXPECT_EQ(mine.ExclusiveAccess(1), KVAPI_OK) << "the holder may acquire again";
    EXPECT_EQ(theirs.ExclusiveAccess(1), KVAPI_E_IN_USE);
    EXPECT_EQ(theirs.ExclusiveAccess(3), KVAPI_E_IN_USE);
    // Code 4 succeeds even while the other open holds the block. The holder's own release still
    // works afterwards, and only then can m_second acquire.
    EXPECT_EQ(theirs.ExclusiveAccess(4), KVAPI_OK);
    EXPECT_EQ(mine.ExclusiveAccess(2), KVAPI_OK);
    EXPECT_EQ(theirs.ExclusiveAccess(1), KVAPI_OK);

    // Destroying a proxy releases nothing.
    auto* held = new TestCdmacProxy(m_second.GetDriver(), "", 2, 0x31);
    // m_second already holds the block from the acquire above, so this one succeeds as a repeat
    // through another proxy. Ownership belongs to the open node, not to the proxy object, which is
    // why the delete below changes nothing.
    EXPECT_EQ(held->ExclusiveAccess(1), KVAPI_OK);
    delete held;
    EXPECT_EQ(mine.ExclusiveAccess(1), KVAPI_E_IN_USE);
    // Closing the node does: the driver forgets what the closed file held.
    m_second.Close();
    EXPECT_EQ(mine.ExclusiveAccess(1), KVAPI_OK);

    // The body of this 0xCD request is preceded by two size words, 16 and 0. The library's check
    // code 3 is translated to 2 on the way, so the numbers seen by the driver differ from those of
    // the caller.
    const std::optional<SimRequest> acquire = FindRequest(m_host, 0xC010CD69);
    ASSERT_TRUE(acquire);
    EXPECT_EQ(acquire->m_in, std::vector<uint8_t>(Wire().U32(16).U32(0).Fb(0x31, 2, 2)))
        << "a check is driver code 2";
}

TEST_F(KvProxyTest, ExclusiveAccessRefusesBadCodesWithoutARequest)
{
    TestCdmacProxy proxy(m_first.GetDriver(), "", 2, 0x31);
    TestCdmacProxy detached(nullptr, "", 2, 0x31);
    m_host.ClearRequests();
    // The codes lie just outside 1 to 4, plus the largest value. A proxy without a driver reports
    // the missing driver even for these, so that test comes before the one on the code.
    for (uint32_t code : {0u, 5u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(proxy.ExclusiveAccess(code), KVAPI_E_NOT_SUPPORTED);
        EXPECT_EQ(detached.ExclusiveAccess(code), KVAPI_E_DEV_DRIVER);
    }
    EXPECT_EQ(detached.ExclusiveAccess(1), KVAPI_E_DEV_DRIVER);
    EXPECT_TRUE(m_host.Requests().empty());

    // The device-level block of a port, through the CORE.
    EXPECT_EQ(m_first.ExclusiveAccess(1, 0), KVAPI_OK);
    // Ownership is kept per port: m_first holds port 0, so m_second finds that one in use but port
    // 1 free.
    EXPECT_EQ(m_second.ExclusiveAccess(3, 0), KVAPI_E_IN_USE);
    EXPECT_EQ(m_second.ExclusiveAccess(3, 1), KVAPI_OK);
    EXPECT_EQ(m_second.ExclusiveAccess(5, 0), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_first.ExclusiveAccess(2, 0), KVAPI_OK);
    KvPcieProxyCORE closed;
    EXPECT_EQ(closed.ExclusiveAccess(1, 0), KVAPI_E_DEV_DRIVER);
}

// The driver interface's codes, written out: a slip in the library's table shows here.
TEST(KvProxyTypeTest, EveryTypeHasTheDriversCode)
{
    // Type numbers run from 1 to 82 with 31 left out, which makes 81 rows. The codes are literals
    // rather than computed values, so a wrong size in the library's table cannot hide behind the
    // same formula.
    const struct
    {
        int type;
        const char* name;
        uint32_t code;
    } rows[] = {
        {1, "CORE_DEBUG", 0xC018CD67u},
        {2, "CORE_EVENT", 0xC020CC68u},
        {3, "CORE_IOCONFIG", 0xC018CD6Bu},
        {4, "CORE_PROPS", 0xC070CD6Eu},
        {5, "CORE_TOD", 0xC018CD7Bu},
        {6, "CORE_VPD", 0xC030CD7Du},
        {7, "ACCUFIFO", 0xC014CD8Du},
        {8, "AD9789ITF", 0xC014CDB7u},
        {9, "ASIRX", 0xC014CD63u},
        {10, "ASITXG", 0xC014CD64u},
        {11, "ASITXSER", 0xC014CD65u},
        {12, "BURSTFIFO", 0xC018CD8Eu},
        {13, "CDMAC", 0xC020CD66u},
        {14, "CHSDIRX", 0xC058CDADu},
        {15, "CHSDIRXPHYONLY", 0xC058CDAEu},
        {16, "CLKCNT", 0xC010CDB8u},
        {17, "CONSTSINK", 0xC020CD8Bu},
        {18, "CONSTSOURCE", 0xC020CD8Cu},
        {19, "DISEQC", 0xC018CD9Fu},
        {20, "DATAC", 0xC014CDAFu},
        {21, "DATACDC", 0xC014CDA2u},
        {22, "DATAFIFO", 0xC018CDABu},
        {23, "DDRFIFO", 0xC018CDACu},
        {24, "DDRFRONT", 0xC018CD9Du},
        {25, "GENLOCKCTRL", 0xC028CD90u},
        {26, "GPIO", 0xC038CDBAu},
        {27, "GPSTIME", 0xC014CDA0u},
        {28, "I2CM", 0xC01CCD6Au},
        {29, "IOPARIN", 0xC014CDB0u},
        {30, "IOSERIN", 0xC014CD9Eu},
        {32, "IQAGC", 0xC034CDB1u},
        {33, "IQDEMOD", 0xC018CDB2u},
        {34, "IQDOWNSRC", 0xC018CDB3u},
        {35, "IQFIR", 0xC014CDA3u},
        {36, "IQFIR2XCLK", 0xC014CDB4u},
        {37, "IQINV", 0xC014CDB5u},
        {38, "IQJESD", 0xC014CDA8u},
        {39, "IQMISC", 0xC018CDA5u},
        {40, "IQNOISE", 0xC014CDA4u},
        {41, "IQPWR", 0xC014CDB6u},
        {42, "IQSYNC", 0xC01CCDA6u},
        {43, "IQUNPCK", 0xC014CDA1u},
        {44, "IQUP", 0xC01CCDA7u},
        {45, "KA", 0xC018CD6Cu},
        {46, "LEDB", 0xC020CD6Du},
        {47, "Nw", 0xC018CD97u},
        {48, "LMH1981", 0xC018CD8Fu},
        {49, "MBCREBOOT", 0xC028CDBCu},
        {50, "REBOOT", 0xC014CD6Fu},
        {51, "S12GTO3G", 0xC014CD94u},
        {52, "SDITXPHY", 0xC01CCD75u},
        {53, "SDIDMX12G", 0xC014CD91u},
        {54, "SDIMUX12G", 0xC014CD92u},
        {55, "SDIRX", 0xC030CD70u},
        {56, "SDIRXF", 0xC024CD71u},
        {57, "SDIRXP", 0xC02CCD72u},
        {58, "SDITXF", 0xC018CD73u},
        {59, "SDITXP", 0xC01CCD74u},
        {60, "SDIXCFG", 0xC018CD76u},
        {61, "SENSTEMP", 0xC068CD89u},
        {62, "SI2166ITF", 0xC018CD95u},
        {63, "SPIM", 0xC018CD77u},
        {64, "SPIMF", 0xC018CD78u},
        {65, "SPIPROM", 0xC018CD79u},
        {66, "ST425LR", 0xC014CD93u},
        {67, "SWITCH", 0xC018CD7Au},
        {68, "TEMPFANMGR", 0xC068CD8Au},
        {69, "TODCLKCTRL", 0xC020CD96u},
        {70, "TSRXFMT", 0xC014CD7Cu},
        {71, "IO_5807", 0xC018CDAAu},
        {72, "ATTNCTRL_5807", 0xC014CDA9u},
        {73, "AD5320_5923", 0xC024CD7Fu},
        {74, "ADS4246_5923", 0xC014CD7Eu},
        {75, "DATASTMUX_5923", 0xC014CD86u},
        {76, "IQFIR_5923", 0xC014CD84u},
        {77, "IQCGRAB_5923", 0xC014CD83u},
        {78, "IQPWR_5923", 0xC018CD85u},
        {79, "IQSRC5923_5923", 0xC018CD87u},
        {80, "LNBH25_5923", 0xC01CCD81u},
        {81, "S2STATS_5923", 0xC018CD82u},
        {82, "S2CRDEMOD_5923", 0xC014CD80u},
    };
    int count = 0;
    KvProxyTypeTable(&count);
    // The loop below visits only the rows listed here; comparing the counts also catches a type
    // added to the library's table but not to this list.
    EXPECT_EQ(count, int(std::size(rows)));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const KvProxyTypeInfo* info = KvProxyTypeFind(KvProxyType(row.type));
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->m_name, row.name);
        EXPECT_EQ(info->m_code, row.code);
    }
}

TEST(KvProxyTypeTest, TypesAndCodesAgree)
{
    int count = 0;
    const KvProxyTypeInfo* table = KvProxyTypeTable(&count);
    ASSERT_EQ(count, 81);
    for (int i = 0; i < count; ++i) {
        const KvProxyTypeInfo& row = table[i];
        SCOPED_TRACE(row.m_name);
        const uint32_t type = row.m_type == KvProxyType::CORE_EVENT ? 0xCC : 0xCD;
        // Rebuilds each code from its parts. 0xC014CD63 has the size 0x14 = 20 in its 14 size
        // bits, the type 0xCD and the number 0x63. The size is taken from the code itself, so this
        // line tests type, number and direction but says nothing about whether the size is right.
        EXPECT_EQ(row.m_code, KvIoctlCode(type, row.m_nr, (row.m_code >> 16) & 0x3FFF));
        EXPECT_EQ(row.m_code >> 30, 3u) << "read and write";
        // Comparing addresses shows that the lookup returns the table's own row, and that no
        // earlier row has the same type.
        EXPECT_EQ(KvProxyTypeFind(row.m_type), &row);
    }
    // 31 is the gap in the numbering and 83 lies just past the last type; both must give null
    // rather than a neighbouring row.
    EXPECT_EQ(KvProxyTypeFind(KvProxyType(31)), nullptr);
    EXPECT_EQ(KvProxyTypeFind(KvProxyType(83)), nullptr);

    // Each CORE block uses the code of its row.
    const struct
    {
        KvProxyType type;
        uint32_t code;
    } core[] = {
        {KvProxyCORE_DEBUG::Type, KvProxyCORE_DEBUG::IoctlCode},
        {KvProxyCORE_EVENT::Type, KvProxyCORE_EVENT::IoctlCode},
        {KvProxyCORE_IOCONFIG::Type, KvProxyCORE_IOCONFIG::IoctlCode},
        {KvProxyCORE_PROPS::Type, KvProxyCORE_PROPS::IoctlCode},
        {KvProxyCORE_TOD::Type, KvProxyCORE_TOD::IoctlCode},
        {KvProxyCORE_VPD::Type, KvProxyCORE_VPD::IoctlCode},
    };
    // The constants in the proxy classes and the table are separate definitions of one code; this
    // keeps them from drifting apart.
    for (const auto& c : core)
        EXPECT_EQ(KvProxyTypeFind(c.type)->m_code, c.code) << int(c.type);
    EXPECT_EQ(KvProxyTypeFind(KvProxyType::S2CRDEMOD_5923)->m_code, 0xC014CD80u);
}

namespace {

// A block whose commands write their fields where a test says, into a request of 20 bytes.
class FieldProxy : public KvProxyBase<KvProxyType::CDMAC>
{
public:
    using KvProxyBase::KvProxyBase;

    // Put returns nothing that is looked at here. A field that does not fit shows only in the
    // result of Send, which must then refuse the whole request, so a caller can write its fields
    // one after another and check once.
    KVAPI_RESULT SendWord(uint32_t offset)
    {
        KvFbRequest request = Request(7, 20);
        request.Put<uint32_t>(offset, 0xA5A5A5A5u);
        return Send(TestCdmacBlock::Code, request);
    }
    KVAPI_RESULT SendBytes(uint32_t offset, uint32_t count)
    {
        const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        KvFbRequest request = Request(7, 20);
        request.PutBytes(offset, bytes, count);
        return Send(TestCdmacBlock::Code, request);
    }
};

} // namespace

TEST(KvFbRequestTest, AFieldPastTheEndIsNeverSent)
{
    RecordingDriver driver;
    FieldProxy proxy(&driver, "", 0, 0x31);
    // The request has 20 bytes: a word at 16 ends exactly at 20 and fits, at 17 it would end at
    // 21. The large offsets guard against a sum that wraps in 32 bits: 0xFFFFFFFE + 4 gives 2 and
    // 0xFFFFFFFC + 8 gives 4, which would look in range. Zero bytes at offset 20 are allowed, as
    // nothing is written past the end.
    const struct
    {
        const char* name;
        std::function<KVAPI_RESULT()> send;
        KVAPI_RESULT want;
    } cases[] = {
        {"last word", [&] { return proxy.SendWord(16); }, KVAPI_OK},
        {"word across the end", [&] { return proxy.SendWord(17); }, KVAPI_E_INTERNAL},
        {"word at the end", [&] { return proxy.SendWord(20); }, KVAPI_E_INTERNAL},
        {"offset that wraps", [&] { return proxy.SendWord(0xFFFFFFFEu); }, KVAPI_E_INTERNAL},
        {"bytes to the end", [&] { return proxy.SendBytes(12, 8); }, KVAPI_OK},
        {"bytes across the end", [&] { return proxy.SendBytes(13, 8); }, KVAPI_E_INTERNAL},
        {"no bytes at the end", [&] { return proxy.SendBytes(20, 0); }, KVAPI_OK},
        {"bytes that wrap", [&] { return proxy.SendBytes(0xFFFFFFFCu, 8); }, KVAPI_E_INTERNAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that the expected count of one or zero belongs to this send
        // alone.
        driver.m_requests.clear();
        EXPECT_EQ(c.send(), c.want);
        EXPECT_EQ(driver.m_requests.size(), c.want == KVAPI_OK ? 1u : 0u);
    }
    // What fits lands where it was put.
    driver.m_requests.clear();
    ASSERT_EQ(proxy.SendWord(16), KVAPI_OK);
    ASSERT_EQ(driver.m_requests.size(), 1u);
    // Offsets count from the start of the recorded input: the word put at 16 is read back at 16.
    EXPECT_EQ(KvFbGet<uint32_t>(driver.m_requests[0].m_in.data(), 16), 0xA5A5A5A5u);
}
