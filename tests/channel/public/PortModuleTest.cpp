// A port's SFP module memory through the network block and through the I2C master, the
// firmware release list and the serial-number shortcuts, on a simulated PCIe card.
#include <gtest/gtest.h>

#include "KvDevice.h"
#include "KvDeviceInt.h"
#include "KvapiFunctions.h"
#include "sim/SimHost.h"
#include "sim/SimNwBlock.h"
#include "sim/SimPcieCard.h"
#include "sim/SimPcieFirmware.h"
#include "sim/SimSerialMasters.h"

using namespace Kvapi;

namespace {

// The simulated card answers to this serial number without being given it, both with Config() and
// with the default configuration.
constexpr uint64_t kPortModuleSerial = 5086200015ull;

class PortModuleTest : public ::testing::Test
{
protected:
    // The card is fully equipped before the device attaches to it. Property indexes count from 0
    // while ports count from 1, so index 0 describes port 1. The attach uses EXPECT_EQ because the
    // ASSERT macros return from the function and cannot be used in a constructor.
    PortModuleTest()
    {
        // Port 1: an SFP cage behind the network block; port 2: behind the I2C master;
        // port 3: no cage.
        m_Card.SetProperty("CAP_SFP10G", 0, 1);
        m_Card.SetProperty("CAP_SFP25G", 1, 1);
        m_Card.AddBlock(std::make_unique<KvSim::SimNwBlock>(0x300, 0));
        m_Card.AddAfInstance("AF_NW", 0, "", {{"DF_NW_1", "", 46, 0x300}});
        m_I2c = &KvSim::SimAddI2cMaster(m_Card, 1, "SFP_SERIAL_ID", 0x520);
        EXPECT_EQ(m_Device.AttachToSerial(int64_t(kPortModuleSerial)), KVAPI_OK);
    }
    static KvSim::SimPcieCardConfig Config()
    {
        KvSim::SimPcieCardConfig c;
        // Three ports, so that port 3 exists without a cage and port 4 is the first number out of
        // range.
        c.m_portCount = 3;
        return c;
    }

    // The order of the members matters: the card is created inside the host, and the device comes
    // last so that it is destroyed first, while the card it is attached to still exists.
    KvSim::SimHost m_Host;
    KvSim::SimPcieCard& m_Card = KvSim::SimPcieCard::AddTo(m_Host, 0, Config());
    KvSim::SimI2cMaster* m_I2c = nullptr;
    const std::vector<uint8_t> m_Memory = KvSim::SimModuleMemory();
    KvDevice m_Device;
};

TEST_F(PortModuleTest, ModuleMemoryOnBothRoutesEqualsTheModule)
{
    // The 512 bytes are split over two I2C addresses: offsets 0 to 255 at 0x50 and 256 to 511 at
    // 0x51. Ten bytes from 250 therefore take six from 0x50 and four from 0x51, while 256 onwards
    // must not touch 0x50. Port 1 goes through the network block, so its address lists are empty.
    const struct { int port, offset, length; std::vector<int32_t> addresses; } cases[] = {
        {1, 0, 512, {}},
        {1, 250, 10, {}},
        {1, 300, 212, {}},
        {2, 250, 10, {0x50, 0x51}},
        {2, 256, 256, {0x51}},
        {2, 0, 256, {0x50}},
        {2, 255, 2, {0x50, 0x51}},
        {2, 0, 512, {0x50, 0x51}},
    };
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + " " + std::to_string(c.offset));
        std::vector<uint8_t> data(size_t(c.length));
        ASSERT_EQ(m_Device.ReadPortI2cEeprom(c.port, c.offset, c.length, data.data()), KVAPI_OK);
        EXPECT_EQ(data, std::vector<uint8_t>(m_Memory.begin() + c.offset,
                                             m_Memory.begin() + c.offset + c.length));
        // The master's address log grows over all rows, so only the part added since the previous
        // row is compared.
        const std::vector<int32_t> addresses(m_I2c->Addresses().begin() + long(seen),
                                             m_I2c->Addresses().end());
        EXPECT_EQ(addresses, c.addresses);
        seen = m_I2c->Addresses().size();
        // The master is given back after every read.
        EXPECT_EQ(m_Card.Holder(0x520, 1), nullptr);
    }
}

