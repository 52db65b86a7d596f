// The firmware flash of a PCIe card of the new driver through its device object: the
// release record and its cache, the status, the image and the multi-boot reboot.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Device/Pcie/PcieDevice.h"
#include "Proxy/Core/KvProxy.h"
#include "SimCards.h"
#include "sim/SimPcieFirmware.h"
#include "sim/SimScriptedBlock.h"
#include "sim/SimSpiFlash.h"
#include "support/FbCodes.h"

using namespace Kvapi;
using KvSim::SimSpiFlash;
namespace FbCmd = KvWire::FbCmd;

namespace {

// Size of the simulated flash region, 128 KiB. The partitions below, such as 0x18000 with length
// 0x1000, have to end inside it, and kRegion + 1 serves as the smallest size that is too large.
constexpr uint32_t kRegion = 0x20000;
// Resource id under which the tests ask the card who holds the flash; a null holder means that
// exclusive access was given back.
constexpr uint32_t kFlashId = 0x6F0;

// Builds a release record whose variants share its version and build date, so a test picks just
// the version and the variant numbers: Release(9, {1, 2}) yields the variants KVA5086_1 and
// KVA5086_2. The date matters to the status test, which compares it with the driver's table.
KvSim::SimRelease Release(int version, const std::vector<int>& variants)
{
    KvSim::SimRelease r;
    r.m_mnemonic = "KVA5086";
    r.m_version = version;
    r.m_buildDate = "2024-03-07 09:05";
    for (int n : variants)
        r.m_variants.push_back({.m_mnemonic = "KVA5086_" + std::to_string(n),
                                .m_version = version,
                                .m_buildDate = "2024-03-07 09:05"});
    return r;
}

// Fixture with one simulated card. The flash is a separate step, so that a test can leave it out;
// a test that wants it calls AddFlash, changes the flash if needed, and then opens the device with
// Attach.
class PcieFirmwareTest : public SimCardsTest
{
protected:
    // Runs before the base class is torn down, so the device is released while the simulated host
    // still exists. The pointer stays null in tests that create their devices on a host of their
    // own.
    ~PcieFirmwareTest() override
    {
        if (m_Device != nullptr)
            m_Device->Release();
    }

    void SetUp() override { AddCards({Card(5086200015)}); }

    void AddFlash(const std::string& document)
    {
        m_Flash = &KvSim::SimAddFirmwareFlash(*m_cards[0], kRegion, document);
    }

    // Opens the card by its serial number. It returns void because the ASSERT macros leave the
    // function with a plain return.
    void Attach()
    {
        int count = 0, typeCounter = 0;
        ASSERT_EQ(PcieDevice::Create(1, 0, 0, &count, nullptr, &m_Device, -1, -1, -1, 0,
                                     &typeCounter, 5086200015, false),
                  KVAPI_OK);
        m_Pcie = dynamic_cast<PcieDevice*>(m_Device);
        ASSERT_NE(m_Pcie, nullptr);
        // Opening the device sends requests of its own; dropping them lets FlashRequests count
        // just what the test triggers afterwards.
        m_host.ClearRequests();
    }

    // Counts the requests that reached the flash block since the last ClearRequests. Zero is the
    // tests' proof that an answer came from the cache.
    int FlashRequests() const
    {
        int n = 0;
        for (const KvSim::SimRequest& r : m_host.Requests())
            n += r.m_code == kvtest::FbCode::SPIMF;
        return n;
    }

    // Write protection and exclusive access are back as they were.
    void ExpectFlashReleased() const
    {
        // Goes through m_Flash, so AddFlash must have run before this helper is used.
        EXPECT_TRUE(m_Flash->WriteProtected());
        EXPECT_EQ(m_cards[0]->Holder(kFlashId, -1), nullptr);
    }

    // The reference that Create handed out, released in the destructor. m_Pcie is the same object
    // under its concrete type and must not be released a second time.
    Device* m_Device = nullptr;
    PcieDevice* m_Pcie = nullptr;
    SimSpiFlash* m_Flash = nullptr;
};

} // namespace

