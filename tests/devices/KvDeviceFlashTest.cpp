// The internal extension's firmware-flash operations on a card HAL: device-level registers
// 16 and 20 reach the simulated register flash controller, the HAL's flash requests a
// simulated SPI flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Device/KvaDevice.h"
#include "KvDeviceInt.h"
#include "sim/SimRegisterFlash.h"
#include "support/TestKvaHal.h"

using namespace Kvapi;

namespace {

// A HAL with two separate flashes. Registers 16 and 20 lead to a register flash of 0x20000 bytes
// in sectors of 0x8000, the Flash calls to an SPI array of 0x40000 bytes that starts out erased,
// with every byte 0xFF. Other registers fall through to TestKvaHal.
class FlashHal : public TestKvaHal
{
public:
    KvSim::SimRegisterFlash m_regFlash{0x20000, 0x8000};
    std::vector<uint8_t> m_spi = std::vector<uint8_t>(0x40000, 0xFF);
    std::vector<std::pair<int, int>> m_spiWrites;  ///< address, length
    // What an exclusive-access request returns; a test sets an error here to play a device in use.
    KVAPI_RESULT m_access = KVAPI_OK;
    int m_accessProbes = 0;

    KVAPI_RESULT ReadRegister(int o, uint32_t* v) override
    {
        return o == 16 || o == 20 ? KVAPI_RESULT(m_regFlash.ReadReg(uint32_t(o), *v)) : TestKvaHal::ReadRegister(o, v);
    }
    KVAPI_RESULT WriteRegister(int o, uint32_t v) override
    {
        return o == 16 || o == 20 ? KVAPI_RESULT(m_regFlash.WriteReg(uint32_t(o), v)) : TestKvaHal::WriteRegister(o, v);
    }
    KVAPI_RESULT DeviceExclusiveAccess(int command, int) override
    {
        // Adds one for command 4 and nothing for others, while m_access is returned for whatever
        // command comes.
        m_accessProbes += command == 4;
        return m_access;
    }
    KVAPI_RESULT FlashSetWriteProtect(int, uint8_t) override { return KVAPI_OK; }
    KVAPI_RESULT FlashErase(int, int start, int length) override
    {
        std::fill(m_spi.begin() + start, m_spi.begin() + start + length, 0xFF);
        return KVAPI_OK;
    }
    KVAPI_RESULT FlashGetProperties(int, uint32_t* a, uint32_t* b, uint32_t* c) override
    {
        *a = uint32_t(m_spi.size()), *b = 0x10000, *c = 256;
        return KVAPI_OK;
    }
    KVAPI_RESULT FlashRead(int, uint8_t* buffer, int address, int length) override
    {
        std::copy(m_spi.begin() + address, m_spi.begin() + address + length, buffer);
        return KVAPI_OK;
    }
    KVAPI_RESULT FlashWrite(int, const uint8_t* data, int address, int length) override
    {
        m_spiWrites.push_back({address, length});
        // Writing can only clear bits, as in real flash. 0x12 over an erased 0xFF gives 0x12, but
        // over 0x01 it would give 0x00, so code that forgets to erase first fails the comparison
        // with the image.
        for (int i = 0; i < length; i++)
            m_spi[size_t(address + i)] &= data[i];
        return KVAPI_OK;
    }
};

// Puts a ready-made device into m_Device instead of attaching by serial number. The descriptors
// are refreshed after the assignment so that they come from the new device.
class HoldingDeviceInt : public KvDeviceInt
{
public:
    void Hold(Device* device)
    {
        m_Device = KvRef<Device>(device);
        RefreshDescriptors();
    }
};

// Collects what the flash operations report. The callbacks are static and get the Log back through
// the context pointer, so &m_log has to be passed along with them.
struct Log
{
    std::vector<std::wstring> messages;
    std::vector<int> progress;
    static void Message(void* c, const wchar_t* t) { static_cast<Log*>(c)->messages.push_back(t); }
    static void Progress(void* c, int v) { static_cast<Log*>(c)->progress.push_back(v); }
};

class KvDeviceFlashTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The fixture keeps this pointer only to inspect the HAL and never deletes it; the HAL
        // goes to the device made below.
        m_hal = new FlashHal;
        m_hal->Board().SetProp("PROGRAMMING_ITF", -1, 0);
        m_hal->Board().SetProp("PROGRAMMING_SEC_ITF", -1, 16);
        m_dev.Hold(new KvaDevice(m_hal));
    }

    FlashHal* m_hal = nullptr;
    HoldingDeviceInt m_dev;
    Log m_log;
};

} // namespace