TEST_F(PortModuleTest, ModuleMemoryRefusals)
{
    uint8_t data[512];
    // An offset outside 0 to 511 is an invalid argument, whereas a good offset with a bad length
    // is an invalid size: 300 + 213 = 513 is one byte too many, and a length of 0 is refused too.
    const struct { int port, offset, length; uint8_t* data; KVAPI_RESULT want; } cases[] = {
        {0, 0, 1, data, KVAPI_E_NO_SUCH_PORT},
        {4, 0, 1, data, KVAPI_E_NO_SUCH_PORT},
        {1, 0, 1, nullptr, KVAPI_E_INVALID_BUF},
        {1, 512, 1, data, KVAPI_E_INVALID_ARG},
        {1, -1, 1, data, KVAPI_E_INVALID_ARG},
        {1, 300, 213, data, KVAPI_E_INVALID_SIZE},
        {1, 0, 0, data, KVAPI_E_INVALID_SIZE},
        {3, 0, 1, data, KVAPI_E_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + " " + std::to_string(c.offset));
        EXPECT_EQ(m_Device.ReadPortI2cEeprom(c.port, c.offset, c.length, c.data), c.want);
    }
    EXPECT_TRUE(m_I2c->Addresses().empty());
    // A device that stops early on the I2C route, or a module shorter than asked on the
    // block's route, is a failed read.
    m_I2c->SetMaxRead(8);
    // The master stops after 8 of the 16 bytes. A partial read is reported as a failure and not as
    // a shorter success.
    EXPECT_EQ(m_Device.ReadPortI2cEeprom(2, 0, 16, data), KVAPI_E_EEPROM_READ);
    ASSERT_EQ(m_Device.Detach(), KVAPI_OK);
    EXPECT_EQ(m_Device.ReadPortI2cEeprom(1, 0, 1, data), KVAPI_E_NOT_ATTACHED);
}

// Needs its own host and card, because the module's contents are handed to the block when it is
// built.
TEST(PortModuleShortModule, ABlockDeliveringLessIsAReadFailure)
{
    KvSim::SimHost host;
    KvSim::SimPcieCard& card = KvSim::SimPcieCard::AddTo(host, 0);
    card.SetProperty("CAP_SFP10G", 0, 1);
    KvSim::SimNwConfig config;
    config.m_sfpEeprom.resize(256);  // one page only
    card.AddBlock(std::make_unique<KvSim::SimNwBlock>(0x300, 0, config));
    card.AddAfInstance("AF_NW", 0, "", {{"DF_NW_1", "", 46, 0x300}});
    KvDevice device;
    ASSERT_EQ(device.AttachToSerial(int64_t(kPortModuleSerial)), KVAPI_OK);
    uint8_t data[16];
    // 250 + 6 ends exactly at the last of the 256 bytes and succeeds. Ten bytes would need four
    // more than the module has, although the request is within the 512 that ReadPortI2cEeprom
    // accepts.
    EXPECT_EQ(device.ReadPortI2cEeprom(1, 250, 6, data), KVAPI_OK);
    EXPECT_EQ(device.ReadPortI2cEeprom(1, 250, 10, data), KVAPI_E_EEPROM_READ);
}

