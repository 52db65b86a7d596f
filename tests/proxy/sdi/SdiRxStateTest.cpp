// Values set through the SDI receive proxies read back through them from blocks that
// keep them.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <memory>
#include <vector>

#include "support/StateFixture.h"
#include "Proxy/Sdi/KvProxyCHSDIRX.h"
#include "Proxy/Sdi/KvProxySDIDMX12G.h"
#include "Proxy/Sdi/KvProxySDIRXF.h"
#include "Proxy/Sdi/KvProxySDIRXP.h"
#include "Proxy/Sdi/KvProxyST425LR.h"
#include "sim/SimSdiRx.h"

using namespace Kvapi;

namespace {

using SdiRxStateTest = StateFixture;

} // namespace

// The channel receiver is not in this list, because ChannelReceiverMode builds its block by hand.
TEST_F(SdiRxStateTest, ModelsAnswerTheProxiesCode)
{
    ExpectModelCodes<KvProxySDIRXF, KvProxySDIRXP, KvProxySDIDMX12G, KvProxyST425LR>();
}

TEST_F(SdiRxStateTest, ReceiveFramer)
{
    using P = KvProxySDIRXF;
    P p = Make<P>();
    RoundTrip(p, &P::SetOperationalMode, &P::GetOperationalMode, {1, 2, 0});

    // The words take in both ends of the 32-bit range. The flag rows show which bits count: 0xFF
    // has a nonzero low byte and reads back true, while 0x100 has low byte 0 and reads back false.
    const struct
    {
        std::array<int32_t, 3> m_words;
        int m_rate;
        int m_flag;  // sent as its low byte
        bool m_want;
    } cases[] = {
        {{INT32_MIN, 0, INT32_MAX}, 4, 1, true},
        {{1, 2, 3}, 0, 0, false},
        {{-1, -2, -3}, 2, 0xFF, true},
        {{7, 8, 9}, 3, 0x100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "rate " << c.m_rate << " flag " << c.m_flag);
        ASSERT_EQ(p.SetConfig(c.m_words, c.m_rate, c.m_flag), KVAPI_OK);
        std::array<int32_t, 3> words{};
        // The outputs start at values the row does not expect, -1 for the rate and the opposite of
        // m_want for the flag, so a GetConfig that leaves one untouched fails the row.
        int rate = -1;
        bool flag = !c.m_want;
        ASSERT_EQ(p.GetConfig(&words, &rate, &flag), KVAPI_OK);
        EXPECT_EQ(words, c.m_words);
        EXPECT_EQ(rate, c.m_rate);
        EXPECT_EQ(flag, c.m_want);
    }
}

TEST_F(SdiRxStateTest, ProtocolStageAndDemultiplexer)
{
    using Rxp = KvProxySDIRXP;
    Rxp rxp = Make<Rxp>();
    RoundTrip(rxp, &Rxp::SetOperationalMode, &Rxp::GetOperationalMode, {1, 2, 0});

    using Dmx = KvProxySDIDMX12G;
    Dmx dmx = Make<Dmx>();
    RoundTrip(dmx, &Dmx::SetOperationalMode, &Dmx::GetOperationalMode, {2, 1, 0});
    RoundTrip(dmx, &Dmx::SetMode, &Dmx::GetMode, {4, 1, 0, 3});
}

TEST_F(SdiRxStateTest, QuadLinkMapping)
{
    using P = KvProxyST425LR;
    P p = Make<P>();
    const struct
    {
        std::vector<int> m_set;
        // What GetMapping must return. For 0x102, 0x203 and -1 only the low byte survives, giving
        // 2, 3 and 255.
        std::vector<int> m_want;
    } cases[] = {
        {{3, 2, 1, 0}, {3, 2, 1, 0}},
        {{255, 0, 128, 1}, {255, 0, 128, 1}},
        {{0x102, 0x203, -1, 0}, {2, 3, 255, 0}},  // each entry goes as its low byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "first " << c.m_set[0]);
        ASSERT_EQ(p.SetMapping(c.m_set), KVAPI_OK);
        // Starts empty, and comparing vectors also compares their length, so a mapping with a
        // missing or extra entry fails.
        std::vector<int> got;
        ASSERT_EQ(p.GetMapping(&got), KVAPI_OK);
        EXPECT_EQ(got, c.m_want);
    }
}

// The channel receiver's own model keeps its mode; it runs only once it has a ring.
TEST_F(SdiRxStateTest, ChannelReceiverMode)
{
    using P = KvProxyCHSDIRX;
    // The block and the proxy below must be given the same id and port, or the proxy would not
    // address this block.
    const uint32_t id = 0x2000 + uint32_t(P::Type);
    m_card.AddBlock(std::make_unique<KvSim::SimSdiRx>(m_card, KvSim::SimSdiRx::Kind::ChSdiRx, id, kPort, 8192));
    P p(m_core.GetDriver(), "", kPort, id);
    // Mode 2 is left out here because the block has not been configured yet.
    RoundTrip<P, int>(p, &P::SetOperationalMode, &P::GetOperationalMode, {1, 0});

    KvChSdiRxConfig config;
    config.m_ports = {1};
    config.m_words = {8192, 10000, 200, 4, 1440, 3840, 1125};
    config.m_rateCode = 2;
    ASSERT_EQ(p.SetConfig(config), KVAPI_OK);
    // With the configuration accepted, mode 2 can be set. It is entered twice, with 1 in between,
    // so leaving it must not cost the block what SetConfig gave it.
    RoundTrip<P, int>(p, &P::SetOperationalMode, &P::GetOperationalMode, {2, 1, 2, 0});
}
