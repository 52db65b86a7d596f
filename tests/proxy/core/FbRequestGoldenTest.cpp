/*
 * Compares the bytes the driver receives with requests written out by hand, for block commands,
 * properties, the driver version and device information. SetUp puts a block and two properties on
 * a simulated card, opens the core and clears the request log; a proxy call then goes through the
 * core's driver to the card, and the tests examine the host's log. Each logged input begins with
 * two 32-bit sizes, for the request and the reply room, followed by the request itself.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Proxy/Core/KvPcieDeviceInfo.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "TestBlocks.h"
#include "support/Wire.h"
#include "sim/SimPcieCard.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

// The property request after the size header: qualifiers, port and name, then the three
// constant words.
Wire PropertyRequest(int32_t command, const char* name, int32_t port)
{
    Wire w;
    w.Fb(0, -1, command).I32(-1).U16(0xFFFF).U16(0xFFFF).I32(0).I32(0).I32(-1).I32(port);
    // The name field takes 50 bytes, and two zero bytes bring the next word back to a multiple of
    // four. The whole request is 104 bytes; a table request appends its capacity and has 108.
    w.Text(name, 50).Zeros(2).I32(6).I32(8).I32(0);
    return w;
}

class FbRequestGoldenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_card.AddBlock(std::make_unique<TestCdmacBlock>(0x2A, 1));
        m_card.SetProperty("TYPE_NUMBER", -1, 5086);
        m_card.SetTableProperty("SUB_PORT_MAP", 0, {{1, 2, 3, 4}, {5, 6, 7, 8}});
        ASSERT_EQ(m_core.Open(0, true), KVAPI_OK);
        m_host.ClearRequests();
    }

    SimHost m_host;
    // Declaration order matters: the card is added to a host that already exists, and the core,
    // declared last, is destroyed before the host.
    SimPcieCard& m_card = SimPcieCard::AddTo(m_host, 0);
    KvPcieProxyCORE m_core;
};

} // namespace

TEST_F(FbRequestGoldenTest, DriverReceivesExactBytes)
{
    const struct
    {
        const char* name;
        std::function<KVAPI_RESULT()> call;
        uint32_t code;
        std::vector<uint8_t> in;     // size header and request
        std::vector<uint8_t> reply;  // the reply room as the driver left it
    } cases[] = {
        {"CDMAC operational mode, block 0x2A on port index 1",
         [this] {
             TestCdmacProxy cdmac(m_core.GetDriver(), "", 1, 0x2A);
             return cdmac.SetOperationalMode(2);
         },
         0xC020CD66, Wire().U32(20).U32(0).Fb(0x2A, 1, 10).I32(2), {}},
        {"integer property",
         [this] {
             int64_t value = 0;
             const KVAPI_RESULT r = m_core.GetProps()->GetProperty("TYPE_NUMBER", -1, &value);
             EXPECT_EQ(value, 5086);
             return r;
         },
         0xC070CD6E, Wire().U32(104).U32(16).Append(PropertyRequest(0, "TYPE_NUMBER", -1)),
         Wire().Zeros(8).I64(5086)},
        {"table property, capacity 8",
         [this] {
             std::vector<KvTableEntry> entries;
             int count = 0;
             // Room for 8 entries of 16 bytes after an 8-byte head makes the 136-byte reply. The
             // driver fills two entries, and the remaining 96 bytes stay zero.
             const KVAPI_RESULT r = m_core.GetProps()->GetTableProperty("SUB_PORT_MAP", 0, {}, 8,
                                                                          &entries, &count);
             EXPECT_EQ(count, 2);
             EXPECT_EQ(entries.size(), 2u);
             EXPECT_EQ(entries.at(1).m_word[2], 7);
             return r;
         },
         0xC070CD6E, Wire().U32(108).U32(136).Append(PropertyRequest(2, "SUB_PORT_MAP", 0).I32(8)),
         Wire().U32(2).Zeros(4).I32(1).I32(2).I32(3).I32(4).I32(5).I32(6).I32(7).I32(8).Zeros(96)},
        {"driver version",
         [this] {
             DriverVersion v;
             const KVAPI_RESULT r = m_core.GetDriverVersion(&v);
             // Folding the four fields into one number, here 3034369, lets a single comparison
             // cover the whole version.
             EXPECT_EQ(v.m_major * 1000000 + v.m_minor * 10000 + v.m_bugfix * 1000 + v.m_build,
                       3 * 1000000 + 3 * 10000 + 4 * 1000 + 369);
             return r;
         },
         0xC010CD60, Wire().U32(16).U32(16).Fb(0, -1, -1), Wire().I32(3).I32(3).I32(4).I32(369)},
        {"device information, newer form",
         [this] {
             KvPcieDeviceInfo info;
             const KVAPI_RESULT r = m_core.GetDeviceInfo(&info);
             EXPECT_EQ(info.m_Serial, 5086200015u);
             return r;
         },
         0xC060CDB9, Wire().U32(16).U32(104).Fb(0, -1, -1), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_host.ClearRequests();
        EXPECT_EQ(c.call(), KVAPI_OK);
        const std::vector<SimRequest> requests = m_host.Requests();
        // One call must cause exactly one request, so the device information case also shows that
        // no second form was tried.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].m_code, c.code);
        EXPECT_EQ(requests[0].m_in, c.in);
        // An empty reply in the table means the reply bytes are not compared, not that none are
        // expected.
        if (!c.reply.empty()) {
            EXPECT_EQ(requests[0].m_reply, c.reply);
        }
    }
    auto* block = static_cast<TestCdmacBlock*>(m_card.FindBlock(0x2A));
    EXPECT_EQ(block->m_mode, 2);
}

TEST_F(FbRequestGoldenTest, RepliesLongerOrShorterThanTheRequestArriveWhole)
{
    // 16-byte request, 32-byte reply: built in the reply room.
    TestCdmacProxy cdmac(m_core.GetDriver(), "", 1, 0x2A);
    uint64_t counters[4] = {};
    ASSERT_EQ(cdmac.GetCounters(counters), KVAPI_OK);
    EXPECT_EQ(counters[0], 1000u);
    EXPECT_EQ(counters[3], 1003u);
    const std::optional<SimRequest> r = FindRequest(m_host, TestCdmacBlock::Code);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->m_in, std::vector<uint8_t>(Wire().U32(16).U32(32).Fb(0x2A, 1, 4)));

    // A request addressed to the block on another port, or of another type, is refused.
    TestCdmacProxy wrongPort(m_core.GetDriver(), "", 0, 0x2A);
    // Block 0x2A exists but sits on port 1, which makes this a bad argument; id 0x2B below matches
    // no block and is reported as not found.
    EXPECT_EQ(wrongPort.SetOperationalMode(1), KVAPI_E_INVALID_ARG);
    TestCdmacProxy missing(m_core.GetDriver(), "", 1, 0x2B);
    EXPECT_EQ(missing.SetOperationalMode(1), KVAPI_E_NOT_FOUND);
}
