// The VPD operations of the public device and of its internal extension.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "Bb2/KvBb2Device.h"
#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Firmware/VpdParse.h"
#include "KvDeviceInt.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyCORE_VPD.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

// Keyword limit of the wide delete, read and write operations. VpdDeleteRoW and VpdWriteRoStrW
// measure their keywords against MaxText instead.
constexpr size_t MaxWideKeyword = 15;
// Counts characters without the terminating 0 in most uses, so a caller of VpdReadStr on a Bb2
// device needs room for 64.
constexpr size_t MaxText = 63;

// A wide text as narrow bytes (the low byte of each character); false when it is longer
// than the limit, so a cut keyword is never sent.
bool Narrow(const wchar_t* text, size_t limit, std::string& out)
{
    // A null text fails like an overlong one, so the wide operations need no null check of their
    // own before narrowing. out keeps its old content in both cases.
    if (text == nullptr)
        return false;
    const size_t n = std::wcslen(text);
    if (n > limit)
        return false;
    out.resize(n);
    for (size_t i = 0; i < n; i++)
        out[i] = char(text[i] & 0xFF);
    return true;
}

// The copy rule of item reads on new-generation devices.
KVAPI_RESULT CopyItem(KVAPI_RESULT read, const std::vector<uint8_t>& item, uint8_t* data,
                      int& length)
{
    // Only codes above 4095 stop the copy. A lower code still counts as a delivered item, and the
    // operation then ends with KVAPI_OK.
    if (read > 4095)
        return read;
    const int size = int(item.size());
    // On entry length is the caller's room, and 0 asks for the size alone. For an item of 10
    // bytes, 0 comes back as 10 with nothing copied, 16 copies 10 bytes and comes back as 10, and
    // 8 fails and stays 8.
    if (length == 0) {
        length = size;
        return KVAPI_OK;
    }
    if (length < size)
        return KVAPI_E_EEPROM_READ;
    length = size;
    // A null data with enough room still gets the size and KVAPI_OK, only without the copy.
    if (data != nullptr && size > 0)
        std::memcpy(data, item.data(), item.size());
    return KVAPI_OK;
}

} // namespace

// An attached device is expected to hold either m_Bb2 or m_Device. The operations here test one of
// the two and then use the other without a check, so that rule must hold wherever IsAttached
// answers true.
KVAPI_RESULT KvDevice::VpdDelete(const char* keyword)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Bb2 != nullptr)
        return keyword != nullptr ? m_Bb2->VpdDelete(keyword) : KVAPI_E_KEYWORD;
    return m_Device->VpdDelete(keyword);
}

// Narrowing comes before the attach check, so an unusable keyword answers KVAPI_E_KEYWORD even on
// a detached device. VpdDelete then checks the attachment and chooses the device.
KVAPI_RESULT KvDevice::VpdDeleteW(const wchar_t* keyword)
{
    std::string narrow;
    if (!Narrow(keyword, MaxWideKeyword, narrow))
        return KVAPI_E_KEYWORD;
    return VpdDelete(narrow.c_str());
}

KVAPI_RESULT KvDevice::VpdReadStr(const char* keyword, char* text)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    // m_Device gets both pointers as they came and applies its own rules. The null checks and the
    // cut below hold for a Bb2 device only.
    if (m_Device)
        return m_Device->VpdReadStr(keyword, text);
    if (keyword == nullptr || text == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::string value;
    const KVAPI_RESULT r = m_Bb2->VpdReadStr(keyword, &value);
    if (r > 4095)
        return r;
    // A long value is cut, not refused: 80 characters arrive as the first 63 and a terminating 0.
    // The result is still that of the read, so the caller is not told of the cut.
    const size_t n = std::min(value.size(), MaxText);
    std::memcpy(text, value.data(), n);
    text[n] = 0;
    return r;
}