TEST_F(PortModuleTest, ReleaseListCopiesTheRecordFieldByField)
{
    KvFirmwareReleaseList list;
    // The entry with key 99 is a marker: it must survive the failed read and be gone after the
    // successful one.
    list.m_Entries[99] = {};  // emptied by a successful read
    // No release document in a flash: the failure, and the list as it was.
    EXPECT_TRUE(KvapiFailed(m_Device.GetFirmwareReleaseList(list)));
    EXPECT_EQ(list.m_Entries.count(99), 1u);
    KvSim::SimRelease release;
    release.m_mnemonic = "KVA5086";
    release.m_version = 9;
    release.m_buildDate = "2024-03-07 09:05";
    release.m_variants.push_back({.m_mnemonic = "KVA5086_1", .m_version = 7,
                                  .m_buildDate = "2023-11-30 17:45", .m_name = "Dual ASI"});
    release.m_variants.push_back({.m_mnemonic = "KVA5086_3", .m_version = 9,
                                  .m_buildDate = "2024-01-02 03:04", .m_name = "Quad"});
    KvSim::SimAddFirmwareFlash(m_Card, 0x20000, KvSim::SimReleaseDocument(release));
    // A second device attaches once the flash is on the card, since m_Device attached while there
    // was none.
    KvDevice device;
    ASSERT_EQ(device.AttachToSerial(int64_t(kPortModuleSerial)), KVAPI_OK);
    ASSERT_EQ(device.GetFirmwareReleaseList(list), KVAPI_OK);
    // The version comes first, then year, month, day, hour and minute as numbers, so "03-07 09:05"
    // becomes 3, 7, 9, 5 without the leading zeros.
    const int32_t values[6] = {9, 2024, 3, 7, 9, 5};
    EXPECT_TRUE(std::equal(std::begin(values), std::end(values), list.m_Values));
    // Two entries mean that the marker 99 was removed. They are found under 1 and 3, the endings
    // of the mnemonics, and not under their positions in the list.
    ASSERT_EQ(list.m_Entries.size(), 2u);
    const auto& first = list.m_Entries.at(1);
    EXPECT_EQ(first.m_Number, 1);
    EXPECT_EQ(first.m_Version, 7);
    const int32_t build[5] = {2023, 11, 30, 17, 45};
    EXPECT_TRUE(std::equal(std::begin(build), std::end(build), first.m_Build));
    EXPECT_EQ(first.m_Mnemonic, L"KVA5086_1");
    EXPECT_EQ(first.m_Name, L"Dual ASI");
    EXPECT_EQ(list.m_Entries.at(3).m_Name, L"Quad");

    KvDevice detached;
    EXPECT_EQ(detached.GetFirmwareReleaseList(list), KVAPI_E_NOT_ATTACHED);
    // A refusal for want of a device leaves the list from the earlier read untouched.
    EXPECT_EQ(list.m_Entries.size(), 2u);
}

TEST_F(PortModuleTest, SerialShortcutsAttachThenCallTheFirmwareOperation)
{
    // The shortcut answers what the operation answers on the device attached by hand.
    KvDeviceInt device;
    // The expected codes are taken from a device attached by hand, so the test requires the
    // shortcuts to agree with the methods without fixing what the simulated card answers.
    ASSERT_EQ(device.AttachToSerial(int64_t(kPortModuleSerial)), KVAPI_OK);
    const KVAPI_RESULT reboot = device.RebootFirmware();
    const KVAPI_RESULT select = device.SelectFirmwareVariant(2, true, false);
    ASSERT_EQ(device.Detach(), KVAPI_OK);
    // Rules out a match for the wrong reason: if the operation itself gave KVAPI_E_NO_SUCH_DEVICE,
    // a shortcut that failed to attach would look right.
    EXPECT_NE(reboot, KVAPI_E_NO_SUCH_DEVICE);
    EXPECT_EQ(KvapiRebootFirmware(int64_t(kPortModuleSerial)), reboot);
    EXPECT_EQ(KvapiSelectFirmwareVariant(int64_t(kPortModuleSerial), 2, true), select);
    EXPECT_EQ(KvapiRebootFirmware(1234), KVAPI_E_NO_SUCH_DEVICE);
    EXPECT_EQ(KvapiSelectFirmwareVariant(1234, 2, false), KVAPI_E_NO_SUCH_DEVICE);
}

} // namespace
