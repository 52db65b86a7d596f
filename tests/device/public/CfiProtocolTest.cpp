/*
 * Checks CfiProtocol against a simulated flash chip that keeps a log of its bus writes. A test
 * fills in a Config, wraps it in a Chip, calls an identify, erase or program operation and then
 * judges the return code, the erase count, the memory and the write log. Several scenarios run for
 * both command sets, 1 (Intel style) and 2 (AMD style). Faults and delays are switched on only
 * after Identify where the chip has to be recognised first. Many tests also check that the chip is
 * left in read-array mode, on failure as well as on success.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "Device/Firmware/CfiProtocol.h"
#include "sim/SimCfiFlash.h"

using namespace Kvapi;
using KvSim::SimCfiFlash;

namespace {

// The ctx pointer is the flash that Chip hands to CfiProtocol. Both bus callbacks report success
// unconditionally, so an error seen in a test comes from the chip's data or status and not from
// the bus.
KVAPI_RESULT BusRead(uint32_t wordAddr, uint8_t* buf, uint32_t bytes, void* ctx)
{
    static_cast<SimCfiFlash*>(ctx)->Read(wordAddr, buf, bytes);
    return KVAPI_OK;
}

KVAPI_RESULT BusWrite(uint32_t wordAddr, const uint8_t* data, uint32_t bytes, void* ctx)
{
    static_cast<SimCfiFlash*>(ctx)->Write(wordAddr, data, bytes);
    return KVAPI_OK;
}

// The flash must be declared before cfi: members are built in declaration order and destroyed in
// reverse, so the flash outlives the protocol object that was given its address.
struct Chip
{
    explicit Chip(const SimCfiFlash::Config& c) : flash(c), cfi(c.width, BusRead, BusWrite, &flash) {}
    SimCfiFlash flash;
    CfiProtocol cfi;

    // Looks at the data value alone, whatever the address, so clear the log first when earlier
    // commands could contain the same value.
    bool Wrote(uint32_t value) const
    {
        const auto& w = flash.Writes();
        return std::any_of(w.begin(), w.end(), [&](const auto& p) { return p.second == value; });
    }
    // Read-array mode is taken from the last logged write, which must be 0xFF at word 0. The empty
    // check comes first because back() on an empty log is undefined; an empty log counts as false.
    bool EndsInReadArray() const
    {
        return !flash.Writes().empty() && flash.Writes().back() == std::pair<uint32_t, uint32_t>{0, 0xFF};
    }
};

SimCfiFlash::Config Set(int commandSet, int width = 2)
{
    SimCfiFlash::Config c;
    c.commandSet = commandSet;
    c.width = width;
    return c;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    // Bytes wrap modulo 256. With seed 3 they run 3, 10, 17 and so on; as 7 is odd, the sequence
    // repeats only after 256 bytes, so data shifted by a few bytes does not compare equal.
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(seed + i * 7);
    return v;
}

} // namespace

TEST(CfiProtocolTest, IdentifiesGeometryOfBothCommandSets)
{
    // Each region is a block count and a block size. In the second row 4 * 0x2000 + 0x18000 fills
    // the 0x20000 device, while the third row's blocks end at 0x380 and the reported device size
    // is still 0x20000, so the size is not the sum of the blocks.
    const struct { int set; int width; std::vector<std::pair<uint32_t, uint32_t>> regions; CfiInfo want; size_t sectors; uint64_t end; } cases[] = {
        {1, 2, {{2, 0x10000}}, {0x20000, 0x10000, 0x10000, 1}, 2, 0x20000},
        {2, 1, {{4, 0x2000}, {1, 0x18000}}, {0x20000, 0x18000, 0x2000, 1}, 5, 0x20000},
        {2, 4, {{1, 0}, {3, 0x100}}, {0x20000, 0x100, 128, 1}, 4, 128 + 0x300},  // block size 0 gives 128
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set * 10 + c.width);
        auto cfg = Set(c.set, c.width);
        cfg.regions = c.regions;
        Chip chip(cfg);
        CfiInfo info;
        ASSERT_EQ(chip.cfi.GetInfo(&info), KVAPI_OK);
        EXPECT_EQ(info.deviceSize, c.want.deviceSize);
        EXPECT_EQ(info.maxBlockSize, c.want.maxBlockSize);
        EXPECT_EQ(info.minBlockSize, c.want.minBlockSize);
        EXPECT_EQ(info.interfaceCode, c.want.interfaceCode);
        ASSERT_NE(chip.cfi.Protocol(), nullptr);
        EXPECT_EQ(chip.cfi.Protocol()->CommandSet(), c.set);
        EXPECT_EQ(chip.cfi.Protocol()->Sectors().size(), c.sectors);
        // Sector starts run in words, one block after the other.
        const auto& last = chip.cfi.Protocol()->Sectors().back();
        // Third row: the last block begins at byte 128 + 2 * 0x100 = 0x280, which is word 0xA0 at
        // width 4; 0xA0 * 4 + 0x100 gives 0x380.
        EXPECT_EQ(uint64_t(last.startWord) * uint32_t(c.width) + last.size, c.end);
        // Maximum times: buffer 2^4 * 2^4 us -> 1 ms, block erase 2^1 * 2^2 ms.
        EXPECT_EQ(chip.cfi.Protocol()->Geometry().maxBufferWriteMs, 1);
        EXPECT_EQ(chip.cfi.Protocol()->Geometry().maxBlockEraseMs, 8);
        EXPECT_TRUE(chip.EndsInReadArray());
    }
    // The context is null here, and the bus callbacks call through it, so the null output has to
    // be refused before the first bus access.
    EXPECT_EQ(CfiProtocol(2, BusRead, BusWrite, nullptr).GetInfo(nullptr), KVAPI_E_INVALID_BUF);
}

TEST(CfiProtocolTest, RefusesChipsItCannotDrive)
{
    enum Fault { NoY, CmdSet3, Version13, NoPri, Size2To32 };
    const struct { Fault fault; KVAPI_RESULT want; } cases[] = {
        {NoY, KVAPI_E_INTERNAL},
        {CmdSet3, KVAPI_E_NOT_SUPPORTED},
        {Version13, KVAPI_E_UNSUP_FORMAT},
        {NoPri, KVAPI_E_INTERNAL},
        {Size2To32, KVAPI_E_UNSUP_FORMAT},  // a size the 32-bit geometry cannot hold
    };
    for (int set : {1, 2})
        for (const auto& c : cases) {
            // The fault values run from 0 to 4, so set * 10 + fault stays unique: 10 to 14 for set
            // 1 and 20 to 24 for set 2.
            SCOPED_TRACE(set * 10 + c.fault);
            auto cfg = Set(set);
            // The version is part of the Config and must be changed before the Chip is built from
            // it. The other faults overwrite single query words in the finished flash.
            if (c.fault == Version13)
                cfg.extVersion[1] = '3';
            Chip chip(cfg);
            // A CFI query answer starts with the letters Q, R, Y at words 0x10 to 0x12, so this
            // spoils the last one.
            if (c.fault == NoY)
                chip.flash.SetQueryWord(0x12, 'X');
            if (c.fault == CmdSet3)
                chip.flash.SetQueryWord(0x13, 3);
            if (c.fault == NoPri)
                chip.flash.SetQueryWord(0x41, 'X');
            // Word 0x27 holds the exponent of the device size: 32 means 2^32 bytes, one more than
            // a uint32_t can represent.
            if (c.fault == Size2To32)
                chip.flash.SetQueryWord(0x27, 32);
            const uint8_t data[2] = {1, 2};
            EXPECT_EQ(chip.cfi.Identify(), c.want);
            // Program and EraseChip must repeat the code that Identify gave, so a refused chip is
            // not erased or written by a later call.
            EXPECT_EQ(chip.cfi.Program(0, data, 2), c.want);
            EXPECT_EQ(chip.cfi.EraseChip(), c.want);
            EXPECT_EQ(chip.flash.Erases(), 0);
            EXPECT_TRUE(chip.EndsInReadArray());
        }
}

TEST(CfiProtocolTest, WithoutExtendedTableWritesNothing)
{
    for (int set : {1, 2}) {
        SCOPED_TRACE(set);
        auto cfg = Set(set);
        // A chip without the table is a different case from one whose table is damaged: here the
        // operations answer KVAPI_E_NOT_INITIALIZED. No Identify is called first, so Program has
        // to find this out by itself.
        cfg.extendedTable = false;
        Chip chip(cfg);
        const uint8_t data[2] = {1, 2};
        EXPECT_EQ(chip.cfi.Program(0, data, 2), KVAPI_E_NOT_INITIALIZED);
        EXPECT_EQ(chip.cfi.Erase(0, 2), KVAPI_E_NOT_INITIALIZED);
        EXPECT_EQ(chip.cfi.EraseChip(), KVAPI_E_NOT_INITIALIZED);
        EXPECT_EQ(chip.flash.Erases(), 0);
        EXPECT_EQ(chip.flash.Memory()[0], 0xFF);
    }
}

TEST(CfiProtocolTest, ProgramsAcrossSectorsAndReadsBack)
{
    for (int set : {1, 2})
        for (int width : {1, 2, 4}) {
            SCOPED_TRACE(set * 10 + width);
            auto cfg = Set(set, width);
            cfg.regions = {{4, 0x8000}};
            Chip chip(cfg);
            // Zeros give three distinguishable states afterwards: 0x00 for untouched sectors, 0xFF
            // for erased bytes and the pattern for programmed ones.
            std::fill(chip.flash.Memory().begin(), chip.flash.Memory().end(), 0x00);
            // 0x9000 bytes from 0x7000: the end of sector 0, all of 1, part of 2; 5 bytes past
            // a word boundary so the last word is padded with erased bytes.
            const uint32_t at = 0x7000, n = 0x9000 + 5;
            const auto image = Pattern(n, 3);
            ASSERT_EQ(chip.cfi.Program(at, image.data(), n), KVAPI_OK);
            // The range ends at 0x10005: 0x1000 bytes lie in sector 0, 0x8000 in sector 1 and 5 in
            // sector 2, hence three erases. At width 4 the last word carries one data byte and
            // three 0xFF bytes, at width 2 one of each, and at width 1 there is no padding.
            EXPECT_EQ(chip.flash.Erases(), 3);
            const auto& mem = chip.flash.Memory();
            EXPECT_TRUE(std::equal(image.begin(), image.end(), mem.begin() + at));
            EXPECT_EQ(mem[at + n], 0xFF);       // rest of the erased sector
            EXPECT_EQ(mem[0], 0xFF);            // erased, not written
            EXPECT_EQ(mem[0x18000], 0x00);      // sector 3 untouched
            EXPECT_TRUE(chip.EndsInReadArray());
        }
}

TEST(CfiProtocolTest, SixBytesInOneSectorEraseItAndWriteThreeWords)
{
    for (int set : {1, 2}) {
        SCOPED_TRACE(set);
        Chip chip(Set(set, 2));
        ASSERT_EQ(chip.cfi.Identify(), KVAPI_OK);
        chip.flash.ClearWrites();
        const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
        ASSERT_EQ(chip.cfi.Program(0x10000, data, 6), KVAPI_OK);
        EXPECT_EQ(chip.flash.Erases(), 1);
        const auto& w = chip.flash.Writes();
        // Addresses in the log count words: byte 0x10000 at width 2 is word 0x8000. The lower byte
        // goes into the low half, so 1, 2 becomes 0x0201. A count of exactly 3 also rules out a
        // word written twice.
        const auto n = std::count_if(w.begin(), w.end(), [](const auto& p) {
            return p == std::pair<uint32_t, uint32_t>{0x8000, 0x0201}
                || p == std::pair<uint32_t, uint32_t>{0x8001, 0x0403}
                || p == std::pair<uint32_t, uint32_t>{0x8002, 0x0605};
        });
        EXPECT_EQ(n, 3);
        EXPECT_TRUE(std::equal(data, data + 6, chip.flash.Memory().begin() + 0x10000));
    }
}

TEST(CfiProtocolTest, ErasedSectorIsNotErasedAgain)
{
    for (int set : {1, 2}) {
        SCOPED_TRACE(set);
        Chip chip(Set(set));
        // Sixteen bytes are enough to have the whole sector erased.
        ASSERT_EQ(chip.cfi.Erase(0, 0x10), KVAPI_OK);
        EXPECT_EQ(chip.flash.Erases(), 1);
        chip.flash.ClearWrites();
        ASSERT_EQ(chip.cfi.Erase(0, 0x10), KVAPI_OK);
        EXPECT_EQ(chip.flash.Erases(), 1);
        // 0x80 and 0x30 belong to the erase sequence of command set 2, and 0x20 is the block erase
        // of command set 1. Both sets are checked for all three values.
        EXPECT_FALSE(chip.Wrote(0x80));
        EXPECT_FALSE(chip.Wrote(0x20));
        EXPECT_FALSE(chip.Wrote(0x30));
    }
}

TEST(CfiProtocolTest, LockedIntelSectorIsUnlockedBeforeItsErase)
{
    Chip chip(Set(1));
    // The lock must be in place before Identify, which is where the sector flags get their Locked
    // bit.
    chip.flash.Lock(1);
    ASSERT_EQ(chip.cfi.Identify(), KVAPI_OK);
    EXPECT_TRUE(chip.cfi.Protocol()->Sectors()[1].flags & CfiSector::Locked);
    EXPECT_FALSE(chip.cfi.Protocol()->Sectors()[0].flags & CfiSector::Locked);
    chip.flash.ClearWrites();
    ASSERT_EQ(chip.cfi.Erase(0x10000, 4), KVAPI_OK);
    const auto& w = chip.flash.Writes();
    const auto unlock = std::find(w.begin(), w.end(), std::pair<uint32_t, uint32_t>{0x8000, 0x60});
    // This has to be an ASSERT, because the next check dereferences the iterator.
    ASSERT_NE(unlock, w.end());
    // The confirm 0xD0 must directly follow the 0x60 setup at the same address, with no other
    // write between them.
    EXPECT_EQ(*(unlock + 1), (std::pair<uint32_t, uint32_t>{0x8000, 0xD0}));
    const auto erase = std::find(w.begin(), w.end(), std::pair<uint32_t, uint32_t>{0x8000, 0x20});
    // Compares positions in the log; the erase count below is what shows that the erase really
    // ran.
    EXPECT_LT(unlock, erase);
    EXPECT_FALSE(chip.flash.Locked(1));
    EXPECT_EQ(chip.flash.Erases(), 1);
}

TEST(CfiProtocolTest, FailingOperationsGiveTheirErrors)
{
    // The chip reports a failure (DQ5 / erase or program error) or stays busy for ever.
    const struct { int set; bool stuck; bool erase; KVAPI_RESULT want; } cases[] = {
        {2, false, true, KVAPI_E_EEPROM_FORMAT},
        {2, false, false, KVAPI_E_EEPROM_WRITE},
        {1, false, true, KVAPI_E_EEPROM_FORMAT},
        {1, false, false, KVAPI_E_EEPROM_WRITE},
        {2, true, true, KVAPI_E_TIMEOUT},
        {2, true, false, KVAPI_E_TIMEOUT},
        {1, true, true, KVAPI_E_TIMEOUT},
        {1, true, false, KVAPI_E_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.set << (c.stuck ? " stuck" : " failing") << (c.erase ? " erase" : " program"));
        Chip chip(Set(c.set));
        ASSERT_EQ(chip.cfi.Identify(), KVAPI_OK);
        if (!c.erase) {
            ASSERT_EQ(chip.cfi.Erase(0, 4), KVAPI_OK);  // the program's erase then has nothing to do
        }
        // Dropping the earlier writes makes sure that a 0xF0 found below was sent by the failing
        // operation. The fault is switched on only now, so that Identify and the preparing erase
        // succeed.
        chip.flash.ClearWrites();
        (c.stuck ? chip.flash.SetStuckBusy(true) : chip.flash.SetFailing(true));
        const uint8_t data[4] = {1, 2, 3, 4};
        EXPECT_EQ(c.erase ? chip.cfi.Erase(0, 4) : chip.cfi.Program(0, data, 4), c.want);
        if (c.set == 2 && !c.stuck) {
            EXPECT_TRUE(chip.Wrote(0xF0));  // reset after DQ5
        }
        EXPECT_TRUE(chip.EndsInReadArray());
    }
}

TEST(CfiProtocolTest, ChipReadyAfterTheCallerWasHeldUpIsNoTimeOut)
{
    // The caller is held up past every wait's bound (100 ms here) during the chip's last busy
    // status read; the next read finds it ready. Only a busy read begun after the bound times
    // out (a chip that stays busy: FailingOperationsGiveTheirErrors).
    enum Op { SectorErase, ChipErase, Program };
    const struct { int set; Op op; int busyReads; KVAPI_RESULT want; } cases[] = {
        {2, SectorErase, 4, KVAPI_OK},  // the erase-timer read, then one poll of three reads
        {2, ChipErase, 3, KVAPI_OK},
        {2, Program, 3, KVAPI_OK},
        {1, Program, 3, KVAPI_OK},
        // A block erase whose ready status is first seen after its maximum time stays a time-out.
        {1, SectorErase, 3, KVAPI_E_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.set << " op " << c.op);
        Chip chip(Set(c.set));
        std::fill(chip.flash.Memory().begin(), chip.flash.Memory().end(), 0x00);
        ASSERT_EQ(chip.cfi.Identify(), KVAPI_OK);
        if (c.op == Program) {
            ASSERT_EQ(chip.cfi.Erase(0, 4), KVAPI_OK);  // the program's erase then has nothing to do
        }
        // Set after Identify and the preparing erase, so the delay falls on the operation under
        // test.
        chip.flash.SetBusyReads(c.busyReads);
        chip.flash.HoldLastBusyRead(150);
        const uint8_t data[4] = {1, 2, 3, 4};
        const KVAPI_RESULT r = c.op == SectorErase ? chip.cfi.Erase(0, 4)
                             : c.op == ChipErase   ? chip.cfi.EraseChip()
                                                   : chip.cfi.Program(0, data, 4);
        EXPECT_EQ(r, c.want);
        // After a time-out nothing is claimed about the memory. On success the 0xFF bytes prove
        // the erase, since the memory was filled with zeros, and the values 1 and 4 are the first
        // and last data bytes.
        if (c.want == KVAPI_OK) {
            EXPECT_EQ(chip.flash.Memory()[0], c.op == Program ? 1 : 0xFF);
            EXPECT_EQ(chip.flash.Memory()[3], c.op == Program ? 4 : 0xFF);
        }
        EXPECT_TRUE(chip.EndsInReadArray());
    }
}
