// Firmware variants: the variant record of a PCI card's CFI flash, selecting a variant and
// rebooting, on a card HAL whose bridge reaches a simulated CFI flash; and the boot code
// of a PCIe card's package on a simulated card of the new driver.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Bb2/KvBb2Description.h"
#include "DeviceKit.h"
#include "FlashHals.h"
#include "KvDeviceInt.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "SimCards.h"
#include "sim/SimPcieFirmware.h"
#include "sim/SimScriptedBlock.h"
#include "sim/SimSpiFlash.h"
#include "Xp/Wire/FbCommands.h"

using namespace Kvapi;
using namespace fwkit;

namespace {

// Distance in bytes between blocks of the simulated chip; PutBlock and WordOf both scale their
// block number by it.
constexpr uint32_t BlockSize = 0x10000;

/// A two-port PCI card running variant 1 whose newest firmware version is known.
class VariantHal : public CfiHal
{
public:
    // Port whose exclusive claim is refused, counted from 0; -1 refuses none.
    int m_busyPort = -1;
    // The argument of each reboot request in call order, so tests can check both how many there
    // were and which value was passed.
    std::vector<int> m_reboots;

    KVAPI_RESULT GetDeviceInfo(KvaDeviceInfo* info) override
    {
        *info = KvaDeviceInfo{};
        info->m_TypeNumber = 2145;
        info->m_FirmwareVariant = 1;
        info->m_LastFirmwareVersion = 4;
        return KVAPI_OK;
    }
    // The base call comes first because it logs the claim in the board's m_Exclusive, which the
    // tests count. Its result is dropped: the answer depends on m_busyPort alone, and just for
    // claims of kind 3.
    KVAPI_RESULT ExclusiveAccess(int kind, int port) override
    {
        TestKvaHal::ExclusiveAccess(kind, port);
        return kind == 3 && port == m_busyPort ? KVAPI_E_IN_USE : KVAPI_OK;
    }
    KVAPI_RESULT GetDeviceNodeNames(std::vector<std::string>* names) override
    {
        names->assign(1, "/dev/Kva0");
        return KVAPI_OK;
    }
    // Nothing is really restarted, so the HAL and its flash can be inspected after a reboot
    // request.
    KVAPI_RESULT RebootDevice(int value) override
    {
        m_reboots.push_back(value);
        return KVAPI_OK;
    }
};

// Builds a table row with words 1 and 3 zero. The variant list carries its variant number in word
// 2, while the large-table test numbers its rows in word 0.
KvTableEntry Entry(int w0, int w2)
{
    return KvTableEntry{{w0, 0, w2, 0}};
}

// Holds a card device built by hand on a VariantHal instead of attaching to a simulated host.
// Tests change the board or flash through m_hal and then see how m_dev responds.
class KvDeviceVariantsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The HAL goes to the KvaDevice and that to m_dev, so the fixture deletes neither; m_hal
        // is a borrowed pointer for the tests.
        m_hal = new VariantHal;
        TestBoard& b = m_hal->Board();
        b.SetProp("PROGRAMMING_ITF", -1, 256);
        b.SetProp("REGISTERS_CFI", -1, BridgeBase);
        b.SetProp("PORT_COUNT", -1, 2);
        b.SetProp("REF_CLK_SUPPORTS_CNT", -1, 0);
        b.SetProp("REF_CLK_FREQ", -1, 27000000);
        b.SetProp("PROGRAMMING_SUPPORTS_FW_REBOOT", -1, 1);
        // A variant's index is its position in this table: variants 1, 3 and 5 have indexes 0, 1
        // and 2.
        b.m_Tables[{"DVC_FW_VARIANTS", -1}] = {Entry(0, 1), Entry(0, 3), Entry(0, 5)};
        auto* device = new KvaDevice(m_hal);
        ASSERT_EQ(device->InitPorts(), KVAPI_OK);
        m_dev.Hold(device);
        ASSERT_EQ(m_dev.Descriptor().m_FirmwareVariant, 1);
        // Word 0 is the active variant, then come the offered variants up to a 0, then a trailer.
        // Both blocks start out equal: selecting rewrites block 0, while block 1 keeps the
        // reference list.
        const std::vector<uint32_t> record = {1, 1, 3, 5, 0, 0x42};
        PutBlock(0, record);
        PutBlock(1, record);
    }

    // Fills the whole block with 0xFF before copying the words, so whatever lies past them reads
    // as erased flash. The words must fit in one block, as nothing checks the length.
    void PutBlock(int block, const std::vector<uint32_t>& words)
    {
        auto& mem = m_hal->m_chip.Memory();
        std::fill_n(mem.begin() + block * BlockSize, BlockSize, 0xFF);
        std::memcpy(mem.data() + block * BlockSize, words.data(), 4 * words.size());
    }

    // Takes the word number in units of four bytes: block 1, word 0 is read from byte offset
    // 65536. Copying avoids any alignment demand on the byte array.
    uint32_t WordOf(int block, int word) const
    {
        uint32_t v = 0;
        std::memcpy(&v, m_hal->m_chip.Memory().data() + block * BlockSize + 4 * word, 4);
        return v;
    }

    VariantHal* m_hal = nullptr;
    HoldingDeviceInt m_dev;
};

} // namespace