KVAPI_RESULT KvDevice::VpdReadStrW(const wchar_t* keyword, wchar_t* text)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    // m_Device takes the wide text directly, so the 15-character keyword limit of Narrow does not
    // apply to it here, although it does in VpdDeleteW.
    if (m_Device)
        return m_Device->VpdReadStrW(keyword, text);
    std::string narrow, value;
    if (!Narrow(keyword, MaxWideKeyword, narrow))
        return KVAPI_E_KEYWORD;
    if (text == nullptr)
        return KVAPI_E_INVALID_ARG;
    const KVAPI_RESULT r = m_Bb2->VpdReadStr(narrow, &value);
    if (r > 4095)
        return r;
    // Room for 63 wide characters with the terminating 0.
    value.resize(std::min(value.size(), MaxText - 1));
    // MaxText includes the terminating 0 here, while VpdReadStr adds it after the 63. A value of
    // 80 characters therefore arrives as 62 here and as 63 there.
    XpStrToWStr(text, value.c_str(), MaxText);
    return r;
}

KVAPI_RESULT KvDevice::VpdRead(const char* keyword, uint8_t* data, int& length)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Device)
        return m_Device->VpdRead(keyword, data, &length);
    if (keyword == nullptr)
        return KVAPI_E_KEYWORD;
    // The item is read whole before its size is compared with the caller's room, which lets
    // CopyItem answer a size query with the real size.
    std::vector<uint8_t> item;
    const KVAPI_RESULT r = m_Bb2->VpdRead(keyword, item);
    return CopyItem(r, item, data, length);
}

KVAPI_RESULT KvDevice::VpdReadW(const wchar_t* keyword, uint8_t* data, int& length)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Device)
        return m_Device->VpdReadW(keyword, data, &length);
    std::string narrow;
    if (!Narrow(keyword, MaxWideKeyword, narrow))
        return KVAPI_E_KEYWORD;
    // m_Device has already returned above, so this call ends in the Bb2 half of VpdRead, and the
    // wide form follows the same length rule of CopyItem.
    return VpdRead(narrow.c_str(), data, length);
}

KVAPI_RESULT KvDevice::VpdWriteStr(const char* keyword, const char* text)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Device)
        return m_Device->VpdWriteStr(keyword, text);
    if (keyword == nullptr || text == nullptr)
        return KVAPI_E_INVALID_ARG;
    return m_Bb2->VpdWriteStr(keyword, text);
}

KVAPI_RESULT KvDevice::VpdWriteStrW(const wchar_t* keyword, const wchar_t* text)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Device)
        return m_Device->VpdWriteStrW(keyword, text);
    // Keyword and text have their own limits, 15 and 63 characters, and their own error codes, so
    // the caller can tell which was refused. Both are checked before anything is written.
    std::string narrowKeyword, narrowText;
    if (!Narrow(keyword, MaxWideKeyword, narrowKeyword))
        return KVAPI_E_KEYWORD;
    if (!Narrow(text, MaxText, narrowText))
        return KVAPI_E_INVALID_ARG;
    return m_Bb2->VpdWriteStr(narrowKeyword, narrowText);
}

KVAPI_RESULT KvDevice::VpdWrite(const char* keyword, const uint8_t* data, int length)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Device)
        return m_Device->VpdWrite(keyword, data, length);
    if (keyword == nullptr)
        return KVAPI_E_KEYWORD;
    // This must come before the vector is built, because a negative length would put the end of
    // the range before its start. Null data with length 0 passes and hands over an empty item.
    if (length < 0 || (data == nullptr && length > 0))
        return KVAPI_E_INVALID_SIZE;
    return m_Bb2->VpdWrite(keyword, std::vector<uint8_t>(data, data + length));
}

KVAPI_RESULT KvDevice::VpdWriteW(const wchar_t* keyword, const uint8_t* data, int length)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Device)
        return m_Device->VpdWriteW(keyword, data, length);
    std::string narrow;
    if (!Narrow(keyword, MaxWideKeyword, narrow))
        return KVAPI_E_KEYWORD;
    return VpdWrite(narrow.c_str(), data, length);
}

