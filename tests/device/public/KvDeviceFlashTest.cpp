// The internal extension's firmware-flash operations on a card HAL: device-level registers
// 16 and 20 reach the simulated register flash controller, the HAL's flash requests a
// simulated SPI flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Device/Kva/KvaDevice.h"
#include "FlashHals.h"
#include "KvDeviceInt.h"

using namespace Kvapi;
using namespace fwkit;

namespace {

// Runs a real KvaDevice on a simulated HAL. The tests keep m_hal to inspect the flash and to
// change board properties after the device is held; such changes take effect on the next
// operation.
class KvDeviceFlashTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_hal = new FlashHal;
        // The primary interface code is 0, so the secondary code 16 is the one that leads to the
        // register flash.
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
    // The shifted index gives each of the 256 blocks of 512 bytes a pattern of its own, so a block
    // that lands at the wrong address does not compare equal.
    for (size_t i = 0; i < image.size(); i++)
        image[i] = uint8_t(i ^ (i >> 9));
    m_hal->m_regFlash.Memory() = image;
    // The flash already holds the image except for this byte. Sectors are 0x8000 bytes, so 0x18000
    // / 0x8000 = sector 3, and that sector alone should be erased and rewritten.
    image[0x18000] ^= 0xFF;
    ASSERT_EQ(m_dev.ProgramFlash(image.data(), int(image.size()), &m_log, Log::Message, Log::Progress,
                                 true, 0, 8),
              KVAPI_OK);
    EXPECT_EQ(m_hal->m_regFlash.Memory(), image);
    EXPECT_EQ(m_hal->m_regFlash.Erases(), 1);
    EXPECT_EQ(m_hal->m_accessProbes, 1);
    EXPECT_EQ(m_log.messages.at(m_log.messages.size() - 3), L"REPROGRAM sector 3");
    EXPECT_EQ(m_log.messages.at(m_log.messages.size() - 2), L"Verifying sector 3");
    // The last two arguments of ProgramFlash, 0 and 8, bound the reported progress: it starts at
    // the first, never falls and ends at the second.
    EXPECT_EQ(m_log.progress, (std::vector<int>{0, 0, 2, 4, 6, 7, 8, 8}));

    std::vector<uint8_t> back(300);
    ASSERT_EQ(m_dev.ReadFlashContents(back.data(), 300, nullptr, nullptr), KVAPI_OK);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), image.begin()));
}

TEST_F(KvDeviceFlashTest, RefusalsComeBeforeTheFlashIsTouched)
{
    // One byte short of the flash size, which is enough to be refused. The start value 3 is still
    // reported as progress before the refusal.
    std::vector<uint8_t> image(0x20000 - 1);
    EXPECT_EQ(m_dev.ProgramFlash(image.data(), int(image.size()), &m_log, Log::Message, Log::Progress,
                                 false, 3, 9),
              KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_log.progress, std::vector<int>{3});
    EXPECT_EQ(m_hal->m_regFlash.BlockReads(), 0);

    image.resize(0x20000);
    // The image now has the right size, so the refusal comes from the access probe, and still
    // before a block is read.
    m_hal->m_access = KVAPI_E_IN_USE;
    EXPECT_EQ(m_dev.ProgramFlash(image.data(), int(image.size()), nullptr, nullptr, nullptr, false, 0, 1),
              KVAPI_E_IN_USE);
    EXPECT_EQ(m_hal->m_regFlash.BlockReads(), 0);

    EXPECT_EQ(m_dev.FlashCommand(0, 3, 110), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_dev.EraseFlashSector(1, "", 0, 0x8000), KVAPI_E_NOT_SUPPORTED) << "device level only";
    m_hal->Board().SetProp("PROGRAMMING_ITF", -1, 256);  // register-mapped CFI flash
    // With the secondary code cleared there is no other way to the flash, and ProgramFlash does
    // not handle interface 256. The access answer is still "in use", so the interface is judged
    // before access is asked for.
    m_hal->Board().SetProp("PROGRAMMING_SEC_ITF", -1, 0);
    EXPECT_EQ(m_dev.ProgramFlash(image.data(), int(image.size()), nullptr, nullptr, nullptr, false, 0, 1),
              KVAPI_E_NOT_SUPPORTED);
    KvDeviceInt detached;
    EXPECT_EQ(detached.ProgramFlash(image.data(), int(image.size()), nullptr, nullptr, nullptr, false, 0, 1),
              KVAPI_E_NOT_ATTACHED);
}

