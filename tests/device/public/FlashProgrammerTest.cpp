/*
 * Tests the programming and reading back of flash images through a register-driven controller,
 * with a simulated flash behind it. The fixture puts the same pattern into the flash and into
 * m_image, so a test makes a sector differ by changing m_image and then compares memory, erase
 * counts, messages and progress. Errors come in at two levels: the fixture's controller can fail
 * one register, and a wrapper around the flash access can fail long reads or the final lock. The
 * simulator can also hold a data bit or its busy state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Device/Firmware/FlashProgrammer.h"
#include "sim/SimRegisterFlash.h"

using namespace Kvapi;
using KvSim::SimRegisterFlash;

namespace {

// The callbacks are lambdas without captures, so the recorder travels as the context pointer. It
// must stay in place for as long as the callbacks are in use.
struct Recorder
{
    std::vector<std::wstring> messages;
    std::vector<int> progress;

    FlashCallbacks Callbacks()
    {
        FlashCallbacks cb;
        cb.ctx = this;
        cb.message = [](void* c, const wchar_t* t) { static_cast<Recorder*>(c)->messages.push_back(t); };
        cb.progress = [](void* c, int v) { static_cast<Recorder*>(c)->progress.push_back(v); };
        return cb;
    }
};

class FlashProgrammerTest : public ::testing::Test
{
protected:
    FlashProgrammerTest()
    {
        // Adding i >> 8 makes neighbouring 256-byte blocks differ: byte 0 is 0 and byte 256 is 1,
        // where i * 13 alone would give 0 for both. A block read from the wrong place is therefore
        // noticed.
        for (size_t i = 0; i < m_image.size(); i++)
            m_image[i] = uint8_t(i * 13 + (i >> 8));
        m_sim.Memory() = m_image;
    }

    // The lambdas look at m_failReg and m_failWrite on each access, so a fault can be set or
    // cleared after the controller is built. A failed access does not reach the simulator at all,
    // and the third function grants access every time.
    RegFlashController Controller()
    {
        return RegFlashController(
            [this](uint32_t a, uint32_t& v) {
                return m_failReg == int(a) && !m_failWrite ? KVAPI_E_COMMUNICATION
                                                           : (m_sim.ReadReg(a, v), KVAPI_OK);
            },
            [this](uint32_t a, uint32_t v) {
                return m_failReg == int(a) && m_failWrite ? KVAPI_E_COMMUNICATION
                                                          : (m_sim.WriteReg(a, v), KVAPI_OK);
            },
            [] { return KVAPI_OK; });
    }

    SimRegisterFlash m_sim{0x20000, 0x8000};
    std::vector<uint8_t> m_image = std::vector<uint8_t>(0x20000);
    // Size, sector size and page size: four sectors of 0x8000 bytes with 128 pages each.
    const FlashGeometry m_geometry{0x20000, 0x8000, 256};
    Recorder m_rec;
    // -1 matches no register in use, so nothing fails. Otherwise m_failWrite decides whether reads
    // or writes of that register fail.
    int m_failReg = -1;
    bool m_failWrite = false;
};

// Passes everything to the controller, failing reads above a length or the final lock.
class FaultyAccess : public IFlashAccess
{
public:
    // Only a reference is kept, so the inner access must outlive this one.
    explicit FaultyAccess(IFlashAccess& inner) : m_inner(inner) {}
    KVAPI_RESULT CheckAccess() override { return m_inner.CheckAccess(); }
    KVAPI_RESULT Unlock() override { return m_inner.Unlock(); }
    KVAPI_RESULT Lock() override { return failLock ? KVAPI_E_COMMUNICATION : m_inner.Lock(); }
    KVAPI_RESULT Read(uint32_t a, uint8_t* b, int n) override
    {
        // The length is noted before the limit is tested, so refused attempts show up in the list
        // too.
        reads.push_back(n);
        return n > readLimit ? readError : m_inner.Read(a, b, n);
    }
    KVAPI_RESULT EraseSector(uint32_t a, uint32_t s) override { return m_inner.EraseSector(a, s); }
    KVAPI_RESULT WriteSector(uint32_t a, const uint8_t* d, uint32_t s, uint32_t p) override
    {
        return m_inner.WriteSector(a, d, s, p);
    }

    int readLimit = 1 << 30;
    KVAPI_RESULT readError = KVAPI_E_COMMUNICATION;
    bool failLock = false;
    std::vector<int> reads;

private:
    IFlashAccess& m_inner;
};

// The text sits in one static string that the next call overwrites. The lists below are fine with
// that, since each element is copied into its own wstring before the next call is made.
const wchar_t* Skipped(int n)
{
    static std::wstring s;
    s = L"Sector " + std::to_wstring(n) + L" contains correct contents; programming skipped";
    return s.c_str();
}

} // namespace

// The secondary code counts when the primary is not a known one: 4 and 64 give 64, whereas 128 and
// 16 give 128. 256 is accepted as primary only, so 1 and 256 are refused.
TEST(FlashGeometryTest, CodesAndTheirFlash)
{
    const struct { int primary, secondary; KVAPI_RESULT want; int code; uint32_t size, sector; } cases[] = {
        {16, 0, KVAPI_OK, 16, 0x20000, 0x8000},
        {0, 32, KVAPI_OK, 32, 0x80000, 0x10000},
        {4, 64, KVAPI_OK, 64, 0x200000, 0x10000},
        {128, 16, KVAPI_OK, 128, 0x800000, 0x10000},
        {256, 16, KVAPI_OK, 256, 0, 0},  // the flash function block gives its own geometry
        {4096, 0, KVAPI_E_NOT_SUPPORTED, -1, 0, 0},
        {1, 256, KVAPI_E_NOT_SUPPORTED, -1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.primary * 10000 + c.secondary);
        int code = -1;
        EXPECT_EQ(ChooseFlashCode(c.primary, c.secondary, code), c.want);
        EXPECT_EQ(code, c.code);
        // The ones are values no case expects, which proves that the geometry is written even on
        // refusal: size and sector become 0 and the page size is still 256.
        FlashGeometry g{1, 1, 1};
        EXPECT_EQ(RegisterFlashGeometry(c.code, g), c.size ? KVAPI_OK : KVAPI_E_NOT_SUPPORTED);
        EXPECT_EQ(g.size, c.size);
        EXPECT_EQ(g.sectorSize, c.sector);
        EXPECT_EQ(g.pageSize, 256u);
    }
}

TEST_F(FlashProgrammerTest, ControllerCommandsReadsAndTimeOut)
{
    auto ctl = Controller();
    EXPECT_EQ(ctl.FlashCommand(0, 3, 110), KVAPI_E_INVALID_ARG);
    // 300 bytes are two 256-byte blocks, and no byte beyond them is stored.
    std::vector<uint8_t> buf(512, 0xA5);
    // 300 bytes take one full block and 44 bytes of a second one. The buffer is larger and filled
    // with 0xA5 so that a copy of the whole second block would be seen at index 300.
    ASSERT_EQ(ctl.Read(0x1234, buf.data(), 300), KVAPI_OK);
    EXPECT_EQ(m_sim.BlockReads(), 2);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 300, m_image.begin() + 0x1234));
    EXPECT_EQ(buf[300], 0xA5);
    // Address bits 20-23 travel in bits 3-6 of the command.
    SimRegisterFlash big(0x800000, 0x10000);
    big.Memory()[0x7FFF00] = 0x42;
    RegFlashController far([&](uint32_t a, uint32_t& v) { return KVAPI_RESULT(big.ReadReg(a, v)); },
                           [&](uint32_t a, uint32_t v) { return KVAPI_RESULT(big.WriteReg(a, v)); }, nullptr);
    // For 0x7FFF00, bits 20-23 are 7 and become 0x38 in the command. Without them the read would
    // go to 0x0FFF00.
    ASSERT_EQ(far.Read(0x7FFF00, buf.data(), 1), KVAPI_OK);
    EXPECT_EQ(buf[0], 0x42);
    // This controller was built without an access function, and that counts as not supported
    // rather than as granted.
    EXPECT_EQ(far.CheckAccess(), KVAPI_E_NOT_SUPPORTED);

    m_sim.SetStuckBusy(true);
    EXPECT_EQ(ctl.FlashCommand(0, RegFlashController::CmdRead, 20), KVAPI_E_TIMEOUT);
}

TEST_F(FlashProgrammerTest, OneChangedSectorIsTheOnlyOneErasedAndWritten)
{
    // Only one page changes, at the start of sector 2 (0x10000 / 0x8000), but erasing clears the
    // whole sector and so all its 128 pages are written again.
    std::fill(m_image.begin() + 0x10000, m_image.begin() + 0x10100, 0x00);
    auto ctl = Controller();
    ASSERT_EQ(ProgramFlashImage(ctl, m_geometry, m_image.data(), 0x20000, m_rec.Callbacks(), false, 0, 100),
              KVAPI_OK);
    EXPECT_EQ(m_sim.Memory(), m_image);
    EXPECT_EQ(m_sim.Erases(), 1);
    EXPECT_EQ(m_sim.PagePrograms(), 0x8000 / 256);
    EXPECT_FALSE(m_sim.Unlocked());  // locked again at the end
    const std::vector<std::wstring> want = {
        L"Start reading EEPROM data", Skipped(0), Skipped(1), L"ERASE sector 2",
        L"REPROGRAM sector 2", Skipped(3), L"Finished programming"};
    EXPECT_EQ(m_rec.messages, want);
    // Each of the four sectors is worth 25. Sector 2 also reports its middle after the erase, 50 +
    // 12.5 cut to 62, and the second 100 is the final report.
    EXPECT_EQ(m_rec.progress, (std::vector<int>{0, 25, 50, 62, 75, 100, 100}));
}

// The whole sector is compared: a difference in its last bytes alone reprograms it.
TEST_F(FlashProgrammerTest, ASectorDifferingInItsSecondHalfOnlyIsReprogrammed)
{
    // These are the last 16 bytes of sector 2, which runs from 0x10000 to 0x17FFF.
    std::fill(m_image.begin() + 0x17FF0, m_image.begin() + 0x18000, 0x00);
    auto ctl = Controller();
    ASSERT_EQ(ProgramFlashImage(ctl, m_geometry, m_image.data(), 0x20000, m_rec.Callbacks(), false, 0, 100),
              KVAPI_OK);
    EXPECT_EQ(m_sim.Memory(), m_image);
    EXPECT_EQ(m_sim.Erases(), 1);
    EXPECT_EQ(m_rec.messages[3], L"ERASE sector 2");
}

TEST_F(FlashProgrammerTest, IdenticalImageOnlySkips)
{
    auto ctl = Controller();
    // Verification is on, but no sector is written, so no verifying message may appear either. The
    // range 10 to 30 gives steps of 5 per sector.
    ASSERT_EQ(ProgramFlashImage(ctl, m_geometry, m_image.data(), 0x20000, m_rec.Callbacks(), true, 10, 30),
              KVAPI_OK);
    EXPECT_EQ(m_sim.Erases(), 0);
    EXPECT_EQ(m_sim.PagePrograms(), 0);
    const std::vector<std::wstring> want = {L"Start reading EEPROM data", Skipped(0), Skipped(1),
                                            Skipped(2), Skipped(3), L"Finished programming"};
    EXPECT_EQ(m_rec.messages, want);
    EXPECT_EQ(m_rec.progress, (std::vector<int>{10, 15, 20, 25, 30, 30}));
}

TEST_F(FlashProgrammerTest, ImageOfAnotherSizeIsRefusedBeforeAnyAccess)
{
    auto ctl = Controller();
    // The image is one byte short. Not even the first progress value, 5, may be reported.
    EXPECT_EQ(ProgramFlashImage(ctl, m_geometry, m_image.data(), 0x1FFFF, m_rec.Callbacks(), false, 5, 9),
              KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(m_rec.progress.empty());
    EXPECT_TRUE(m_rec.messages.empty());
    EXPECT_EQ(m_sim.BlockReads(), 0);
}

TEST_F(FlashProgrammerTest, ReadBackHalvesOnlyAfterCommunicationErrors)
{
    auto ctl = Controller();
    FaultyAccess access(ctl);
    access.readLimit = 0x5000;
    std::fill(m_image.begin(), m_image.begin() + 4, 0x00);
    ASSERT_EQ(ProgramFlashImage(access, m_geometry, m_image.data(), 0x20000, m_rec.Callbacks(), false, 0, 4),
              KVAPI_OK);
    EXPECT_EQ(m_sim.Memory(), m_image);
    // 0x20000, 0x10000 and 0x8000 exceed the limit of 0x5000 and fail, and 0x4000 passes. The
    // second 0x4000 shows that the reduced size is kept for the following block instead of
    // starting again from the top.
    const std::vector<int> head = {0x20000, 0x10000, 0x8000, 0x4000, 0x4000};
    ASSERT_GE(access.reads.size(), head.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), access.reads.begin()));

    Recorder rec;
    FaultyAccess broken(ctl);
    broken.readLimit = 0x5000;
    // With any limit-exceeding read now failing by another error code, that code must come back
    // unchanged and the flash must be locked again.
    broken.readError = KVAPI_E_INIT_ERROR;
    EXPECT_EQ(ProgramFlashImage(broken, m_geometry, m_image.data(), 0x20000, rec.Callbacks(), false, 0, 4),
              KVAPI_E_INIT_ERROR);
    EXPECT_EQ(rec.messages.back(), L"Error reading EEPROM data. (ReadBlockSize: 65536)");
    EXPECT_FALSE(m_sim.Unlocked());
}

// A failed register write ends the work at once. A verification difference does not: sector 3 is
// still handled, and the error is returned at the end.
TEST_F(FlashProgrammerTest, FailuresAreReportedNotHidden)
{
    // A failing final lock, a lost data-register word and a verification difference.
    enum Fault { FinalLock, DataWrite, StuckBit };
    const struct { Fault fault; KVAPI_RESULT want; std::vector<std::wstring> tail; } cases[] = {
        {FinalLock, KVAPI_E_COMMUNICATION, {L"REPROGRAM sector 2", L"Verifying sector 2", Skipped(3), L"Error locking EEPROM"}},
        {DataWrite, KVAPI_E_COMMUNICATION, {L"ERASE sector 2", L"REPROGRAM sector 2", L"Error reprogramming sector"}},
        {StuckBit, KVAPI_E_EEPROM_READ,
         {L"REPROGRAM sector 2", L"Verifying sector 2", L"Verification failed from address 0x00010010...",
          L"To address 0x00010013.", Skipped(3)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        SimRegisterFlash sim(0x20000, 0x8000);
        // Each row starts from a new simulator, so a stuck bit or half-written sector from the row
        // before cannot carry over.
        m_sim = sim;
        m_sim.Memory() = m_image;
        Recorder rec;
        auto image = m_image;
        // Bit 0 will read as 1 when stuck. Setting it throughout sector 2 leaves only the four
        // zero bytes to differ, hence the exact range 0x00010010 to 0x00010013 in the messages.
        for (size_t i = 0x10000; i < 0x18000; i++)
            image[i] |= 1;  // only the four bytes below need the stuck bit
        std::fill(image.begin() + 0x10010, image.begin() + 0x10014, 0x00);
        if (c.fault == DataWrite)
            m_failReg = 20, m_failWrite = true;
        if (c.fault == StuckBit)
            m_sim.SetStuckBit(0);
        auto ctl = Controller();
        FaultyAccess access(ctl);
        access.failLock = c.fault == FinalLock;
        EXPECT_EQ(ProgramFlashImage(access, m_geometry, image.data(), 0x20000, rec.Callbacks(), true, 0, 4), c.want);
        ASSERT_GE(rec.messages.size(), c.tail.size());
        EXPECT_TRUE(std::equal(c.tail.begin(), c.tail.end(), rec.messages.end() - long(c.tail.size())));
        // Over the range 0 to 4, finishing sector 3 reports 4 once. A second 4 would be the final
        // report, which must not follow an error.
        EXPECT_LE(std::count(rec.progress.begin(), rec.progress.end(), 4), 1);  // no final progress
        // These belong to the fixture and would otherwise break the next row.
        m_failReg = -1, m_failWrite = false;
    }
}

// The stuck bit would make verification of sector 0 fail if it ran. The result is OK and 512
// blocks are read, so without a message callback the verify flag has no effect.
TEST_F(FlashProgrammerTest, VerificationNeedsAMessageCallback)
{
    std::fill(m_image.begin(), m_image.begin() + 4, 0x00);
    m_sim.SetStuckBit(0);
    auto ctl = Controller();
    FlashCallbacks none;
    EXPECT_EQ(ProgramFlashImage(ctl, m_geometry, m_image.data(), 0x20000, none, true, 0, 4), KVAPI_OK);
    EXPECT_EQ(m_sim.BlockReads(), 0x20000 / 256);  // the read-back only
}

TEST_F(FlashProgrammerTest, ReadsTheFlashBack)
{
    auto ctl = Controller();
    std::vector<uint8_t> buf(0x300);
    // Unlike programming, reading accepts a length below the flash size, here three blocks.
    ASSERT_EQ(ReadFlashImage(ctl, m_geometry, buf.data(), 0x300, m_rec.Callbacks()), KVAPI_OK);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), m_image.begin()));
    EXPECT_EQ(m_rec.messages, (std::vector<std::wstring>{L"Start reading EEPROM data", L"Finished reading"}));
    // One byte more than the flash holds is refused. The buffer has only 0x300 bytes, so this must
    // happen before data is stored.
    EXPECT_EQ(ReadFlashImage(ctl, m_geometry, buf.data(), 0x20001, m_rec.Callbacks()), KVAPI_E_INVALID_ARG);
}