TEST_F(PcieFirmwareTest, ReleaseRecordIsReadOnceFromTheFlash)
{
    AddFlash(KvSim::SimReleaseDocument(Release(9, {1, 2})));
    Attach();
    KvFirmwareReleaseInfo record;
    ASSERT_EQ(m_Pcie->GetFirmwareReleaseInfo(&record, false), KVAPI_OK);
    EXPECT_EQ(record.m_Version, 9);
    // Day 7 comes out of the text "2024-03-07 09:05", so this also checks that the build date is
    // parsed and not just stored.
    EXPECT_EQ(record.m_BuildDay, 7);
    EXPECT_EQ(record.m_Variants.size(), 2u);
    // Shows that the counter sees flash traffic at all; without it the zero expected below would
    // prove nothing.
    EXPECT_GT(FlashRequests(), 0);
    ExpectFlashReleased();

    // From here on a request can come only from the second query or from LastFirmwareVersion, and
    // both have to be served from the record kept by the first.
    m_host.ClearRequests();
    KvFirmwareReleaseInfo again;
    ASSERT_EQ(m_Pcie->GetFirmwareReleaseInfo(&again, false), KVAPI_OK);
    EXPECT_EQ(again.m_Variants.size(), 2u);
    EXPECT_EQ(m_Pcie->LastFirmwareVersion(), 9);
    EXPECT_EQ(FlashRequests(), 0);
}