TEST_F(KvDeviceFlashTest, RegisterFlashIsProgrammedThroughTheSecondaryCode)
{
    std::vector<uint8_t> image(0x20000);
    // Shifting by 9 changes the pattern every 512 bytes, so data that ends up in another 512-byte
    // block is likely to show.
    for (size_t i = 0; i < image.size(); i++)
        image[i] = uint8_t(i ^ (i >> 9));
    m_hal->m_regFlash.Memory() = image;
    // Flipped after the flash was filled, so exactly one byte differs. 0x18000 / 0x8000 = 3 makes
    // sector 3 the only one to be erased and programmed.
    image[0x18000] ^= 0xFF;
    ASSERT_EQ(m_dev.ProgramFlash(image.data(), int(image.size()), &m_log, Log::Message, Log::Progress,
                                 true, 0, 8),
              KVAPI_OK);
    EXPECT_EQ(m_hal->m_regFlash.Memory(), image);
    EXPECT_EQ(m_hal->m_regFlash.Erases(), 1);
    EXPECT_EQ(m_hal->m_accessProbes, 1);
    EXPECT_EQ(m_log.messages.at(m_log.messages.size() - 3), L"REPROGRAM sector 3");
    EXPECT_EQ(m_log.messages.at(m_log.messages.size() - 2), L"Verifying sector 3");
    // The range 0 to 8 over four sectors gives steps of 2; the extra 7 falls halfway through
    // sector 3, the one that is rewritten.
    EXPECT_EQ(m_log.progress, (std::vector<int>{0, 0, 2, 4, 6, 7, 8, 8}));

    std::vector<uint8_t> back(300);
    ASSERT_EQ(m_dev.ReadFlashContents(back.data(), 300, nullptr, nullptr), KVAPI_OK);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), image.begin()));
}

// Runs through refusals in turn. The first image is one byte short of the flash size; only the
// start value 3 of its progress range is reported, and no block is read.
TEST_F(KvDeviceFlashTest, RefusalsComeBeforeTheFlashIsTouched)
{
    std::vector<uint8_t> image(0x20000 - 1);
    EXPECT_EQ(m_dev.ProgramFlash(image.data(), int(image.size()), &m_log, Log::Message, Log::Progress,
                                 false, 3, 9),
              KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_log.progress, std::vector<int>{3});
    EXPECT_EQ(m_hal->m_regFlash.BlockReads(), 0);

    // Now the size is right, so the exclusive access is the one thing left to refuse.
    image.resize(0x20000);
    m_hal->m_access = KVAPI_E_IN_USE;
    EXPECT_EQ(m_dev.ProgramFlash(image.data(), int(image.size()), nullptr, nullptr, nullptr, false, 0, 1),
              KVAPI_E_IN_USE);
    EXPECT_EQ(m_hal->m_regFlash.BlockReads(), 0);

    EXPECT_EQ(m_dev.FlashCommand(0, 3, 110), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_dev.EraseFlashSector(1, "", 0, 0x8000), KVAPI_E_NOT_SUPPORTED) << "device level only";
    m_hal->Board().SetProp("PROGRAMMING_ITF", -1, 256);  // register-mapped CFI flash
    m_hal->Board().SetProp("PROGRAMMING_SEC_ITF", -1, 0);
    EXPECT_EQ(m_dev.ProgramFlash(image.data(), int(image.size()), nullptr, nullptr, nullptr, false, 0, 1),
              KVAPI_E_NOT_SUPPORTED);
    KvDeviceInt detached;
    EXPECT_EQ(detached.ProgramFlash(image.data(), int(image.size()), nullptr, nullptr, nullptr, false, 0, 1),
              KVAPI_E_NOT_ATTACHED);
}

// Takes the path over the HAL's flash calls. The image differs from the erased flash only at
// 0x20005, in the 0x10000-byte sector that starts at 0x20000, so a single write of that full
// sector is expected and the other sectors stay untouched.
TEST_F(KvDeviceFlashTest, FlashFunctionWritesAWholeSectorAtOnce)
{
    m_hal->Board().SetProp("PROGRAMMING_ITF", -1, 512);
    m_hal->Board().m_Props.erase({"PROGRAMMING_SEC_ITF", -1});
    int size = 0, sector = 0, page = 0;
    ASSERT_EQ(m_dev.GetFlashProperties(-1, "", KV_PROGITF_SPIMF, size, sector, page), KVAPI_OK);
    EXPECT_EQ(size, 0x40000);
    std::vector<uint8_t> image(0x40000, 0xFF);
    image[0x20005] = 0x12;
    ASSERT_EQ(m_dev.ProgramFlash(image.data(), int(image.size()), nullptr, nullptr, nullptr, false, 0, 1),
              KVAPI_OK);
    EXPECT_EQ(m_hal->m_spiWrites, (std::vector<std::pair<int, int>>{{0x20000, 0x10000}}));
    EXPECT_EQ(m_hal->m_spi, image);
    EXPECT_EQ(m_hal->m_accessProbes, 0) << "a function block needs no device probe";
}
