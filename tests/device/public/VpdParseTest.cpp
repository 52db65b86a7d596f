// The two VPD area formats over small hand-built areas, one per edge case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Device/Firmware/VpdParse.h"

using namespace Kvapi;

namespace {

using Bytes = std::vector<uint8_t>;

// A compact item: header (keyword length, type), keyword, length field, data, trailer.
Bytes Compact(const std::string& keyword, const Bytes& data, int type = 0xE)
{
    // The keyword length goes into the high four bits and the type into the low four, so "SN" with
    // type 0xE starts with 0x2E. A keyword can therefore have at most 15 characters.
    Bytes b{uint8_t(keyword.size() << 4 | type)};
    b.insert(b.end(), keyword.begin(), keyword.end());
    // Type 0xD has a two-byte length, high byte first, and one trailer byte; type 0xE has a
    // one-byte length and two trailer bytes. Both come to k + L + 4 bytes.
    if (type == 0xD)
        b.push_back(uint8_t(data.size() >> 8));
    b.push_back(uint8_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    b.insert(b.end(), type == 0xD ? 1 : 2, 0xCC);
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// A PCI keyword item.
Bytes Keyword(const char kw[2], const Bytes& data)
{
    // The length is a single byte, so the data may be at most 255 bytes long.
    Bytes b{uint8_t(kw[0]), uint8_t(kw[1]), uint8_t(data.size())};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// An identification string and the VPD-R header, as a PCI image starts.
Bytes ImageHead(const std::string& id, size_t roLength)
{
    // Both lengths are stored low byte first. The 0x90 tag lands at offset 3 + id.size(), which
    // the tests use to place it exactly at or beyond the accepted limit.
    Bytes b{0x82, uint8_t(id.size()), uint8_t(id.size() >> 8)};
    b.insert(b.end(), id.begin(), id.end());
    b.insert(b.end(), {0x90, uint8_t(roLength), uint8_t(roLength >> 8)});
    return b;
}

std::vector<std::string> ParsedKeywords(const VpdItemList& items)
{
    std::vector<std::string> k;
    for (const VpdItem& i : items)
        k.push_back(i.m_Keyword);
    return k;
}

} // namespace

// Covers normal ends, skipped items and truncation at successive points of an item. An error does
// not take back what was parsed before it: a good "SN" followed by a bad item gives
// KVAPI_E_EEPROM_FORMAT with "SN" still in the list.
TEST(VpdParse, CompactAreas)
{
    const Bytes good = Compact("SN", {1, 2, 3});  // k + L + 4 = 9 bytes
    const struct
    {
        const char* what;
        Bytes area;
        KVAPI_RESULT result;
        std::vector<std::string> keywords;
    } cases[] = {
        {"ends at once", {0xFF, 0x2E, 'S', 'N'}, KVAPI_OK, {}},
        {"empty", {}, KVAPI_OK, {}},
        {"type 0xD is stepped over", Cat({Compact("BOOT", {9, 9}, 0xD), good, {0xFF}}), KVAPI_OK,
         {"SN"}},
        {"two items, no end mark", Cat({good, Compact("PARTNO", {7})}), KVAPI_OK, {"SN", "PARTNO"}},
        // k + L + 2 = 7: the data fits exactly, the trailer is cut off.
        {"exactly as many bytes as k + L + 2", Bytes(good.begin(), good.begin() + 7), KVAPI_OK,
         {"SN"}},
        {"one byte short of k + L + 2", Bytes(good.begin(), good.begin() + 6),
         KVAPI_E_EEPROM_FORMAT, {}},
        {"keyword length 0 after a good item", Cat({good, {0x0E, 0x01, 0x00}}),
         KVAPI_E_EEPROM_FORMAT, {"SN"}},
        {"unknown type", Cat({good, {0x2A, 'X', 'Y', 0}}), KVAPI_E_EEPROM_FORMAT, {"SN"}},
        {"header alone", {0x2E}, KVAPI_E_EEPROM_FORMAT, {}},
        {"keyword cut", {0x4E, 'A', 'B'}, KVAPI_E_EEPROM_FORMAT, {}},
        {"two-byte length cut", {0x2D, 'A', 'B', 0x00}, KVAPI_E_EEPROM_FORMAT, {}},
        {"length beyond the area", {0x2E, 'A', 'B', 200, 1, 2}, KVAPI_E_EEPROM_FORMAT, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VpdItemList items;
        // An entry that is there beforehand shows that the parser neither clears nor reorders the
        // caller's list. It is removed before the new keywords are compared.
        items.emplace_back("OLD", nullptr, 0);
        EXPECT_EQ(ParseCompactVpd(c.area.data(), c.area.size(), items), c.result);
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items.front().m_Keyword, "OLD") << "the list is appended to";
        items.pop_front();
        EXPECT_EQ(ParsedKeywords(items), c.keywords);
    }
    VpdItemList items;
    const Bytes area = Cat({good, {0xFF}});
    ASSERT_EQ(ParseCompactVpd(area.data(), area.size(), items), KVAPI_OK);
    // The length counts the three data bytes, while the stored vector has a fourth, the
    // terminating 0.
    EXPECT_EQ(items.front().m_Length, 3);
    EXPECT_EQ(items.front().m_Data, (Bytes{1, 2, 3, 0})) << "a 0 after the data";
}

// The PCI keyword parser stops at the first item it cannot take and keeps those before it, so
// these cases compare just the resulting list. "RV" ends the parse too, and neither it nor the
// "SN" behind it is listed.
TEST(VpdParse, PciKeywordItems)
{
    const struct
    {
        const char* what;
        Bytes area;
        std::vector<std::string> keywords;
    } cases[] = {
        {"RV ends the read-only items",
         Cat({Keyword("PN", {1}), Keyword("EC", {2, 3}), Keyword("RV", {0}), Keyword("SN", {4})}),
         {"PN", "EC"}},
        {"lower-case keyword", Cat({Keyword("PN", {1}), Keyword("sn", {4})}), {"PN"}},
        {"data past the end", Cat({Keyword("PN", {1}), Bytes{'S', 'N', 5, 1, 2}}), {"PN"}},
        {"fewer than 3 bytes left", Cat({Keyword("PN", {1}), Bytes{'S', 'N'}}), {"PN"}},
        {"digits are keyword characters", Keyword("V1", {1}), {"V1"}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VpdItemList items;
        ParsePciVpdKeywords(c.area.data(), c.area.size(), items);
        EXPECT_EQ(ParsedKeywords(items), c.keywords);
    }
}

TEST(VpdParse, PciReadOnlyImages)
{
    const Bytes items = Cat({Keyword("PN", {'A'}), Keyword("RV", {0})});
    // Pads with zeros up to the start offset, so that no stray 0x82 precedes the image.
    auto at = [&](size_t start, const Bytes& image) {
        Bytes section(start, 0);
        section.insert(section.end(), image.begin(), image.end());
        return section;
    };
    const Bytes image = Cat({ImageHead("Card", items.size()), items});
    // An id of 165 characters puts the VPD-R tag at offset 3 + 165 = 168, one past the last
    // accepted position.
    Bytes late = at(88, Cat({ImageHead(std::string(165, 'x'), items.size()), items}));
    Bytes decoy = at(88, image);
    // Offset 99 is byte 11 of the image at 88, the 'N' of "PN". Read as a tag there, the next
    // bytes 0x01 and 'A' give a string length of 0x4101, far past the end, so the parse fails
    // although the image at 88 was intact up to there.
    decoy[99] = 0x82;  // a byte 0x82 at 99 moves the image there, whatever is at 88
    // With the last byte gone, the section ends after the low byte of the VPD-R length.
    Bytes cut = at(88, ImageHead("Card", 4));
    cut.pop_back();
    const struct
    {
        const char* what;
        Bytes section;
        bool usb3;
        KVAPI_RESULT result;
        size_t items;
    } cases[] = {
        {"at 88", at(88, image), false, KVAPI_OK, 1},
        {"at 99", at(99, image), false, KVAPI_OK, 1},
        {"at 32 on USB-3 types", at(32, image), true, KVAPI_OK, 1},
        {"at 32 elsewhere", at(32, image), false, KVAPI_E_EEPROM_FORMAT, 0},
        {"a 0x82 at 99 takes precedence", decoy, false, KVAPI_E_EEPROM_FORMAT, 0},
        {"no identification tag", at(88, Cat({{0x83}, Bytes(image.begin() + 1, image.end())})),
         false, KVAPI_E_EEPROM_FORMAT, 0},
        {"VPD-R tag beyond 168 bytes", late, false, KVAPI_E_EEPROM_FORMAT, 0},
        {"section ends inside the header", Bytes(90, 0x82), false, KVAPI_E_EEPROM_FORMAT, 0},
        {"section shorter than the start", Bytes(20, 0x82), true, KVAPI_E_EEPROM_FORMAT, 0},
        {"string length past the end", at(88, {0x82, 0xFF, 0x00, 'a'}), false,
         KVAPI_E_EEPROM_FORMAT, 0},
        {"VPD-R length cut", cut, false, KVAPI_E_EEPROM_FORMAT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VpdItemList list;
        EXPECT_EQ(ParsePciVpdReadOnly(c.section.data(), c.section.size(), c.usb3, list), c.result);
        // Failed parses must add no items; the good images yield one, "PN", as "RV" is not listed.
        EXPECT_EQ(list.size(), c.items);
    }
    // The tag at offset 167 of the image is the last accepted position.
    const Bytes edge = at(88, Cat({ImageHead(std::string(164, 'x'), items.size()), items}));
    VpdItemList list;
    EXPECT_EQ(ParsePciVpdReadOnly(edge.data(), edge.size(), false, list), KVAPI_OK);
    EXPECT_EQ(ParsedKeywords(list), std::vector<std::string>{"PN"});
}
