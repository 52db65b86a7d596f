// The I2C and SPI master controllers over a simulated PCIe card: an SFP module's memory on
// the I2C bus and an echoing SPI device.
#include <gtest/gtest.h>

#include <numeric>

#include "KvDevice.h"
#include "KvI2cController.h"
#include "KvSpiController.h"
#include "PublicChannelFixture.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"
#include "sim/SimSerialMasters.h"

using namespace Kvapi;

namespace {

constexpr uint64_t kSerialCtlSerial = 5086200015ull;
constexpr uint32_t kI2cFb = 0x520;
constexpr uint32_t kSpiFb = 0x530;

class SerialControllerTest : public ::testing::Test
{
protected:
    SerialControllerTest()
    {
        m_I2c = &KvSim::SimAddI2cMaster(m_Card, 0, "SFP_SERIAL_ID", kI2cFb);
        m_Spi = &KvSim::SimAddSpiEcho(m_Card, -1, kSpiFb);
        // An I2C instance whose only block is of another kind.
        m_Card.AddBlock(std::make_unique<KvSim::SimSpiEcho>(kSpiFb + 1, 1));
        m_Card.AddAfInstance("AF_I2CM", 1, "NO_MASTER", {{"BC_SPIM_X", "", 22, kSpiFb + 1}});
        EXPECT_EQ(m_Device.AttachToSerial(int64_t(kSerialCtlSerial)), KVAPI_OK);
    }
    std::vector<uint8_t> Eeprom(int from, int count) const
    {
        return {m_I2c->Eeprom().begin() + from, m_I2c->Eeprom().begin() + from + count};
    }

    KvSim::SimHost m_Host;
    KvSim::SimPcieCard& m_Card = KvSim::SimPcieCard::AddTo(m_Host, 0);
    KvSim::SimI2cMaster* m_I2c = nullptr;
    KvSim::SimSpiEcho* m_Spi = nullptr;
    KvDevice m_Device;
};

TEST_F(SerialControllerTest, I2cTransfersReachTheModuleWithSevenBitAddresses)
{
    KvI2cController i2c;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(i2c.Read(0x50, 4, bytes), KVAPI_E_NOT_ATTACHED);
    ASSERT_EQ(i2c.Attach(&m_Device, 1, "SFP_SERIAL_ID"), KVAPI_OK);
    EXPECT_NE(m_Card.Holder(kI2cFb, 0), nullptr);
    EXPECT_EQ(i2c.Attach(&m_Device, 1, "SFP_SERIAL_ID"), KVAPI_E_ATTACHED);

    ASSERT_EQ(i2c.WriteRead(0xD0, {10}, 16, bytes), KVAPI_OK);
    EXPECT_EQ(bytes, Eeprom(10, 16));
    // The pointer moved on; a plain read continues there, on the second page too.
    ASSERT_EQ(i2c.Read(0x50, 4, bytes), KVAPI_OK);
    EXPECT_EQ(bytes, Eeprom(26, 4));
    ASSERT_EQ(i2c.Write(0x51, {200}), KVAPI_OK);
    ASSERT_EQ(i2c.Read(0x51, 8, bytes), KVAPI_OK);
    EXPECT_EQ(bytes, Eeprom(456, 8));
    EXPECT_EQ(m_I2c->Addresses(), (std::vector<int32_t>{0x50, 0x50, 0x51, 0x51}));

    // A device that stops early leaves what it delivered.
    m_I2c->SetMaxRead(10);
    ASSERT_EQ(i2c.WriteRead(0x50, {0}, 16, bytes), KVAPI_OK);
    EXPECT_EQ(bytes, Eeprom(0, 10));
    // No device at the address: the driver's failure, nothing delivered.
    EXPECT_EQ(i2c.Read(0x22, 4, bytes), KVAPI_E_NOT_FOUND);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(i2c.Read(0x50, -1, bytes), KVAPI_E_INVALID_ARG);

    // The controller holds the device: it keeps working after the public device detached.
    ASSERT_EQ(m_Device.Detach(), KVAPI_OK);
    ASSERT_EQ(i2c.WriteRead(0x50, {1}, 2, bytes), KVAPI_OK);
    EXPECT_EQ(bytes, Eeprom(1, 2));
    EXPECT_EQ(i2c.Detach(), KVAPI_OK);
    EXPECT_EQ(m_Card.Holder(kI2cFb, 0), nullptr);
    EXPECT_EQ(i2c.Write(0x50, {1}), KVAPI_E_NOT_ATTACHED);
}

TEST_F(SerialControllerTest, SpiTransfersEchoWhatWasWritten)
{
    KvSpiController spi;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(spi.Detach(), KVAPI_OK);  // never attached
    ASSERT_EQ(spi.Attach(&m_Device, -1, ""), KVAPI_OK);
    EXPECT_NE(m_Card.Holder(kSpiFb, -1), nullptr);
    ASSERT_EQ(spi.Write({1, 2, 3}), KVAPI_OK);
    ASSERT_EQ(spi.WriteRead({4, 5}, 5, bytes), KVAPI_OK);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    ASSERT_EQ(spi.Read(4, bytes), KVAPI_OK);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(m_Spi->Written(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    spi.Detach();
    EXPECT_EQ(m_Card.Holder(kSpiFb, -1), nullptr);
}

TEST_F(SerialControllerTest, AttachRefusalsKeepNothing)
{
    KvI2cController i2c;
    // The instance exists but holds no I2C master: its block is given back at once.
    EXPECT_EQ(i2c.Attach(&m_Device, 2, "NO_MASTER"), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(m_Card.Holder(kSpiFb + 1, 1), nullptr);
    EXPECT_NE(i2c.Attach(&m_Device, 1, "NO_SUCH_ROLE"), KVAPI_OK);
    // A failed attach leaves the controller free for the next.
    EXPECT_EQ(i2c.Attach(&m_Device, 1, "SFP_SERIAL_ID"), KVAPI_OK);
    i2c.Detach();

    KvDevice detached;
    EXPECT_EQ(i2c.Attach(&detached, 1, "SFP_SERIAL_ID"), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(i2c.Attach(nullptr, 1, "SFP_SERIAL_ID"), KVAPI_E_NOT_ATTACHED);
    // A classic device without a function-block core.
    TestDevice* classic = new TestDevice(new TestKvaHal(std::make_shared<TestBoard>(), -1));
    HoldingKvDevice holder;
    holder.Hold(classic);
    classic->Release();
    KvSpiController spi;
    EXPECT_EQ(spi.Attach(&holder, 1, ""), KVAPI_E_NOT_SUPPORTED);
}

} // namespace