TEST_F(KvDeviceVariantsTest, RecordIsParsedAsTheFlashHoldsIt)
{
    // Sixteen words: active variant 7 and the entries 101 to 115. None of the entries is 0 or all
    // ones, so the list can end only in the tail a case appends at word 16.
    std::vector<uint32_t> full(16);
    for (uint32_t i = 0; i < 16; i++)
        full[i] = i == 0 ? 7 : 100 + i;
    struct Case
    {
        const char* what;
        std::vector<uint32_t> words;
        KVAPI_RESULT result;
        uint32_t active;
        size_t entries;
        int32_t trailer;
    };
    auto with = [&](std::vector<uint32_t> tail) {
        std::vector<uint32_t> w = full;
        w.insert(w.end(), tail.begin(), tail.end());
        return w;
    };
    // The trailer is the low half of the word after the end mark, so 0xBEEF0042 gives 0x42. In the
    // erased block word 0 is taken as the active variant and word 1 ends the list at once, leaving
    // 0xFFFF from word 2. In the last case word 16 holds 9, which is no end mark, so the record is
    // refused.
    const Case cases[] = {
        {"list ended by 0", {3, 1, 3, 5, 0, 0xBEEF0042}, KVAPI_OK, 3, 3, 0x42},
        {"list ended by all ones", {3, 9, 0xFFFFFFFF, 0x1234}, KVAPI_OK, 3, 1, 0x1234},
        {"erased block", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, KVAPI_OK, 0xFFFFFFFF, 0, 0xFFFF},
        {"fifteen entries and their 0", with({0, 0x7777}), KVAPI_OK, 7, 15, 0x7777},
        {"fifteen entries without their 0", with({9, 0x7777}), KVAPI_E_NOT_FOUND, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PutBlock(1, c.words);
        FwVariantRecord record;
        ASSERT_EQ(m_dev.ReadVariantRecord(1, record), c.result);
        if (c.result != KVAPI_OK)
            continue;
        EXPECT_EQ(record.m_Active, c.active);
        EXPECT_EQ(record.m_List.size(), c.entries);
        EXPECT_EQ(record.m_Trailer, c.trailer);
    }
}

TEST_F(KvDeviceVariantsTest, VariantListIsReadWhole)
{
    int index = -1;
    ASSERT_EQ(m_dev.GetFirmwareVariantIndex(5, index), KVAPI_OK);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(m_dev.GetFirmwareVariantIndex(4, index), KVAPI_E_NOT_FOUND);

    // More than 16 entries take a second read with room for all of them.
    auto& table = m_hal->Board().m_Tables[{"DVC_FW_VARIANTS", -1}];
    table.clear();
    // The variants are 10 to 29, so 28 sits at index 18, beyond the first 16 entries, and is found
    // only if the second read happens.
    for (int i = 0; i < 20; i++)
        table.push_back(Entry(0, 10 + i));
    // Forgets the reads made by the lookups above, so that the count below covers one lookup.
    m_hal->Board().m_Calls.clear();
    ASSERT_EQ(m_dev.GetFirmwareVariantIndex(28, index), KVAPI_OK);
    EXPECT_EQ(index, 18);
    EXPECT_EQ(m_hal->Board().Count("GetTableProperty"), 2);

    table.clear();
    EXPECT_EQ(m_dev.GetFirmwareVariantIndex(1, index), KVAPI_E_NOT_FOUND) << "an empty list";
    KvDeviceInt detached;
    EXPECT_EQ(detached.GetFirmwareVariantIndex(1, index), KVAPI_E_NOT_ATTACHED);
}

TEST_F(KvDeviceVariantsTest, SelectingAVariantWritesBlockZeroAndReboots)
{
    int32_t active = -1;
    ASSERT_EQ(m_dev.GetActiveVariantIndex(active), KVAPI_OK);
    EXPECT_EQ(active, 0);

    // KVAPI_E_RESTART_REQD is the success answer here: the record is written and the reboot has
    // been requested.
    ASSERT_EQ(m_dev.SelectFirmwareVariant(5, false, false), KVAPI_E_RESTART_REQD);
    EXPECT_EQ(m_hal->m_reboots, std::vector<int>{10});
    // The upper half of the last word was 0 before and is now 0xFFFF, which shows that the block
    // was erased and just 16 bits of the trailer were put back.
    const std::vector<uint32_t> want = {5, 1, 3, 5, 0, 0xFFFF0042};  // a 16-bit value, then erased
    for (int w = 0; w < int(want.size()); w++)
        EXPECT_EQ(WordOf(0, w), want[size_t(w)]) << "word " << w;
    EXPECT_EQ(WordOf(1, 0), 1u) << "the reference list stays";
    ASSERT_EQ(m_dev.GetActiveVariantIndex(active), KVAPI_OK);
    EXPECT_EQ(active, 2);

    // Without the reboot the selection is written all the same.
    ASSERT_EQ(m_dev.SelectFirmwareVariant(3, false, true), KVAPI_OK);
    EXPECT_EQ(WordOf(0, 0), 3u);
    // Still the one reboot from the first selection.
    EXPECT_EQ(m_hal->m_reboots.size(), 1u);
}

TEST_F(KvDeviceVariantsTest, NothingIsWrittenUnlessAChangeGoesAhead)
{
    struct Case
    {
        const char* what;
        int variant;
        bool prepareOnly;
        int busyPort;
        KVAPI_RESULT result;
        // Expected number of exclusive claims of kind 3. Zero shows that the answer was found
        // before any port was tried; two means both ports were.
        int probes;
    };
    const Case cases[] = {
        {"already active", 1, false, -1, KVAPI_OK, 0},
        {"prepare only", 3, true, -1, KVAPI_OK, 2},
        {"a port in use", 3, false, 1, KVAPI_E_IN_USE, 2},
        {"not offered", 7, false, -1, KVAPI_E_NOT_FOUND, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_hal->m_busyPort = c.busyPort;
        // The claim log outlives a case, so it is emptied to count each case on its own.
        m_hal->Board().m_Exclusive.clear();
        const int erases = m_hal->m_chip.Erases();
        EXPECT_EQ(m_dev.SelectFirmwareVariant(c.variant, c.prepareOnly, false), c.result);
        // An unchanged erase count catches a rewrite with identical content, which comparing word
        // 0 alone would miss.
        EXPECT_EQ(m_hal->m_chip.Erases(), erases);
        EXPECT_EQ(WordOf(0, 0), 1u);
        EXPECT_TRUE(m_hal->m_reboots.empty());
        int probes = 0;
        for (const auto& [kind, port] : m_hal->Board().m_Exclusive)
            probes += kind == 3;
        EXPECT_EQ(probes, c.probes);
    }
}

TEST_F(KvDeviceVariantsTest, RebootNeedsTheCapabilityAndFreePorts)
{
    struct Case
    {
        const char* what;
        int capability;  ///< -1: no property
        int busyPort;
        KVAPI_RESULT result;
        size_t reboots;
    };
    // A missing property and a property of 0 give different errors, and a busy port stops the
    // reboot even on a card that can do it.
    const Case cases[] = {
        {"no property", -1, -1, KVAPI_E_NOT_FOUND, 0},
        {"cannot reboot", 0, -1, KVAPI_E_NOT_SUPPORTED, 0},
        {"a port in use", 1, 0, KVAPI_E_IN_USE, 0},
        {"reboots", 1, -1, KVAPI_E_RESTART_REQD, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The board is shared by the cases, so each one sets or removes the property itself.
        if (c.capability < 0)
            m_hal->Board().m_Props.erase({"PROGRAMMING_SUPPORTS_FW_REBOOT", -1});
        else
            m_hal->Board().SetProp("PROGRAMMING_SUPPORTS_FW_REBOOT", -1, c.capability);
        m_hal->m_busyPort = c.busyPort;
        m_hal->m_reboots.clear();
        EXPECT_EQ(m_dev.RebootFirmware(), c.result);
        EXPECT_EQ(m_hal->m_reboots.size(), c.reboots);
    }
    KvDeviceInt detached;
    EXPECT_EQ(detached.RebootFirmware(), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(detached.SelectFirmwareVariant(1, false, false), KVAPI_E_NOT_ATTACHED);
}

TEST_F(KvDeviceVariantsTest, RestartAndWholeTables)
{
    // Not a type of the 5000s: the device's own reboot with 0, after the selection is kept.
    EXPECT_EQ(m_dev.RestartFirmware(), KVAPI_OK);
    EXPECT_EQ(m_hal->m_reboots, std::vector<int>{0});
    EXPECT_EQ(WordOf(0, 0), 1u);

    // A table of more than 512 entries takes a second read; the port counts from 1.
    auto& table = m_hal->Board().m_Tables[{"SOME_TABLE", 1}];
    for (int i = 0; i < 600; i++)
        table.push_back(Entry(i, 0));
    std::vector<KvTableEntry> entries;
    ASSERT_EQ(m_dev.GetPropertyTableList(2, "SOME_TABLE", entries), KVAPI_OK);
    ASSERT_EQ(entries.size(), 600u);
    // The last row proves that the second read delivered the whole table and not just its first
    // 512 entries.
    EXPECT_EQ(entries[599].m_word[0], 599);
    EXPECT_EQ(m_dev.GetPropertyTableList(1, "SOME_TABLE", entries), KVAPI_E_NOT_FOUND);
    // The vector still held 600 rows from the call before; a failed read must not leave them
    // there.
    EXPECT_TRUE(entries.empty());

    KvBb2Description description;
    EXPECT_EQ(m_dev.GetDeviceDescription(description), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_dev.SwitchFirmwareVariant(3, false, false), KVAPI_E_NOT_SUPPORTED);
}

TEST(KvDeviceBb2VariantsTest, NewGenerationDeviceBootsTheVariantAndComesBack)
{
    KvSim::SimHost sim;
    // The node is the simulated device itself, kept to look at port claims and received commands
    // from the far side.
    auto& node = devkit::AddBb2Device(sim, 0, 2178000051, 2178, 2);
    KvDeviceInt dev;
    ASSERT_EQ(dev.AttachToSerialInt(2178000051, false), KVAPI_OK);
    KvBb2Description description;
    EXPECT_EQ(dev.GetDeviceDescription(description), KVAPI_OK);

    EXPECT_EQ(dev.SelectFirmwareVariant(3, false, true), KVAPI_E_INVALID_ARG) << "it always reboots";
    EXPECT_EQ(dev.SelectFirmwareVariant(3, true, false), KVAPI_OK);
    EXPECT_EQ(node.ExclusiveHolder(0), nullptr) << "the ports' claims are given back";
    EXPECT_EQ(node.ExclusiveHolder(1), nullptr);
    // Preparing must stop short of sending the command that boots variant 3.
    EXPECT_NE(node.LastCommand11(), 3);

    // Unlike the PCI card, this returns KVAPI_OK and not KVAPI_E_RESTART_REQD, as the device is
    // already back when the call ends.
    ASSERT_EQ(dev.SelectFirmwareVariant(3, false, false), KVAPI_OK);
    EXPECT_EQ(node.LastCommand11(), 3);
    EXPECT_TRUE(dev.IsAttached()) << "attached again by its serial number";
    EXPECT_EQ(dev.Descriptor().m_Serial, 2178000051);
}

namespace {

// A simulated PCIe card whose package describes two variants by boot code. Switching is judged by
// the first bytes of the flash, which hold the code of the selected variant.
class PcieVariantsTest : public SimCardsTest
{
protected:
    void SetUp() override
    {
        AddCards({Card(5086200015)});
        KvSim::SimRelease release;
        release.m_version = 7;
        release.m_buildDate = "2024-03-07 09:05";
        // Variants are selected by the numbers 1 and 2, and their boot codes are hex text written
        // as bytes in reading order: 0xA0B1C2 becomes A0, B1, C2.
        release.m_variants = {
            {.m_mnemonic = "KVA5086_1", .m_version = 7, .m_buildDate = "2024-03-07 09:05",
             .m_bootCode = "0x0102"},
            {.m_mnemonic = "KVA5086_2", .m_version = 7, .m_buildDate = "2024-03-07 09:05",
             .m_bootCode = "0xA0B1C2"},
        };
        m_flash = &KvSim::SimAddFirmwareFlash(*m_cards[0], 0x20000,
                                              KvSim::SimReleaseDocument(release));
        // Puts variant 1's boot code at the start of the flash, so the card begins with variant 1
        // selected.
        m_flash->Load(0, {0x01, 0x02});
    }

    // Kept out of SetUp so that a test can add blocks to the card before the device attaches.
    void Attach() { ASSERT_EQ(m_dev.AttachToSerialInt(5086200015, false), KVAPI_OK); }

    // Returns a copy, so a head taken earlier stays as it was when the flash is written later.
    std::vector<uint8_t> Head(size_t n) const
    {
        return std::vector<uint8_t>(m_flash->Memory().begin(), m_flash->Memory().begin() + n);
    }

    KvSim::SimSpiFlash* m_flash = nullptr;
    KvDeviceInt m_dev;
};

} // namespace

TEST_F(PcieVariantsTest, SwitchWritesTheVariantsBootCode)
{
    Attach();
    const std::vector<uint8_t> before = Head(3);
    // Nothing has to change, so this succeeds although the card offers no way to reboot.
    EXPECT_EQ(m_dev.SelectFirmwareVariant(1, false, false), KVAPI_OK) << "running, same boot code";
    EXPECT_EQ(m_dev.SelectFirmwareVariant(2, true, false), KVAPI_OK);
    EXPECT_EQ(Head(3), before) << "prepare only";
    EXPECT_EQ(m_dev.SelectFirmwareVariant(3, false, false), KVAPI_E_NOT_FOUND);

    ASSERT_EQ(m_dev.SelectFirmwareVariant(2, false, true), KVAPI_OK);
    EXPECT_EQ(Head(3), (std::vector<uint8_t>{0xA0, 0xB1, 0xC2}));
    // The card has no reboot block and says nothing of rebooting.
    EXPECT_EQ(m_dev.SelectFirmwareVariant(1, false, false), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(Head(2), (std::vector<uint8_t>{0x01, 0x02}));
}

TEST_F(PcieVariantsTest, SwitchRebootsThroughTheMultiBootBlock)
{
    // Must be on the card before Attach() so that the device finds it; without it the switch would
    // end in KVAPI_E_NOT_FOUND as in the test above.
    KvSim::SimScriptedBlock& mbc = KvSim::SimAddMultiBoot(
        *m_cards[0], *m_flash, 0xE000, {{"CPB0", 0x18000, 0x1000}}, {{0x4000, 0}});
    Attach();
    EXPECT_EQ(m_dev.SelectFirmwareVariant(2, false, false), KVAPI_E_RESTART_REQD);
    EXPECT_EQ(mbc.Calls(KvWire::FbCmd::MBCREBOOT::Reboot), 1);
    EXPECT_EQ(Head(3), (std::vector<uint8_t>{0xA0, 0xB1, 0xC2}));
}
