// Whether a port can host an ASI/SDI channel: both application functions present and
// free; the probe itself never keeps a block.
#include <gtest/gtest.h>

#include "AsiCardFixture.h"
#include "Device/Core/DevicePortLimits.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "sim/SimCdmac.h"
#include "sim/SimFifoBlocks.h"

using namespace Kvapi;

namespace {

class AsiPortProbeTest : public AsiTest::SlavePortsTest
{
protected:
    void SetUp() override
    {
        // Port 1 transmits, port 2 receives, port 3 has its channel function but no DMA.
        m_card.SetIoConfig(0, "IODIR", {"OUTPUT", "OUTPUT", -1});
        m_card.AddModelBlock(KvProxyType::ASITXG, 0, 0x501);
        m_card.AddAfInstance("AF_ASISDITX", 0, "", {{"BC_ASITXG_1", "", 2, 0x501}});
        m_txDma = m_card.AddDmaChannel(0);
        m_card.SetIoConfig(1, "IODIR", {"INPUT", "INPUT", -1});
        m_card.AddModelBlock(KvProxyType::ASIRX, 1, 0x511);
        m_card.AddAfInstance("AF_ASISDIRX", 1, "", {{"DF_ASIRX_1", "", 8, 0x511}});
        m_card.AddDmaChannel(1);
        m_card.AddModelBlock(KvProxyType::ASITXG, 2, 0x521);
        m_card.AddAfInstance("AF_ASISDITX", 2, "", {{"BC_ASITXG_1", "", 2, 0x521}});
        CreateDevice();
    }
    KvSim::SimDmaChannel m_txDma{};
};

} // namespace

TEST_F(AsiPortProbeTest, AcceptsFreePortsAndAcquiresNothing)
{
    EXPECT_EQ(AsiSdiOutpIsSupportedOnPort(m_device, 0), KVAPI_OK);
    EXPECT_EQ(AsiSdiInpIsSupportedOnPort(m_device, 1), KVAPI_OK);
    for (uint32_t id : {0x501u, 0x511u, 0x101u, 0x102u, 0x111u, 0x112u})
        EXPECT_EQ(m_card.Holder(id, int32_t((id >> 4) & 1)), nullptr) << std::hex << id;

    // Wrong direction of function, no DMA path, no port.
    EXPECT_NE(AsiSdiInpIsSupportedOnPort(m_device, 0), KVAPI_OK);
    EXPECT_NE(AsiSdiOutpIsSupportedOnPort(m_device, 2), KVAPI_OK);
    EXPECT_NE(AsiSdiOutpIsSupportedOnPort(m_device, 4), KVAPI_OK);
}

TEST_F(AsiPortProbeTest, APortHeldByAnotherUserIsInUse)
{
    // Another process holds the port's DMA path.
    KvPcieProxyCORE other;
    ASSERT_EQ(other.Open(0, true), KVAPI_OK);
    KvAf dma;
    ASSERT_EQ(dma.InitUnnamed(7, &other, 0), KVAPI_OK);
    ASSERT_EQ(dma.ExclusiveAccess(1), KVAPI_OK);
    EXPECT_EQ(AsiSdiOutpIsSupportedOnPort(m_device, 0), KVAPI_E_IN_USE);
    ASSERT_EQ(dma.ExclusiveAccess(2), KVAPI_OK);
    EXPECT_EQ(AsiSdiOutpIsSupportedOnPort(m_device, 0), KVAPI_OK);
}