TEST_F(KvDeviceFlashTest, FlashFunctionWritesAWholeSectorAtOnce)
{
    m_hal->Board().SetProp("PROGRAMMING_ITF", -1, 512);
    // Removed so that the primary code 512 alone decides the route.
    m_hal->Board().m_Props.erase({"PROGRAMMING_SEC_ITF", -1});
    int size = 0, sector = 0, page = 0;
    ASSERT_EQ(m_dev.GetFlashProperties(-1, "", KV_PROGITF_SPIMF, size, sector, page), KVAPI_OK);
    EXPECT_EQ(size, 0x40000);
    std::vector<uint8_t> image(0x40000, 0xFF);
    // One byte differs from the erased state. Its sector starts at 0x20005 rounded down to a
    // multiple of 0x10000, that is 0x20000, and the HAL gets that sector in a single write;
    // sectors that already match get none.
    image[0x20005] = 0x12;
    ASSERT_EQ(m_dev.ProgramFlash(image.data(), int(image.size()), nullptr, nullptr, nullptr, false, 0, 1),
              KVAPI_OK);
    EXPECT_EQ(m_hal->m_spiWrites, (std::vector<std::pair<int, int>>{{0x20000, 0x10000}}));
    EXPECT_EQ(m_hal->m_spi, image);
    EXPECT_EQ(m_hal->m_accessProbes, 0) << "a function block needs no device probe";
}

namespace {

// The CFI operations reach the chip through a bridge, whose register base comes from a board
// property. Tests inspect the chip, the bridge lock and the recorded bursts through m_hal.
class KvDeviceCfiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_hal = new CfiHal;
        m_hal->Board().SetProp("PROGRAMMING_ITF", -1, 256);
        m_hal->Board().SetProp("REGISTERS_CFI", -1, BridgeBase);
        m_dev.Hold(new KvaDevice(m_hal));
    }

    CfiHal* m_hal = nullptr;
    HoldingDeviceInt m_dev;
    Log m_log;
};

// Builds test data whose pattern shifts by one with each 256 bytes: byte 0 is 0, byte 1 is 5 and
// byte 0x100 is 1.
std::vector<uint8_t> Data(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 5 + (i >> 8));
    return v;
}

} // namespace

TEST_F(KvDeviceCfiTest, ProgramsSectorBySectorAndReadsBack)
{
    // One and a half sectors of 0x10000 bytes. The second sector is erased whole but written just
    // up to 0x18000, where the data ends. Each sector accounts for half of the progress range 0 to
    // 10.
    const auto data = Data(0x18000);
    ASSERT_EQ(m_dev.ProgramCfiFlash(data.data(), uint32_t(data.size()), &m_log, Log::Message, Log::Progress,
                                    true, 0, 10),
              KVAPI_OK);
    const std::vector<std::wstring> want = {
        L"Reprogramming sectors 1 - 2 of 2", L"Erasing sector 1 of 2",
        L"Writing sector 1 of 2 (0x00000000 - 0x00010000)", L"Verifying sector 1",
        L"Erasing sector 2 of 2", L"Writing sector 2 of 2 (0x00010000 - 0x00018000)",
        L"Verifying sector 2", L"Done!"};
    EXPECT_EQ(m_log.messages, want);
    EXPECT_EQ(m_log.progress, (std::vector<int>{0, 5, 10, 10}));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), m_hal->m_chip.Memory().begin()));
    // The bridge must be locked again once programming is over; the failing run in
    // FailuresAndTheirResults expects the same.
    EXPECT_TRUE(m_hal->m_bridge.Locked());

    // Six words come in a burst of 4 and a burst of 2.
    std::vector<uint8_t> back(12);
    Log log;
    // Forgets the bursts of the programming run above, so that the last two entries belong to this
    // read.
    m_hal->m_bridge.ClearBursts();
    ASSERT_EQ(m_dev.ReadCfiFlash(back.data(), 0x10000, 12, &log, Log::Message, nullptr, 0, 1), KVAPI_OK);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + 0x10000));
    const auto& bursts = m_hal->m_bridge.Bursts();
    ASSERT_GE(bursts.size(), 2u);
    // The bridge counts in units of two 16-bit words: 4 words are recorded as 2, and 2 words as 1.
    // Bursts before these two are left open.
    EXPECT_EQ(bursts[bursts.size() - 2], 2u);
    EXPECT_EQ(bursts.back(), 1u);
    EXPECT_EQ(log.messages.back(), L"Done!");

    uint32_t size = 0, maxBlock = 0, minBlock = 0;
    ASSERT_EQ(m_dev.GetCfiFlashInfo(size, maxBlock, minBlock), KVAPI_OK);
    EXPECT_EQ(size, 0x20000u);
    EXPECT_EQ(maxBlock, 0x10000u);
}

