// VPD through the public device and its internal extension: keyword forms on a card with a
// HAL, a card with a function-block core and a new-generation device, the copy rule, the
// identification texts and the item lists of both area formats.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DeviceKit.h"
#include "KvDeviceInt.h"
#include "SimCards.h"
#include "Xp/Wire/KvaRequests.h"

using namespace Kvapi;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t KvaSerial = 2145000061;
// Larger than 2147483647, so this serial number does not fit a signed 32-bit integer.
constexpr int64_t VpdBb2Serial = 2178000061;

// Encodes one item of the compact format: a byte with the keyword length in its high half and 0xE
// in its low half, the keyword, a length byte, the data and two zero bytes. NOTE with "ok" gives
// 0x4E, N, O, T, E, 2, o, k, 0, 0. The keyword may have at most 15 characters and the data 255
// bytes, or the lengths no longer fit their fields.
Bytes CompactItem(const std::string& keyword, const Bytes& data)
{
    Bytes b{uint8_t(keyword.size() << 4 | 0xE)};
    b.insert(b.end(), keyword.begin(), keyword.end());
    b.push_back(uint8_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    b.insert(b.end(), {0, 0});
    return b;
}

// Renders items as KEY=data for easy comparison. Each item's data carries one extra byte at its
// end, which is left out, so even an empty value must hold one byte or the range would be invalid.
std::vector<std::string> Keywords(const VpdItemList& items)
{
    std::vector<std::string> k;
    for (const VpdItem& i : items)
        k.push_back(i.m_Keyword + "=" + std::string(i.m_Data.begin(), i.m_Data.end() - 1));
    return k;
}

// Attaches one device of each kind, so the same calls can be run against a card with a HAL, a card
// with a core and a new-generation device. A further object stays detached for the error paths.
class KvDeviceVpdTest : public SimCardsTest
{
protected:
    // The simulated hardware goes into the host first, as attaching looks it up by serial number.
    void SetUp() override
    {
        m_kva = &devkit::AddKvaCard(m_host, 0, KvaSerial, 2145, {{"ASI", "INPUT"}});
        AddCards({Card(20, 1)});
        m_bb2Node = &devkit::AddBb2Device(m_host, 0, VpdBb2Serial, 2178, 1);
        ASSERT_EQ(m_hal.AttachToSerialInt(KvaSerial, false), KVAPI_OK);
        ASSERT_EQ(m_core.AttachToSerialInt(20, false), KVAPI_OK);
        ASSERT_EQ(m_bb2.AttachToSerialInt(VpdBb2Serial, false), KVAPI_OK);
    }

    // These point at the simulated hardware, letting a test change stored data without going
    // through the device under test.
    KvSim::SimKvaCard* m_kva = nullptr;
    KvSim::SimBb2Device* m_bb2Node = nullptr;
    KvDeviceInt m_hal, m_core, m_bb2, m_detached;
};

} // namespace

