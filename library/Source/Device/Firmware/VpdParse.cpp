/*
 * Walks raw VPD bytes and appends each accepted item to the caller's list. ParsePciVpdReadOnly
 * locates the image and its read-only part, then leaves the items to ParsePciVpdKeywords;
 * ParseCompactVpd handles its own format alone. Lengths are checked against the bytes left before
 * any data is copied, and items found before an error stay in the list.
 */
#include "Device/Firmware/VpdParse.h"

#include <string>

namespace Kvapi {

namespace {

constexpr uint8_t TagId = 0x82;
constexpr uint8_t TagReadOnly = 0x90;
constexpr size_t IdSearchSpan = 168;

bool KeywordChar(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

size_t VpdLe16(const uint8_t* p)
{
    return size_t(p[0]) | size_t(p[1]) << 8;
}

} // namespace

// The added zero ends the data for use as text; m_Length does not count it.
VpdItem::VpdItem(std::string keyword, const uint8_t* data, int length)
    : m_Keyword(std::move(keyword)), m_Data(data, data + length), m_Length(length)
{
    m_Data.push_back(0);
}

void ParsePciVpdKeywords(const uint8_t* area, size_t size, VpdItemList& items)
{
    size_t at = 0;
    // An item is two keyword characters, a length byte and the data. The length check below keeps
    // at no greater than size, so size - at cannot wrap.
    while (size - at >= 3) {
        const uint8_t* item = area + at;
        if (!KeywordChar(item[0]) || !KeywordChar(item[1]))
            return;
        const size_t length = item[2];
        if (length > size - at - 3)
            return;
        std::string keyword(reinterpret_cast<const char*>(item), 2);
        if (keyword == "RV")
            return;
        items.emplace_back(std::move(keyword), item + 3, int(length));
        at += 3 + length;
    }
}

KVAPI_RESULT ParsePciVpdReadOnly(const uint8_t* section, size_t size, bool usb3,
                                 VpdItemList& items)
{
    size_t start = 88;
    if (usb3)
        start = 32;
    else if (size > 99 && section[99] == TagId)
        start = 99;
    if (size < start + 3 || section[start] != TagId)
        return KVAPI_E_EEPROM_FORMAT;
    // With start 88 and an identification string of 30 bytes, tag is 88 + 3 + 30 = 121 and the
    // items begin at 124.
    const size_t tag = start + 3 + VpdLe16(section + start + 1);
    if (tag - start >= IdSearchSpan || size < tag + 3 || section[tag] != TagReadOnly)
        return KVAPI_E_EEPROM_FORMAT;
    ParsePciVpdKeywords(section + tag + 3, size - tag - 3, items);
    return KVAPI_OK;
}

KVAPI_RESULT ParseCompactVpd(const uint8_t* area, size_t size, VpdItemList& items)
{
    size_t at = 0;
    while (at < size && area[at] != 0xFF) {
        const size_t left = size - at;
        const uint8_t header = area[at];
        // Header 0x2E means a two-character keyword and a one-byte length; 0x2D means a two-byte
        // length, high byte first.
        const size_t k = header >> 4;
        const int type = header & 0x0F;
        if ((type != 0xD && type != 0xE) || k == 0)
            return KVAPI_E_EEPROM_FORMAT;
        const size_t lengthBytes = type == 0xE ? 1 : 2;
        if (1 + k + lengthBytes > left)
            return KVAPI_E_EEPROM_FORMAT;
        const uint8_t* field = area + at + 1 + k;
        const size_t length = type == 0xE ? field[0] : size_t(field[0]) << 8 | field[1];
        if (k + length + 2 > left)
            return KVAPI_E_EEPROM_FORMAT;
        if (type == 0xE)
            items.emplace_back(std::string(reinterpret_cast<const char*>(area + at + 1), k),
                               field + 1, int(length));
        // This step can pass the end of the area; the loop tests at < size before size - at is
        // computed again.
        at += k + length + 4;
    }
    return KVAPI_OK;
}

} // namespace Kvapi