TEST_F(KvDeviceCfiTest, OddLengthEndsInAnErasedByte)
{
    // Five bytes make two 16-bit words and half of a third. The missing half is expected as 0xFF,
    // the erased state.
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    m_hal->m_chip.Memory()[5] = 0x00;  // erased by the program's erase, then left as 0xFF
    ASSERT_EQ(m_dev.ProgramCfiFlash(data, 5, nullptr, nullptr, nullptr, true, 0, 1), KVAPI_OK);
    EXPECT_TRUE(std::equal(data, data + 5, m_hal->m_chip.Memory().begin()));
    EXPECT_EQ(m_hal->m_chip.Memory()[5], 0xFF);
}

TEST_F(KvDeviceCfiTest, FailuresAndTheirResults)
{
    const auto data = Data(0x100);
    // A bit that will not program is caught by verification.
    m_hal->m_chip.SetStuckBit(0);
    EXPECT_EQ(m_dev.ProgramCfiFlash(data.data(), 0x100, &m_log, Log::Message, nullptr, true, 0, 1),
              KVAPI_E_EEPROM_READ);
    // Entry 4 follows the announcements for the range, the erase, the write and the verification
    // of the first sector.
    EXPECT_EQ(m_log.messages.at(4), L"Verification failed from address 0x00000000...");
    EXPECT_EQ(m_log.messages.back().rfind(L"An error occurred: ", 0), 0u);
    EXPECT_TRUE(m_hal->m_bridge.Locked());
    // Without a message callback no verification read is made.
    EXPECT_EQ(m_dev.ProgramCfiFlash(data.data(), 0x100, nullptr, nullptr, nullptr, true, 0, 1), KVAPI_OK);

    // A bridge that stays locked: nothing is programmed.
    m_hal->m_chip.ClearWrites();
    m_hal->m_bridge.SetStayLocked(true);
    m_hal->m_bridge.WriteReg(BridgeBase + 16, 1);
    EXPECT_EQ(m_dev.ProgramCfiFlash(data.data(), 0x100, nullptr, nullptr, nullptr, false, 0, 1), KVAPI_E_LOCKED);
    EXPECT_TRUE(m_hal->m_chip.Writes().empty());

    m_hal->Board().m_Props.erase({"REGISTERS_CFI", -1});
    EXPECT_EQ(m_dev.ProgramCfiFlash(data.data(), 0x100, nullptr, nullptr, nullptr, false, 0, 1), KVAPI_E_INTERNAL);
    // The register base is still missing, yet the result is no longer the internal error: the
    // interface code is checked before the base is looked up.
    m_hal->Board().SetProp("PROGRAMMING_ITF", -1, 32);
    uint32_t status = 0;
    EXPECT_EQ(m_dev.ReadCfiStatus(status), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(KvDeviceCfiTest, BlockRecordFillsOneSmallestBlock)
{
    KvCfiBlockRecord record{0x11223344, {7, 8}, 0xBEEF};
    ASSERT_EQ(m_dev.WriteCfiBlockRecord(1, record), KVAPI_OK);
    const auto& mem = m_hal->m_chip.Memory();
    // Numbers are stored low byte first: the leading word, then 7 and 8 as four bytes each, a zero
    // word after the values, and the 16-bit 0xBEEF. What follows stays erased.
    const std::vector<uint8_t> want = {0x44, 0x33, 0x22, 0x11, 7, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0xBE, 0xFF};
    EXPECT_TRUE(std::equal(want.begin(), want.end(), mem.begin() + 0x10000));

    // A record larger than its block writes nothing.
    const int erases = m_hal->m_chip.Erases();
    // 0x4000 values of four bytes fill 0x10000 bytes, a whole block, so the remaining fields no
    // longer fit. The size is checked before the erase, which keeps the old block contents.
    record.m_Values.assign(0x4000, 1);
    EXPECT_EQ(m_dev.WriteCfiBlockRecord(0, record), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_hal->m_chip.Erases(), erases);

    uint32_t status = 0;
    m_hal->m_bridge.SetStatusWord(0x1234);
    EXPECT_EQ(m_dev.ReadCfiStatus(status), KVAPI_OK);
    EXPECT_EQ(status, 0x1234u);
}
