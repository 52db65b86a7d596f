/*
 * Exercises the register and port commands of the debug proxy against a simulated card, checking
 * both the card's state and the bytes sent. Registers written at the start feed the later reads,
 * so the steps depend on their order.
 */
#include "support/CoreFixture.h"
#include "Proxy/Core/KvProxyCORE_DEBUG.h"

using namespace Kvapi;
using namespace KvSim;

using KvProxyCORE_DEBUGTest = CoreFixture;

TEST_F(KvProxyCORE_DEBUGTest, RegistersRoundTrip)
{
    KvProxyCORE_DEBUG& debug = *m_core.GetDebug();
    ASSERT_EQ(debug.WriteRegisters({{0x100, 0xA}, {0x104, 0xB}, {0x200, 0xC}}), KVAPI_OK);
    EXPECT_EQ(m_card.Register(0x104), 0xBu);

    std::vector<uint32_t> block;
    // The block read advances four bytes per value: 0x100 and 0x104 were written above, 0x108 was
    // not and reads 0.
    ASSERT_EQ(debug.ReadRegisterBlock(0x100, 3, &block), KVAPI_OK);
    EXPECT_EQ(block, (std::vector<uint32_t>{0xA, 0xB, 0}));
    EXPECT_EQ(LastRequest(KvProxyCORE_DEBUG::IoctlCode), std::vector<uint8_t>(Wire().Fb(0, -1, 0).I32(3).U32(0x100)));

    std::vector<KvRegisterValue> values;
    ASSERT_EQ(debug.ReadRegisters({0x200, 0x100}, &values), KVAPI_OK);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].m_address, 0x200u);
    EXPECT_EQ(values[0].m_value, 0xCu);
    EXPECT_EQ(values[1].m_value, 0xAu);

    // An empty list is not a shortcut: it still produces a request, with a count of zero.
    ASSERT_EQ(debug.WriteRegisters({}), KVAPI_OK);
    EXPECT_EQ(LastRequest(KvProxyCORE_DEBUG::IoctlCode), std::vector<uint8_t>(Wire().Fb(0, -1, 2).U32(0)));
    ASSERT_EQ(debug.PortCommand(3), KVAPI_OK);
    EXPECT_EQ(m_card.LastPortCommand(), 3);

    EXPECT_EQ(debug.ReadRegisterBlock(0, -1, &block), KVAPI_E_INVALID_ARG);
    KvProxyCORE_DEBUG detached(nullptr, "", -1, 0);
    EXPECT_EQ(detached.PortCommand(0), KVAPI_E_DEV_DRIVER);
    EXPECT_EQ(detached.ReadRegisters({1}, &values), KVAPI_E_DEV_DRIVER);
}
