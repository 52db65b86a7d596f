// The common part of the device descriptor: every field's bytes, and the port counts by
// capabilities and IO direction.
#include <gtest/gtest.h>

#include "HalDevice.h"
#include "support/DescriptorGolden.h"

using namespace Kvapi;

namespace {

TEST(DeviceDescriptorTest, EveryFieldLandsAtItsPublishedOffset)
{
    EXPECT_EQ(DescriptorGolden::Check(), "");
}

TEST_F(HalDeviceTest, PortsCountByCapabilitiesThenByIoDirection)
{
    DescriptorGolden::ArrangeBoard(Board());
    Init();
    // Port 1 has no direction capability, port 2 both: their IODIR values decide.
    const struct
    {
        int m_Port1Dir, m_Port2Dir;
        KVAPI_RESULT m_Result;
        int m_Inputs, m_Outputs;
    } cases[] = {
        {IOCONFIG_INPUT, IOCONFIG_DISABLED, KVAPI_OK, 2, 2},
        {IOCONFIG_INPUT, IOCONFIG_OUTPUT, KVAPI_OK, 2, 3},
        {IOCONFIG_OUTPUT, IOCONFIG_INPUT, KVAPI_OK, 2, 3},
        {IOCONFIG_MONITOR, IOCONFIG_INPUT, KVAPI_OK, 2, 2},
        {IOCONFIG_INPUT, -1, KVAPI_E_NOT_FOUND, 1, 1},  // the read fails: counts so far stay
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m_Port1Dir << " " << c.m_Port2Dir);
        SetIo(2, IOCONFIG_IODIR, c.m_Port1Dir);
        if (c.m_Port2Dir < 0)
            Board().m_IoConfig.erase({3, IOCONFIG_IODIR});
        else
            SetIo(3, IOCONFIG_IODIR, c.m_Port2Dir);
        DeviceDescriptor d{};
        EXPECT_EQ(m_Device->GetDescriptor(&d), c.m_Result);
        EXPECT_EQ(d.m_NumInputs, c.m_Inputs);
        EXPECT_EQ(d.m_NumOutputs, c.m_Outputs);
        EXPECT_EQ(d.m_NumPorts, 4);
    }
    // Only the main ports count.
    Board().SetProp("MAIN_PORT_COUNT", -1, 1);
    Init();
    DeviceDescriptor d{};
    EXPECT_EQ(m_Device->GetDescriptor(&d), KVAPI_OK);
    EXPECT_EQ(d.m_NumOutputs, 1);
    EXPECT_EQ(d.m_NumInputs, 0);
    EXPECT_EQ(d.m_NumPorts2, 1);
}

} // namespace