KVAPI_RESULT KvDevice::VpdWriteRo(const char* keyword, const uint8_t* data, int length,
                                  bool flag, int port)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Device)
        return m_Device->VpdWriteRo(keyword, data, length, flag, port);
    // A Bb2 device accepts no port but -1. The test precedes those of keyword and data, so a
    // request for another port answers KVAPI_E_NOT_SUPPORTED whatever else is wrong with it.
    if (port != -1)
        return KVAPI_E_NOT_SUPPORTED;
    if (keyword == nullptr)
        return KVAPI_E_KEYWORD;
    if (length < 0 || (data == nullptr && length > 0))
        return KVAPI_E_INVALID_SIZE;
    return m_Bb2->VpdWriteRo(keyword, std::vector<uint8_t>(data, data + length), flag);
}

// ---- section-level operations ---------------------------------------------------------------

KVAPI_RESULT KvDevice::VpdDeleteRo(const char* keyword, int port)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Device)
        return m_Device->VpdDeleteRo(keyword, port);
    if (port != -1)
        return KVAPI_E_NOT_SUPPORTED;
    return keyword != nullptr ? m_Bb2->VpdDeleteRo(keyword) : KVAPI_E_KEYWORD;
}

// The keyword is narrowed for both kinds of device, so m_Device also gets it as narrow text and
// never one longer than 63 characters.
KVAPI_RESULT KvDevice::VpdDeleteRoW(const wchar_t* keyword, int port)
{
    std::string narrow;
    if (!Narrow(keyword, MaxText, narrow))
        return KVAPI_E_KEYWORD;
    return VpdDeleteRo(narrow.c_str(), port);
}

// The two devices get different requests: m_Device receives the type number, the flag and the
// port, while a Bb2 device receives the type number alone and flag has no effect on it.
KVAPI_RESULT KvDevice::VpdFormat(int typeNumber, bool flag, int port)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Device)
        return m_Device->InitVpd(typeNumber, flag ? 1 : 0, port);
    return port == -1 ? m_Bb2->VpdReset(typeNumber) : KVAPI_E_NOT_SUPPORTED;
}

// sections and mode are passed on unchecked to either device. Only the keyword and the data range
// are checked here, and only for a Bb2 device, whose data must first become a vector.
KVAPI_RESULT KvDevice::VpdWriteItem(int sections, const char* keyword, const uint8_t* data,
                                    int length, int mode)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Device)
        return m_Device->VpdWriteSection(sections, keyword, data, length, mode);
    if (keyword == nullptr)
        return KVAPI_E_KEYWORD;
    if (length < 0 || (data == nullptr && length > 0))
        return KVAPI_E_INVALID_SIZE;
    return m_Bb2->VpdWriteSection(sections, keyword, std::vector<uint8_t>(data, data + length),
                                  mode);
}

KVAPI_RESULT KvDevice::VpdWriteId(const char* text, bool flag, int port)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Bb2 != nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return m_Device->VpdWriteId(text, flag, port);
}

// Because the text is narrowed first, a null or overlong one answers KVAPI_E_INVALID_ARG even on a
// Bb2 device, where VpdWriteId would answer KVAPI_E_NOT_SUPPORTED.
KVAPI_RESULT KvDevice::VpdWriteIdW(const wchar_t* text, bool flag, int port)
{
    std::string narrow;
    if (!Narrow(text, MaxText, narrow))
        return KVAPI_E_INVALID_ARG;
    return VpdWriteId(narrow.c_str(), flag, port);
}

KVAPI_RESULT KvDevice::VpdWriteRoStr(const char* keyword, const char* text, bool flag, int port)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Device)
        return m_Device->VpdWriteRoStr(keyword, text, flag, port);
    if (port != -1)
        return KVAPI_E_NOT_SUPPORTED;
    if (keyword == nullptr || text == nullptr)
        return KVAPI_E_INVALID_ARG;
    return m_Bb2->VpdWriteRoStr(keyword, text, flag);
}

// Unlike VpdWriteStrW, this narrows for m_Device too and lets the keyword have up to 63
// characters. The attach and port checks are left to VpdWriteRoStr.
KVAPI_RESULT KvDevice::VpdWriteRoStrW(const wchar_t* keyword, const wchar_t* text, bool flag,
                                      int port)
{
    std::string narrowKeyword, narrowText;
    if (!Narrow(keyword, MaxText, narrowKeyword))
        return KVAPI_E_KEYWORD;
    if (!Narrow(text, MaxText, narrowText))
        return KVAPI_E_INVALID_ARG;
    return VpdWriteRoStr(narrowKeyword.c_str(), narrowText.c_str(), flag, port);
}

