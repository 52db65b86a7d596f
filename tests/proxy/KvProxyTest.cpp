/*
 * Checks how exclusive access to a function block is arbitrated between two opens of one simulated
 * node, and that the table of proxy types agrees with the request codes the CORE blocks use. The
 * fixture gives both opens the same block, so a call through one driver can collide with a hold
 * taken through the other. What reached the driver is read back from the host's request log. The
 * table test needs no card.
 */
#include <gtest/gtest.h>

#include "Proxy/KvPcieProxyCORE.h"
#include "Proxy/KvProxyCORE_DEBUG.h"
#include "Proxy/KvProxyCORE_EVENT.h"
#include "Proxy/KvProxyCORE_IOCONFIG.h"
#include "Proxy/KvProxyCORE_PROPS.h"
#include "Proxy/KvProxyCORE_TOD.h"
#include "Proxy/KvProxyCORE_VPD.h"
#include "TestBlocks.h"
#include "Wire.h"
#include "sim/SimPcieCard.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

class KvProxyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_card.AddBlock(std::make_unique<TestCdmacBlock>(0x31, 2));
        ASSERT_EQ(m_first.Open(0, true), KVAPI_OK);
        ASSERT_EQ(m_second.Open(0, true), KVAPI_OK);  // another open of the same node
    }

    SimHost m_host;
    // Bound to m_host, so it must stay declared after it. The two opens come last and are
    // therefore destroyed before the host.
    SimPcieCard& m_card = SimPcieCard::AddTo(m_host, 0);
    KvPcieProxyCORE m_first;
    KvPcieProxyCORE m_second;
};

} // namespace

TEST_F(KvProxyTest, ExclusiveAccessIsArbitratedByTheDriver)
{
    TestCdmacProxy mine(m_first.GetDriver(), "", 2, 0x31);
    TestCdmacProxy theirs(m_second.GetDriver(), "", 2, 0x31);

    // As the results show, 1 acquires, 2 releases and 3 checks. One release undoes both of mine's
    // acquires, since theirs gets the block right after; 4 succeeds even while another open holds
    // it.
    EXPECT_EQ(mine.ExclusiveAccess(3), KVAPI_OK) << "free";
    EXPECT_EQ(mine.ExclusiveAccess(1), KVAPI_OK);
    EXPECT_EQ(mine.ExclusiveAccess(1), KVAPI_OK) << "the holder may acquire again";
    EXPECT_EQ(theirs.ExclusiveAccess(1), KVAPI_E_IN_USE);
    EXPECT_EQ(theirs.ExclusiveAccess(3), KVAPI_E_IN_USE);
    EXPECT_EQ(theirs.ExclusiveAccess(4), KVAPI_OK);
    EXPECT_EQ(mine.ExclusiveAccess(2), KVAPI_OK);
    EXPECT_EQ(theirs.ExclusiveAccess(1), KVAPI_OK);

    // Destroying a proxy releases nothing.
    auto* held = new TestCdmacProxy(m_second.GetDriver(), "", 2, 0x31);
    // theirs already holds the block through m_second. A hold belongs to the open, so another
    // proxy on the same driver can acquire it too.
    EXPECT_EQ(held->ExclusiveAccess(1), KVAPI_OK);
    delete held;
    EXPECT_EQ(mine.ExclusiveAccess(1), KVAPI_E_IN_USE);
    // Closing the node does: the driver forgets what the closed file held.
    m_second.Close();
    EXPECT_EQ(mine.ExclusiveAccess(1), KVAPI_OK);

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
    // The values just outside 1 to 4, and the largest. The detached proxy reports its missing
    // driver even for these, so that check comes before the one on the code.
    for (uint32_t code : {0u, 5u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(proxy.ExclusiveAccess(code), KVAPI_E_NOT_SUPPORTED);
        EXPECT_EQ(detached.ExclusiveAccess(code), KVAPI_E_DEV_DRIVER);
    }
    EXPECT_EQ(detached.ExclusiveAccess(1), KVAPI_E_DEV_DRIVER);
    EXPECT_TRUE(m_host.Requests().empty());

    // The device-level block of a port, through the CORE.
    EXPECT_EQ(m_first.ExclusiveAccess(1, 0), KVAPI_OK);
    EXPECT_EQ(m_second.ExclusiveAccess(3, 0), KVAPI_E_IN_USE);
    EXPECT_EQ(m_second.ExclusiveAccess(3, 1), KVAPI_OK);
    EXPECT_EQ(m_second.ExclusiveAccess(5, 0), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_first.ExclusiveAccess(2, 0), KVAPI_OK);
    KvPcieProxyCORE closed;
    EXPECT_EQ(closed.ExclusiveAccess(1, 0), KVAPI_E_DEV_DRIVER);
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
        // The size in bits 16 to 29 is taken from the row itself, so this proves the type and
        // number, not the size. 0xC014CD80 splits into size 0x14, type 0xCD and number 0x80, with
        // 3 in the top two bits.
        EXPECT_EQ(row.m_code, KvIoctlCode(type, row.m_nr, (row.m_code >> 16) & 0x3FFF));
        EXPECT_EQ(row.m_code >> 30, 3u) << "read and write";
        // Compares addresses, so two rows with the same type would fail here.
        EXPECT_EQ(KvProxyTypeFind(row.m_type), &row);
    }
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
    for (const auto& c : core)
        EXPECT_EQ(KvProxyTypeFind(c.type)->m_code, c.code) << int(c.type);
    EXPECT_EQ(KvProxyTypeFind(KvProxyType::S2CRDEMOD_5923)->m_code, 0xC014CD80u);
}