TEST_F(KvDeviceVpdTest, KeywordFormsOnEveryKindOfDevice)
{
    for (auto [what, device] : {std::pair{"HAL", &m_hal}, std::pair{"core", &m_core},
                                std::pair{"new generation", &m_bb2}}) {
        SCOPED_TRACE(what);
        ASSERT_EQ(device->VpdWriteStr("CL", "customer label"), KVAPI_OK);
        char text[64] = {};
        ASSERT_EQ(device->VpdReadStr("CL", text), KVAPI_OK);
        EXPECT_STREQ(text, "customer label");

        // The zero in the middle shows that binary items are not cut like text.
        const uint8_t bytes[3] = {7, 0, 9};
        ASSERT_EQ(device->VpdWriteW(L"BI", bytes, 3), KVAPI_OK);
        uint8_t read[8] = {};
        // The length goes in as the room in the buffer and comes back as the size of the item,
        // here 8 and then 3.
        int length = int(sizeof read);
        ASSERT_EQ(device->VpdRead("BI", read, length), KVAPI_OK);
        EXPECT_EQ(length, 3);
        EXPECT_EQ(Bytes(read, read + 3), Bytes(bytes, bytes + 3));

        wchar_t wide[64] = {};
        ASSERT_EQ(device->VpdWriteStrW(L"WT", L"wide text"), KVAPI_OK);
        ASSERT_EQ(device->VpdReadStrW(L"WT", wide), KVAPI_OK);
        EXPECT_STREQ(wide, L"wide text");

        EXPECT_EQ(device->VpdDeleteW(L"CL"), KVAPI_OK);
        EXPECT_NE(device->VpdReadStr("CL", text), KVAPI_OK) << "deleted";
        // Sixteen characters are one too many for a keyword; the check needs no device, as the
        // detached object below gives the same answer.
        EXPECT_EQ(device->VpdDeleteW(L"SIXTEEN_CHARS_XX"), KVAPI_E_KEYWORD);
    }
    char text[64] = {};
    EXPECT_EQ(m_detached.VpdReadStr("CL", text), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(m_detached.VpdDeleteW(L"SIXTEEN_CHARS_XX"), KVAPI_E_KEYWORD)
        << "the keyword is checked first";
    EXPECT_EQ(m_detached.VpdDeleteW(L"CL"), KVAPI_E_NOT_ATTACHED);
}

TEST_F(KvDeviceVpdTest, LongTextsAreCut)
{
    m_bb2Node->SetVpdItem(4, "LT", Bytes(80, 'z'));
    char text[64];
    // Non-zero filling makes sure that the end mark found below was written by the read and was
    // not there before.
    std::memset(text, 1, sizeof text);
    ASSERT_EQ(m_bb2.VpdReadStr("LT", text), KVAPI_OK);
    EXPECT_EQ(std::string(text), std::string(63, 'z'));
    // One element shorter than the narrow buffer: no size is passed, yet the cut must follow the
    // array's own length and leave room for the end mark, giving 62 characters.
    wchar_t wide[63];
    ASSERT_EQ(m_bb2.VpdReadStrW(L"LT", wide), KVAPI_OK);
    EXPECT_EQ(std::wstring(wide), std::wstring(62, L'z'));
}

TEST_F(KvDeviceVpdTest, CopyRuleOfTheNewGeneration)
{
    m_bb2Node->SetVpdItem(4, "SN", {1, 2, 3, 4, 5});
    const struct
    {
        // The item has five bytes. Room 0 or a null buffer asks for the size and succeeds without
        // copying. Room 4 or -1 is an error that leaves the length as it was, and nothing is
        // copied in part. From 5 upwards the item is copied and the length becomes 5.
        int room;
        bool buffer;
        KVAPI_RESULT want;
        int length;
        bool copied;
    } cases[] = {
        {0, true, KVAPI_OK, 5, false},   {4, true, KVAPI_E_EEPROM_READ, 4, false},
        {-1, true, KVAPI_E_EEPROM_READ, -1, false}, {5, true, KVAPI_OK, 5, true},
        {9, true, KVAPI_OK, 5, true},    {9, false, KVAPI_OK, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        uint8_t data[9] = {};
        int length = c.room;
        EXPECT_EQ(m_bb2.VpdRead("SN", c.buffer ? data : nullptr, length), c.want);
        EXPECT_EQ(length, c.length);
        // The item's last byte is 5, so finding it here means the copy was complete.
        EXPECT_EQ(data[4], c.copied ? 5 : 0);
        // The first read may have changed the length, so the room is set again.
        length = c.room;
        EXPECT_EQ(m_bb2.VpdReadItem(6, "SN", c.buffer ? data : nullptr, length), c.want);
    }
    int length = 4;
    // A null buffer normally asks for the size, but a missing item is still reported as missing.
    EXPECT_EQ(m_bb2.VpdRead("NO", nullptr, length), KVAPI_E_NOT_FOUND);
}

TEST_F(KvDeviceVpdTest, IdentificationTexts)
{
    m_kva->SetStringProperty("VPD_ID", -1, "Card id");
    // A revision is split at the hundreds: 1210 gives 12.10, and 400 gives just 4 because a zero
    // remainder is dropped. Of the manufacturer numbers tried, 1 and 7 appear as two digits and 2
    // and 8 become 00. Keywords must match in full and in case, so "ec" and "VPDIDX" are not
    // found.
    const struct
    {
        const wchar_t* keyword;
        const char* property;
        int64_t value;
        KVAPI_RESULT want;
        const wchar_t* text;
    } cases[] = {
        {L"EC", "PCB_LAST_REV", 101, KVAPI_OK, L"Rev 1.1"},
        {L"EC", "PCB_LAST_REV", 103, KVAPI_OK, L"Rev 1.3"},
        {L"EC", "PCB_LAST_REV", 400, KVAPI_OK, L"Rev 4"},
        {L"EC", "PCB_LAST_REV", 1210, KVAPI_OK, L"Rev 12.10"},
        {L"MN", "PCB_MANUF", 7, KVAPI_OK, L"07"},
        {L"MN", "PCB_MANUF", 1, KVAPI_OK, L"01"},
        {L"MN", "PCB_MANUF", 2, KVAPI_OK, L"00"},
        {L"MN", "PCB_MANUF", 8, KVAPI_OK, L"00"},
        {L"VPDID", nullptr, 0, KVAPI_OK, L"Card id"},
        {L"ec", nullptr, 0, KVAPI_E_NOT_FOUND, L"-"},
        {L"VPDIDX", nullptr, 0, KVAPI_E_NOT_FOUND, L"-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.property << " " << c.value);
        if (c.property != nullptr)
            m_kva->SetProperty(c.property, -1, c.value);
        // The dash marks an untouched buffer: a failing call must leave it there.
        wchar_t text[32] = L"-";
        EXPECT_EQ(m_hal.ReadVpdIdItem(c.keyword, text, -1), c.want);
        EXPECT_STREQ(text, c.text);
    }
    m_kva->RemoveProperty("PCB_MANUF", -1);
    wchar_t text[32] = L"-";
    EXPECT_EQ(m_hal.ReadVpdIdItem(L"MN", text, -1), KVAPI_E_NOT_FOUND) << "the failing read";

    // The type argument must be -1 or the device's own type 2178; 2179 is refused before any text
    // is written.
    const struct
    {
        const wchar_t* keyword;
        int type;
        KVAPI_RESULT want;
        const wchar_t* text;
    } bb2[] = {
        {L"EC", -1, KVAPI_OK, L"Rev 0.0"}, {L"MN", 2178, KVAPI_OK, L"00"},
        {L"VPDID", -1, KVAPI_OK, L""},     {L"PN", -1, KVAPI_E_NOT_FOUND, L"-"},
        {L"EC", 2179, KVAPI_E_NOT_SUPPORTED, L"-"},
    };
    for (const auto& c : bb2) {
        SCOPED_TRACE(testing::Message() << "new generation " << c.type);
        wchar_t t[32] = L"-";
        EXPECT_EQ(m_bb2.ReadVpdIdItem(c.keyword, t, c.type), c.want);
        EXPECT_STREQ(t, c.text);
    }
}

TEST_F(KvDeviceVpdTest, PciItemListsOfAHalDevice)
{
    // Read-only section of 128 bytes, the image at 88; the read-write section follows.
    m_kva->SetProperty("VPD_RO_SIZE", -1, 128);
    m_kva->SetProperty("VPD_RW_SIZE", -1, 64);
    m_kva->SetProperty("VPD_SIZE", -1, 192);
    // After the identification tag 0x82 and the read-only tag 0x90, each item is a two-letter
    // keyword, a length byte and its data. RV ends the list, so the SN behind it must not appear.
    const Bytes image = {0x82, 1, 0, 'K', 0x90, 12, 0, 'P', 'N', 2, 'A', 'B',
                         'R', 'V', 1, 0, 'S', 'N', 1, 'X'};
    std::copy(image.begin(), image.end(), m_kva->m_eeprom.begin() + 88);
    const Bytes rw = {0x91, 9, 0, 'Y', 'A', 2, 'h', 'i', 'Y', 'B', 0};
    // Offset 128 is the size of the read-only section, which is where the read-write section is
    // expected to start.
    std::copy(rw.begin(), rw.end(), m_kva->m_eeprom.begin() + 128);

    VpdLayout layout;
    ASSERT_EQ(m_hal.GetVpdLayout(layout), KVAPI_OK);
    EXPECT_EQ(layout.m_RoStart, -1);
    EXPECT_EQ(layout.m_RoSize, 128);
    EXPECT_EQ(layout.m_RwSize, 64);
    EXPECT_EQ(layout.m_Word5, 63);

    VpdItemList ro;
    ASSERT_EQ(m_hal.ReadVpdRoItems(ro), KVAPI_OK);
    EXPECT_EQ(Keywords(ro), std::vector<std::string>{"PN=AB"}) << "none after RV";

    // Drops the requests of the read-only pass, so the loop below sees just those of the
    // read-write pass.
    m_host.ClearRequests();
    VpdItemList items;
    ASSERT_EQ(m_hal.ReadVpdRwItems(items), KVAPI_OK);
    EXPECT_EQ(Keywords(items), (std::vector<std::string>{"YA=hi", "YB="}));
    bool sawRead = false;
    for (const auto& r : m_host.Requests()) {
        if (uint32_t(r.m_code) != KvWire::KvaVpd || r.m_in.size() < 12)
            continue;
        // The last twelve bytes of a request are the command, the offset and the size. The length
        // test above keeps the subtraction from going below the start of the buffer.
        uint32_t words[3];
        std::memcpy(words, r.m_in.data() + r.m_in.size() - 12, 12);
        if (words[0] != KvWire::KvaVpdCmd::RawRead)
            continue;
        sawRead = true;
        EXPECT_EQ(words[1], 128u) << "the read-write section follows the read-only section";
        EXPECT_EQ(words[2], 64u);
    }
    // Without this the test would pass even if no raw read had been sent, as the checks inside the
    // loop would never run.
    EXPECT_TRUE(sawRead);

    // Without the identification tag the read-only area is refused.
    m_kva->m_eeprom[88] = 0;
    VpdItemList none;
    EXPECT_EQ(m_hal.ReadVpdRoItems(none), KVAPI_E_EEPROM_FORMAT);
    EXPECT_EQ(m_hal.ReadVpdNwItems(none), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_detached.ReadVpdRoItems(none), KVAPI_E_NOT_ATTACHED);
    // The network area is refused by kind of device before attachment matters, unlike the
    // read-only area, where the detached object says so.
    EXPECT_EQ(m_detached.ReadVpdNwItems(none), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(KvDeviceVpdTest, CompactItemListsOfCoreAndNetworkDevices)
{
    KvSim::SimPcieCardConfig config = Card(21, 1);
    // The 16 and 64 in first and third place are the offsets at which the two items are copied
    // below, and 128 is the length of the whole raw area.
    config.m_vpdProperties = {16, 32, 64, 16, 128, 63};
    AddCards({config});
    Bytes raw(128, 0xFF);
    const Bytes ro = CompactItem("SERIAL", {'4', '2'});
    const Bytes rw = CompactItem("NOTE", {'o', 'k'});
    std::copy(ro.begin(), ro.end(), raw.begin() + 16);
    std::copy(rw.begin(), rw.end(), raw.begin() + 64);
    m_cards.back()->SetVpdRaw(raw);
    KvDeviceInt core;
    ASSERT_EQ(core.AttachToSerialInt(21, false), KVAPI_OK);
    VpdItemList items;
    ASSERT_EQ(core.ReadVpdRoItems(items), KVAPI_OK);
    // Reading appends to the list, so the items of both areas end up in one list in call order.
    ASSERT_EQ(core.ReadVpdRwItems(items), KVAPI_OK);
    EXPECT_EQ(Keywords(items), (std::vector<std::string>{"SERIAL=42", "NOTE=ok"}));

    // Gives the test access to m_Device, so a network double can be put in place without
    // attaching.
    class Holding : public KvDeviceInt
    {
    public:
        void Hold(Device* d) { m_Device = KvRef<Device>(d); }
    } network;
    auto* net = new devkit::NetworkDouble;
    network.Hold(net);
    net->Hal().m_Properties = {{"VPD_RO_SIZE", 16}, {"VPD_RW_SIZE", 0}, {"VPD_SIZE", 64}};
    net->Hal().m_Vpd = CompactItem("BIG", {'n', 'w'});
    VpdItemList nw;
    ASSERT_EQ(network.ReadVpdNwItems(nw), KVAPI_OK);
    ASSERT_EQ(network.ReadVpdRoItems(nw), KVAPI_OK);
    ASSERT_EQ(network.ReadVpdRwItems(nw), KVAPI_OK) << "an empty area";
    EXPECT_EQ(Keywords(nw), (std::vector<std::string>{"BIG=nw", "BIG=nw"}));
    // Two raw reads for three calls: the read-write area has size 0, so it is answered without
    // asking the HAL.
    EXPECT_EQ(net->Hal().m_RawSections, (std::vector<int>{8, 2}));
}

TEST_F(KvDeviceVpdTest, SectionLevelOperations)
{
    for (auto [what, device] : {std::pair{"HAL", &m_hal}, std::pair{"core", &m_core},
                                std::pair{"new generation", &m_bb2}}) {
        SCOPED_TRACE(what);
        ASSERT_EQ(device->VpdWriteRoStrW(L"PN", L"model 7", true, -1), KVAPI_OK);
        uint8_t data[16] = {};
        int length = int(sizeof data);
        // Section 2 is where VpdWriteRoStrW has put the item.
        ASSERT_EQ(device->VpdReadItem(2, "PN", data, length), KVAPI_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size_t(length)), "model 7");
        const uint8_t raw[3] = {0xA1, 0xB2, 0xC3};
        ASSERT_EQ(device->VpdWriteItem(4, "RW", raw, 3, 0), KVAPI_OK);
        // The previous read left the item's size in here, which would be too little room for a
        // longer item.
        length = int(sizeof data);
        ASSERT_EQ(device->VpdRead("RW", data, length), KVAPI_OK);
        EXPECT_EQ(Bytes(data, data + length), Bytes(raw, raw + 3));
        EXPECT_EQ(device->VpdDeleteRoW(L"PN", -1), KVAPI_OK);
        length = int(sizeof data);
        EXPECT_NE(device->VpdReadItem(2, "PN", data, length), KVAPI_OK) << "deleted";
    }
    EXPECT_EQ(m_bb2.VpdWriteRoStr("PN", "x", true, 1), KVAPI_E_NOT_SUPPORTED) << "port -1 only";
    EXPECT_EQ(m_bb2.VpdDeleteRo("PN", 0), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_bb2.VpdWriteId("id", true, -1), KVAPI_E_NOT_SUPPORTED);
    // The missing device is noticed before the null data pointer matters.
    EXPECT_EQ(m_detached.VpdWriteRaw(nullptr, 0, 0, 0, -1), KVAPI_E_NOT_ATTACHED);

    // Raw bytes of the card's EEPROM, written and read back.
    const uint8_t bytes[4] = {1, 2, 3, 4};
    ASSERT_EQ(m_hal.VpdWriteRaw(bytes, 300, 4, 0, -1), KVAPI_OK);
    // Looks at the simulated EEPROM directly, so a write and a read that shared the same wrong
    // offset would not go unnoticed.
    EXPECT_EQ(Bytes(m_kva->m_eeprom.begin() + 300, m_kva->m_eeprom.begin() + 304),
              Bytes(bytes, bytes + 4));
    uint8_t back[4] = {};
    ASSERT_EQ(m_hal.VpdReadRaw(back, 300, 4, 0, -1), KVAPI_OK);
    EXPECT_EQ(Bytes(back, back + 4), Bytes(bytes, bytes + 4));
    EXPECT_EQ(m_bb2.VpdReadRaw(back, 0, 4, 0, 2), KVAPI_E_NOT_SUPPORTED);
}