// The caller gives sections after the length, but both devices take it first. These numbers are
// all plain ints, so a swapped pair would compile and write to another place.
KVAPI_RESULT KvDevice::VpdWriteRaw(const uint8_t* data, int offset, int length, int sections,
                                   int port)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Device)
        return m_Device->VpdWriteRaw(sections, data, offset, length, port);
    if (port != -1)
        return KVAPI_E_NOT_SUPPORTED;
    if (length < 0 || (data == nullptr && length > 0))
        return KVAPI_E_INVALID_SIZE;
    return m_Bb2->VpdWriteRaw(sections, std::vector<uint8_t>(data, data + length), offset);
}

// length is both room and result, as in VpdRead; on a Bb2 device 0 asks only for the item's size.
KVAPI_RESULT KvDevice::VpdReadItem(int sections, const char* keyword, uint8_t* data, int& length)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Device)
        return m_Device->VpdReadSection(sections, keyword, data, &length);
    if (keyword == nullptr)
        return KVAPI_E_KEYWORD;
    std::vector<uint8_t> item;
    const KVAPI_RESULT r = m_Bb2->VpdReadSection(sections, keyword, item);
    return CopyItem(r, item, data, length);
}

KVAPI_RESULT KvDevice::ReadVpdIdItem(const wchar_t* keyword, wchar_t* text, int typeNumber)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (keyword == nullptr || text == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The caller's text must have room for 32 wide characters with the terminating 0. No size is
    // passed in, so every caller has to know this number.
    constexpr size_t Room = 32;
    const std::wstring kw(keyword);
    if (m_Bb2 != nullptr) {
        // A typeNumber of -1 matches whatever is attached; another value must be the device's own
        // type.
        if (typeNumber != -1 && typeNumber != m_Bb2->GetTypeNumber())
            return KVAPI_E_NOT_SUPPORTED;
        // These answers are fixed and nothing is read from the device, which is why GetVpdIdString
        // reads the item itself on a Bb2 device.
        const wchar_t* answer = kw == L"EC" ? L"Rev 0.0" : kw == L"MN" ? L"00"
                                : kw == L"VPDID"                       ? L""
                                                                       : nullptr;
        if (answer == nullptr)
            return KVAPI_E_NOT_FOUND;
        XpSwprintf(text, Room, L"%ls", answer);
        return KVAPI_OK;
    }
    // Here typeNumber is not compared with the device but handed to the property lookups, whose
    // failure codes go back to the caller unchanged.
    const PropQualifiers q{typeNumber, -1, 0, 0, -1};
    if (kw == L"EC") {
        int r = 0;
        if (const KVAPI_RESULT res = m_Device->GetPropertyInt("PCB_LAST_REV", -1, &r, q);
            res != KVAPI_OK)
            return res;
        // The property holds the major number times 100 plus the minor one: 300 gives Rev 3, 102
        // gives Rev 1.2 and 110 gives Rev 1.10.
        if (r % 100 == 0)
            XpSwprintf(text, Room, L"Rev %d", r / 100);
        else
            XpSwprintf(text, Room, L"Rev %d.%d", r / 100, r % 100);
        return KVAPI_OK;
    }
    if (kw == L"MN") {
        int m = 0;
        if (const KVAPI_RESULT res = m_Device->GetPropertyInt("PCB_MANUF", -1, &m, q);
            res != KVAPI_OK)
            return res;
        // Only 1 and 3 to 7 are written as they are, so 3 gives 03. Another number, 2 included,
        // gives 00 and still KVAPI_OK.
        const bool known = m == 1 || (m >= 3 && m <= 7);
        XpSwprintf(text, Room, L"%02d", known ? m : 0);
        return KVAPI_OK;
    }
    if (kw == L"VPDID") {
        char id[64] = {};
        int size = int(sizeof id);
        if (const KVAPI_RESULT res = m_Device->GetPropertyStr("VPD_ID", -1, id, &size, q);
            res != KVAPI_OK)
            return res;
        id[sizeof id - 1] = 0;
        XpSwprintf(text, Room, L"%s", id);
        return KVAPI_OK;
    }
    return KVAPI_E_NOT_FOUND;
}

