// Values set through the SDI transmit proxies read back through them from blocks that
// keep them.
#include <gtest/gtest.h>

#include <array>

#include "support/StateFixture.h"
#include "Proxy/Sdi/KvProxyS12GTO3G.h"
#include "Proxy/Sdi/KvProxySDIMUX12G.h"
#include "Proxy/Sdi/KvProxySDITXF.h"
#include "Proxy/Sdi/KvProxySDITXP.h"
#include "Proxy/Sdi/KvProxySDITXPHY.h"

using namespace Kvapi;

namespace {

using SdiTxStateTest = StateFixture;

} // namespace

TEST_F(SdiTxStateTest, ModelsUseTheTypesIoctlCodes)
{
    ExpectModelCodes<KvProxySDITXF, KvProxySDITXP, KvProxySDITXPHY, KvProxySDIMUX12G,
                     KvProxyS12GTO3G>();
}

TEST_F(SdiTxStateTest, ThreeStateModes)
{
    ThreeStateMode<KvProxySDITXF>();
    ThreeStateMode<KvProxySDITXPHY>();
    ThreeStateMode<KvProxySDIMUX12G>();
    ThreeStateMode<KvProxyS12GTO3G>();
}

TEST_F(SdiTxStateTest, ProtocolStageFlagsAndMode)
{
    using P = KvProxySDITXP;
    P p = Make<P>();
    RoundTrip(p, &P::SetOperationalMode, &P::GetOperationalMode, {2, 0, 2});

    // Each flag travels as the low byte of its argument.
    const struct
    {
        int in[3];
        std::array<bool, 3> out;
    } cases[] = {
        {{1, 0, 1}, {true, false, true}},
        {{0, 1, 0}, {false, true, false}},
        {{0x100, 0x1FF, -1}, {false, true, true}},
        {{0x80, 0, 0x200}, {true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "flags " << c.in[0] << ' ' << c.in[1] << ' ' << c.in[2]);
        ASSERT_EQ(p.SetFlags(c.in[0], c.in[1], c.in[2]), KVAPI_OK);
        std::array<bool, 3> got{!c.out[0], !c.out[1], !c.out[2]};
        ASSERT_EQ(p.GetFlags(&got), KVAPI_OK);
        EXPECT_EQ(got, c.out);
    }
}

TEST_F(SdiTxStateTest, PhysicalLayerRateAndFlag)
{
    using P = KvProxySDITXPHY;
    P p = Make<P>();
    // Every rate code, both ends included; the flag is the low byte of its argument.
    const struct
    {
        int rate;
        int flag;
        bool out;
    } cases[] = {
        {4, 1, true}, {0, 0x100, false}, {3, 0x80, true}, {1, 0, false}, {2, -1, true}, {4, 0x200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "rate " << c.rate << " flag " << c.flag);
        ASSERT_EQ(p.SetConfig(c.rate, c.flag), KVAPI_OK);
        int rate = -1;
        bool flag = !c.out;
        ASSERT_EQ(p.GetConfig(&rate, &flag), KVAPI_OK);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(flag, c.out);
    }

    // A refused rate code leaves the kept one.
    EXPECT_EQ(p.SetConfig(5, 1), KVAPI_E_INVALID_ARG);
    int rate = -1;
    bool flag = true;
    ASSERT_EQ(p.GetConfig(&rate, &flag), KVAPI_OK);
    EXPECT_EQ(rate, 4);
    EXPECT_FALSE(flag);
}