TEST_F(PcieFirmwareTest, AFailedReadIsKeptUntilARefresh)
{
    // An erased flash: no terminator anywhere up to the region's end.
    AddFlash("");
    Attach();
    KvFirmwareReleaseInfo record;
    EXPECT_EQ(m_Pcie->GetFirmwareReleaseInfo(&record, false), KVAPI_E_NOT_FOUND);
    ExpectFlashReleased();
    m_host.ClearRequests();
    // The failure is cached like a success: the same error comes back without the flash being
    // scanned again. Otherwise each query on a card without a record would repeat the whole
    // search.
    EXPECT_EQ(m_Pcie->GetFirmwareReleaseInfo(&record, false), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(FlashRequests(), 0);
    // With no record kept, both the version and the status report -1, which cannot be mistaken for
    // a version or for status 0.
    EXPECT_EQ(m_Pcie->LastFirmwareVersion(), -1);
    EXPECT_EQ(m_Pcie->GetFirmwareStatus(), -1);

    std::string text = KvSim::SimReleaseDocument(Release(4, {1}));
    std::vector<uint8_t> bytes(text.begin(), text.end());
    // The reader finds the end of the document by its zero byte, and Load stores just the bytes
    // given, so the terminator has to be added by hand.
    bytes.push_back(0);
    m_Flash->Load(KvSim::SimReleaseAddress, bytes);
    // The second argument forces a new read. With false the kept failure would be returned,
    // although the flash now holds a valid document; the refreshed record then also feeds
    // LastFirmwareVersion.
    ASSERT_EQ(m_Pcie->GetFirmwareReleaseInfo(&record, true), KVAPI_OK);
    EXPECT_EQ(record.m_Version, 4);
    EXPECT_EQ(m_Pcie->LastFirmwareVersion(), 4);
}

// The region size is the driver's word: nothing is sized from it beyond what the flash
// gives, and an image read larger than the region is refused before anything is taken.
TEST_F(PcieFirmwareTest, ARegionSizeFromTheDriverSizesNothingAhead)
{
    AddFlash(KvSim::SimReleaseDocument(Release(6, {1})));
    // A claim of almost 2 GiB for a flash of 128 KiB. The record must still be found, because the
    // search ends at the document's terminator.
    m_Flash->SetReportedSize(0x7FFFFFF0);
    Attach();
    KvFirmwareReleaseInfo record;
    ASSERT_EQ(m_Pcie->GetFirmwareReleaseInfo(&record, true), KVAPI_OK);
    EXPECT_EQ(record.m_Version, 6);
    ExpectFlashReleased();

    m_Flash->SetReportedSize(0);
    // Three marker bytes, so that the size check below shows whether the refused read had already
    // resized the caller's buffer.
    std::vector<uint8_t> image(3, 0xAB);
    EXPECT_EQ(m_Pcie->ReadFirmwareImage(&image, int(kRegion) + 1), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(image.size(), 3u);
    ExpectFlashReleased();
}

TEST_F(PcieFirmwareTest, WithoutTheFlashNothingIsCached)
{
    // AddFlash is left out on purpose: the card has no firmware flash, no multi-boot block and no
    // plain reboot block, so each call has to report that it is not supported.
    Attach();
    KvFirmwareReleaseInfo record;
    EXPECT_EQ(m_Pcie->GetFirmwareReleaseInfo(&record, false), KVAPI_E_NOT_SUPPORTED);
    std::vector<uint8_t> image;
    EXPECT_EQ(m_Pcie->ReadFirmwareImage(&image, 16), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_Pcie->WriteFirmwareImage(image), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_Pcie->RebootDevice(0), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(PcieFirmwareTest, StatusFromTheFlashAndTheDriversFirmwareTable)
{
    // The flash holds version 9 built on 2024-03-07 in each case; only the driver's properties
    // change. A last version of 10 makes the card older (2), 8 makes it newer (3). With 9 the
    // build date decides: equal gives 0, different 4, absent 1. A set obsolete flag gives 5 even
    // though version and date match.
    const struct
    {
        const char* name;
        int64_t lastVersion;  // -1: no "FIRMWARE_LAST_VER"
        const char* date;     // null: no build date of the version
        int obsolete;         // -1: no obsolete flag
        int status;
    } cases[] = {
        {"up to date", 9, "2024-03-07 09:05", -1, 0},
        {"other build", 9, "2024-03-08 09:05", 0, 4},
        {"no date", 9, nullptr, -1, 1},
        {"older", 10, "2024-03-07 09:05", 0, 2},
        {"newer", 8, nullptr, -1, 3},
        {"obsolete", 9, "2024-03-07 09:05", 1, 5},
        {"unknown", -1, "2024-03-07 09:05", -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each case, since a property set for one case would otherwise still be
        // there in the next.
        KvSim::SimHost host;
        KvSim::SimPcieCard& card = KvSim::SimPcieCard::AddTo(host, 0, Card(5086200015));
        KvSim::SimAddFirmwareFlash(card, kRegion, KvSim::SimReleaseDocument(Release(9, {1, 3})));
        // A property is left out rather than set to a default, because absence is a case of its
        // own: a missing last version must give -1, and an obsolete flag of 0 must act like no
        // flag.
        if (c.lastVersion >= 0)
            card.SetProperty("FIRMWARE_LAST_VER", -1, c.lastVersion);
        if (c.date != nullptr)
            card.SetStringProperty("FIRMWARE_RELEASE_BUILD_DATE_9", -1, c.date);
        if (c.obsolete >= 0)
            card.SetProperty("FIRMWARE_RELEASE_OBSOLETE_9", -1, c.obsolete);
        Device* device = nullptr;
        int count = 0, typeCounter = 0;
        ASSERT_EQ(PcieDevice::Create(1, 0, 0, &count, nullptr, &device, -1, -1, -1, 0,
                                     &typeCounter, 5086200015, false),
                  KVAPI_OK);
        EXPECT_EQ(static_cast<PcieDevice*>(device)->GetFirmwareStatus(), c.status);
        // Must come before the end of the loop body, where the host that the device talks to is
        // destroyed.
        device->Release();
    }
}

TEST_F(PcieFirmwareTest, ImageWriteKeepsTheReleaseDocument)
{
    AddFlash(KvSim::SimReleaseDocument(Release(9, {1})));
    // Taken as a copy, because the write below changes the flash memory that it is compared with.
    const std::vector<uint8_t> before = m_Flash->Memory();
    Attach();
    // 5000 is no multiple of 4096, so the image ends in the middle of such a stretch, and whatever
    // the write erases behind that end has to be put back.
    std::vector<uint8_t> image(5000);
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, as 7 is odd, so
    // bytes that are shifted or swapped within that distance show up in the comparison.
    for (size_t i = 0; i < image.size(); i++)
        image[i] = uint8_t(i * 7 + 3);
    ASSERT_EQ(m_Pcie->WriteFirmwareImage(image), KVAPI_OK);
    ExpectFlashReleased();
    const std::vector<uint8_t>& after = m_Flash->Memory();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin()));
    // From offset 5000 to the end of the region nothing may have changed, which includes the
    // release document.
    EXPECT_TRUE(std::equal(before.begin() + image.size(), before.end(), after.begin() + image.size()));
    KvFirmwareReleaseInfo record;
    // The refresh makes this a real read of the flash, not an answer from the cache.
    EXPECT_EQ(m_Pcie->GetFirmwareReleaseInfo(&record, true), KVAPI_OK);

    std::vector<uint8_t> read;
    ASSERT_EQ(m_Pcie->ReadFirmwareImage(&read, 100), KVAPI_OK);
    EXPECT_EQ(read, std::vector<uint8_t>(image.begin(), image.begin() + 100));
    ExpectFlashReleased();

    // Longer than the region: refused before anything is erased.
    EXPECT_EQ(m_Pcie->WriteFirmwareImage(std::vector<uint8_t>(kRegion + 1, 0)),
              KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_Flash->Memory(), after);
}

TEST_F(PcieFirmwareTest, AFaultAtEachStepOfTheWriteGivesTheFlashBack)
{
    AddFlash(KvSim::SimReleaseDocument(Release(9, {1})));
    Attach();
    // The fill value differs from the 0xFF of erased NOR flash, so an area that was erased but not
    // programmed cannot pass for the written image.
    const std::vector<uint8_t> image(300, 0x5A);
    // The write has to fail for each of these commands, so it must issue all five, reading and
    // erasing included. An armed failure that it never reached would let it succeed and fail the
    // test.
    for (int32_t command : {int32_t(FbCmd::SPIMF::GetProperties),
                            int32_t(FbCmd::SPIMF::SetWriteProtect), int32_t(FbCmd::SPIMF::Read),
                            int32_t(FbCmd::SPIMF::Erase), int32_t(FbCmd::SPIMF::Write)}) {
        SCOPED_TRACE(command);
        m_Flash->FailNext(command, KvWire::DRV_E_INVALID_ARG);
        EXPECT_TRUE(KvapiFailed(m_Pcie->WriteFirmwareImage(image)));
        ExpectFlashReleased();
        std::vector<uint8_t> read;
        // The write used up the first failure, so it is armed again for the read. A read needs the
        // properties, the write protection and the read command, but neither erases nor programs,
        // hence the two exceptions in the check.
        m_Flash->FailNext(command, KvWire::DRV_E_INVALID_ARG);
        EXPECT_TRUE(KvapiFailed(m_Pcie->ReadFirmwareImage(&read, 16)) ||
                    command == FbCmd::SPIMF::Erase || command == FbCmd::SPIMF::Write);
        m_Flash->FailNext(command, KvWire::DRV_OK);  // clear what the read did not use
        ExpectFlashReleased();
    }
    // Programming that does not stick is found when the flash is read back.
    m_Flash->SetIgnoreWrites(true);
    EXPECT_EQ(m_Pcie->WriteFirmwareImage(image), KVAPI_E_DEV_DRIVER);
    ExpectFlashReleased();
}

namespace {

struct BootCase
{
    const char* name;
    std::vector<KvSim::SimPartition> partitions;
    // Each entry is the low and the high 32-bit word of a flash position: {0x200000, 1} stands for
    // 0x100200000.
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    KVAPI_RESULT result;
    // Compared only when a reboot is expected; the failing cases leave it 0.
    uint64_t position;
};

} // namespace

TEST_F(PcieFirmwareTest, RebootTakesTheNewestBootEntry)
{
    // CPB0 is the second partition, so the boot table has to be found by name and not by taking
    // the first one.
    const std::vector<KvSim::SimPartition> parts = {{"FW0", 0x1000, 0x4000}, {"CPB0", 0x18000, 0x1000}};
    // The last entry that is neither all zeros nor all ones wins. In the first case entries 2 and
    // 3 are passed over as empty, and entry 1 beats entry 0.
    const BootCase cases[] = {
        {"newest non-empty", parts,
         {{0x100000, 0}, {0x200000, 1}, {0, 0}, {0xFFFFFFFF, 0xFFFFFFFF}}, KVAPI_OK,
         0x100200000ull},
        {"only the first", parts, {{0x4000, 0}, {0xFFFFFFFF, 0xFFFFFFFF}}, KVAPI_OK, 0x4000},
        {"all empty", parts, {{0xFFFFFFFF, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}},
         KVAPI_E_NOT_FOUND, 0},
        {"no table", {{"FW0", 0x1000, 0x4000}}, {{0x4000, 0}}, KVAPI_E_NOT_FOUND, 0},
        // A name that fills its whole field has no end: it is not "CPB0" followed by more.
        {"unterminated name", {{"CPB0CPB0CPB0CPB0", 0x18000, 0x1000}}, {{0x4000, 0}},
         KVAPI_E_NOT_FOUND, 0},
    };
    for (const BootCase& c : cases) {
        SCOPED_TRACE(c.name);
        KvSim::SimHost host;
        KvSim::SimPcieCard& card = KvSim::SimPcieCard::AddTo(host, 0, Card(5086200015));
        SimSpiFlash& flash = KvSim::SimAddFirmwareFlash(card, kRegion, "");
        // The directory lies at 0xE000 here and at 0x8000 in the tests that follow, so the lookup
        // has to cope with both places.
        KvSim::SimScriptedBlock& mbc = KvSim::SimAddMultiBoot(card, flash, 0x10000 - 0x2000,
                                                              c.partitions, c.entries);
        Device* device = nullptr;
        int count = 0, typeCounter = 0;
        ASSERT_EQ(PcieDevice::Create(1, 0, 0, &count, nullptr, &device, -1, -1, -1, 0,
                                     &typeCounter, 5086200015, false),
                  KVAPI_OK);
        // The 77 must not reach the card: with multi-boot the command carries the position from
        // the boot table instead, as the comparison with c.position shows.
        EXPECT_EQ(device->RebootDevice(77), c.result);
        // Without a usable entry the reboot command must not be sent at all; an error code alone
        // would not show that.
        EXPECT_EQ(mbc.Calls(FbCmd::MBCREBOOT::Reboot), c.result == KVAPI_OK ? 1 : 0);
        if (c.result == KVAPI_OK) {
            uint64_t sent = 0;
            const auto args = mbc.LastArguments(FbCmd::MBCREBOOT::Reboot);
            ASSERT_GE(args.size(), sizeof sent);
            // The position is the first 64-bit value of the arguments. They are plain bytes, so
            // they are copied out instead of being read through a cast pointer.
            std::memcpy(&sent, args.data(), sizeof sent);
            EXPECT_EQ(sent, c.position);
        }
        // The same checks as in ExpectFlashReleased, which looks at the fixture's card and not at
        // the one made for this case.
        EXPECT_TRUE(flash.WriteProtected());
        EXPECT_EQ(card.Holder(kFlashId, -1), nullptr);
        device->Release();
    }
}

TEST_F(PcieFirmwareTest, BootTableOutsideItsBlockIsRefused)
{
    SimSpiFlash& flash = KvSim::SimAddFirmwareFlash(*m_cards[0], kRegion, "");
    KvSim::SimScriptedBlock& mbc = KvSim::SimAddMultiBoot(
        *m_cards[0], flash, 0x8000, {{"CPB0", 0x18000, 0x1000}}, {{0x4000, 0}});
    // The same table with its entry array placed at the block's last word.
    std::vector<uint8_t> table = KvSim::SimBootTable({{0x4000, 0}}, 4092);
    // The flash holds the table with reversed bits, so a table built by hand must be reversed
    // before it replaces the good one at 0x18000.
    KvSim::SimReverseBits(&table);
    flash.Load(0x18000, table);
    Attach();
    // Starts with a dummy element, so that the empty result proves that the failing call cleared
    // the list.
    std::vector<uint64_t> positions{1};
    EXPECT_EQ(m_Pcie->ReadBootTable(&positions), KVAPI_E_NOT_FOUND);
    EXPECT_TRUE(positions.empty());
    EXPECT_EQ(m_Pcie->RebootDevice(0), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(mbc.Calls(FbCmd::MBCREBOOT::Reboot), 0);
}

// Each header word of the directory and of the boot table that the flash may hold wrong.
TEST_F(PcieFirmwareTest, DirectoryAndBootTableHeadersAreChecked)
{
    // One 32-bit word to overwrite at byte offset "at", in the partition directory or in the boot
    // table, counted in the layout before the bits are reversed.
    struct Edit
    {
        bool directory;
        uint32_t at;
        uint32_t value;
    };
    // Offset 16 of the boot table holds where the entries start and offset 20 how many there are.
    // With a start of 24, 509 entries end at 24 + 509 x 8 = 4096, exactly the end of the block,
    // which is why a bounds check alone would accept them.
    const struct
    {
        const char* name;
        std::vector<Edit> edits;
    } cases[] = {
        {"directory magic", {{true, 0, 0x57713428}}},
        {"directory of 127 entries", {{true, 8, 127}}},
        {"boot table magic", {{false, 0, 0x57789608}}},
        // Small enough an offset that only the entry limit refuses 509 entries.
        {"boot table of 509 entries", {{false, 16, 24}, {false, 20, 509}}},
        {"entries off a word", {{false, 16, 26}}},
        {"entries past the block", {{false, 16, 4100}}},
    };
    const std::vector<KvSim::SimPartition> parts = {{"CPB0", 0x18000, 0x1000}};
    SimSpiFlash& flash = KvSim::SimAddFirmwareFlash(*m_cards[0], kRegion, "");
    KvSim::SimAddMultiBoot(*m_cards[0], flash, 0x8000, parts, {{0x4000, 0}});
    Attach();
    std::vector<uint64_t> positions;
    // The unedited table has to be readable first; otherwise the cases below could return "not
    // found" for a reason unrelated to their edit.
    ASSERT_EQ(m_Pcie->ReadBootTable(&positions), KVAPI_OK);
    ASSERT_EQ(positions, std::vector<uint64_t>{0x4000});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Directory and table are rebuilt and reloaded for each case, so the edit of one case does
        // not carry over into the next.
        std::vector<uint8_t> dir = KvSim::SimPartitionDirectory(parts);
        std::vector<uint8_t> table = KvSim::SimBootTable({{0x4000, 0}});
        for (const Edit& e : c.edits)
            std::memcpy((e.directory ? dir : table).data() + e.at, &e.value, sizeof e.value);
        // An entry where the edited offset points, so that only the check refuses it.
        uint32_t offset = 0;
        std::memcpy(&offset, table.data() + 16, sizeof offset);
        // An offset whose 8 bytes would not fit into the built table gets no entry, which keeps
        // the copy inside the vector.
        if (offset + 8 <= table.size()) {
            const uint32_t entry[2] = {0x4000, 0};
            std::memcpy(table.data() + offset, entry, sizeof entry);
        }
        KvSim::SimReverseBits(&dir);
        KvSim::SimReverseBits(&table);
        flash.Load(0x8000, dir);
        flash.Load(0x18000, table);
        positions = {1};
        EXPECT_EQ(m_Pcie->ReadBootTable(&positions), KVAPI_E_NOT_FOUND);
        EXPECT_TRUE(positions.empty());
    }
}

TEST_F(PcieFirmwareTest, WithoutMultiBootThePlainRebootTakesTheValue)
{
    // The card takes over the block; the reference is kept to read the recorded arguments later.
    auto& reboot = static_cast<KvSim::SimScriptedBlock&>(m_cards[0]->AddBlock(
        std::make_unique<KvSim::SimScriptedBlock>(kvtest::FbCode::REBOOT, 0x6F2, -1)));
    // The id 0x6F2 ties this entry to the block added above, so both have to carry the same
    // number.
    m_cards[0]->AddAfInstance("AF_REBOOT", -1, "", {{"BC_REBOOT_0", "REBOOT", 13, 0x6F2}});
    Attach();
    // Here the caller's value goes to the card unchanged as the first 32-bit argument, unlike the
    // multi-boot path, which replaces it with a flash position.
    ASSERT_EQ(m_Pcie->RebootDevice(0x1234), KVAPI_OK);
    const auto args = reboot.LastArguments(FbCmd::REBOOT::Reboot);
    ASSERT_GE(args.size(), 4u);
    int32_t value = 0;
    std::memcpy(&value, args.data(), sizeof value);
    EXPECT_EQ(value, 0x1234);
}