// ---- the internal extension --------------------------------------------------------------

KVAPI_RESULT KvDeviceInt::GetVpdIdString(std::wstring& id)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Bb2 != nullptr) {
        std::string text;
        if (const KVAPI_RESULT r = m_Bb2->VpdReadStr("VPDID", &text); r != KVAPI_OK)
            return r;
        // One character more than the text, for the terminating 0; the same size is the limit of
        // the conversion, so the whole text fits.
        std::vector<wchar_t> wide(text.size() + 1);
        if (const KVAPI_RESULT r = XpStrToWStr(wide.data(), text.c_str(), wide.size());
            r != KVAPI_OK)
            return r;
        id = wide.data();
        return KVAPI_OK;
    }
    // Has the same size as Room in ReadVpdIdItem, which fills it without being told its length.
    // Change the two together.
    wchar_t text[32] = {};
    if (const KVAPI_RESULT r = ReadVpdIdItem(L"VPDID", text, -1); r != KVAPI_OK)
        return r;
    id = text;
    return KVAPI_OK;
}

KVAPI_RESULT KvDeviceInt::VpdReadRaw(uint8_t* data, int offset, int length, int sections, int port)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (length < 0 || (data == nullptr && length > 0))
        return KVAPI_E_INVALID_SIZE;
    if (m_Device) {
        // The device gets a copy of the length to work on, so a count it may put there does not
        // reach the caller.
        int n = length;
        return m_Device->VpdReadRaw(sections, data, offset, &n, port);
    }
    if (port != -1)
        return KVAPI_E_NOT_SUPPORTED;
    std::vector<uint8_t> bytes;
    if (const KVAPI_RESULT r = m_Bb2->VpdReadRaw(sections, bytes, offset, length); r > 4095)
        return r;
    // The smaller of the two sizes keeps the copy inside data. After a shorter read the rest of
    // data is left as it was and the result is still KVAPI_OK, so a caller who cares must fill the
    // buffer beforehand.
    const size_t n = std::min(bytes.size(), size_t(length));
    if (n > 0)
        std::memcpy(data, bytes.data(), n);
    return KVAPI_OK;
}

KVAPI_RESULT KvDeviceInt::GetVpdLayout(VpdLayout& layout)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Bb2 != nullptr) {
        KvBb2VpdLayout l;
        const KVAPI_RESULT r = m_Bb2->GetVpdLayout(&l);
        layout = VpdLayout{l.m_RoStart, l.m_RoSize, l.m_RwStart, l.m_RwSize, l.m_PromSize,
                           l.m_MaxSection};
        return r;
    }
    if (m_Device->HasCoreProxy()) {
        KvProxyCORE_VPD* vpd = m_Device->GetCoreProxy()->GetVpd();
        if (vpd == nullptr)
            return KVAPI_E_NOT_SUPPORTED;
        int32_t words[6] = {};
        if (const KVAPI_RESULT r = vpd->GetProperties(words); r != KVAPI_OK)
            return r;
        // The words are matched to the fields by position, in the order used for the Bb2 layout
        // above: start and size of the read-only part, start and size of the read/write part, then
        // the last two.
        layout = VpdLayout{words[0], words[1], words[2], words[3], words[4], words[5]};
        return KVAPI_OK;
    }
    // Filled as a local, so a failing property leaves the caller's layout untouched. The two start
    // fields are not set on this path; ReadVpdRwItems uses m_RoSize as the start instead.
    VpdLayout l;
    for (auto [name, field] : {std::pair{"VPD_RO_SIZE", &l.m_RoSize},
                               std::pair{"VPD_RW_SIZE", &l.m_RwSize},
                               std::pair{"VPD_SIZE", &l.m_Size}})
        if (const KVAPI_RESULT r = GetProperty(name, -1, field, -1, -1, 0, 0, -1); r != KVAPI_OK)
            return r;
    IKvHal* hal = m_Device->GetHal();
    l.m_Word5 = hal != nullptr ? hal->GetVpdMaxItemSize() : 0;
    layout = l;
    return KVAPI_OK;
}

// The device must be attached, because m_Device is used without a check when m_Bb2 is null. The
// callers make sure of it through GetVpdLayout or IsAttached.
KVAPI_RESULT KvDeviceInt::ReadCompactItems(int sections, int offset, int length,
                                           VpdItemList& items)
{
    const bool compact =
        m_Bb2 != nullptr || m_Device->Category() == KV_CAT_NW || m_Device->HasCoreProxy();
    if (!compact)
        return KVAPI_E_NOT_SUPPORTED;
    if (length <= 0)
        return KVAPI_OK;
    // Zero-filled because VpdReadRaw can succeed with fewer bytes than asked; the parser then sees
    // zeros at the end.
    std::vector<uint8_t> area(size_t(length), 0);
    if (const KVAPI_RESULT r = VpdReadRaw(area.data(), offset, length, sections, -1); r > 4095)
        return r;
    return ParseCompactVpd(area.data(), area.size(), items);
}

KVAPI_RESULT KvDeviceInt::ReadVpdRoItems(VpdItemList& items)
{
    VpdLayout l;
    if (const KVAPI_RESULT r = GetVpdLayout(l); r != KVAPI_OK)
        return r;
    // Tested before the core proxy, since a network device addresses this part by the sections
    // value 2 and offset 0, while the others use the value 0 and the start from the layout.
    if (m_Device && m_Device->Category() == KV_CAT_NW)
        return ReadCompactItems(2, 0, l.m_RoSize, items);
    if (m_Bb2 != nullptr || m_Device->HasCoreProxy())
        return ReadCompactItems(0, l.m_RoStart, l.m_RoSize, items);
    // Only an m_Device with PCI-style data gets here. An empty read-only part is an error of
    // format, whereas ReadVpdRwItems takes an empty part as having no items.
    if (l.m_RoSize <= 0)
        return KVAPI_E_EEPROM_FORMAT;
    std::vector<uint8_t> section(size_t(l.m_RoSize), 0);
    if (const KVAPI_RESULT r = VpdReadRaw(section.data(), 0, l.m_RoSize, 0, -1); r > 4095)
        return r;
    const int type = m_Device->TypeNumber();
    return ParsePciVpdReadOnly(section.data(), section.size(), type >= 700 && type <= 799, items);
}

KVAPI_RESULT KvDeviceInt::ReadVpdRwItems(VpdItemList& items)
{
    VpdLayout l;
    if (const KVAPI_RESULT r = GetVpdLayout(l); r != KVAPI_OK)
        return r;
    if (m_Device && m_Device->Category() == KV_CAT_NW)
        return ReadCompactItems(4, 0, l.m_RwSize, items);
    if (m_Bb2 != nullptr || m_Device->HasCoreProxy())
        return ReadCompactItems(0, l.m_RwStart, l.m_RwSize, items);
    if (l.m_RwSize <= 0)
        return KVAPI_OK;
    std::vector<uint8_t> section(size_t(l.m_RwSize), 0);
    // The read/write part follows the read-only part, so m_RoSize is its offset: with sizes of 256
    // and 128, bytes 256 to 383 are read.
    if (const KVAPI_RESULT r = VpdReadRaw(section.data(), l.m_RoSize, l.m_RwSize, 0, -1); r > 4095)
        return r;
    // After the 0x91 tag and its length.
    if (section.size() > 3)
        ParsePciVpdKeywords(section.data() + 3, section.size() - 3, items);
    return KVAPI_OK;
}

KVAPI_RESULT KvDeviceInt::ReadVpdNwItems(VpdItemList& items)
{
    // IsAttached has to come first, as m_Device may be null on a detached device. That case
    // answers KVAPI_E_NOT_SUPPORTED here, not KVAPI_E_NOT_ATTACHED.
    if (!IsAttached() || m_Bb2 != nullptr || m_Device->Category() != KV_CAT_NW)
        return KVAPI_E_NOT_SUPPORTED;
    return ReadCompactItems(8, 0, 131072, items);
}

} // namespace Kvapi
