/*
 * Turns the XML release text into a firmware record. ParseReleaseDocument cuts the text at its
 * terminator, then walks from the root to the package version and on into the variants, each read
 * by ParseVariant and ParseVariantChildren. They share one XmlDocument whose current position is
 * their common state, so the order of the FindElement, IntoElement and OutOfElement calls matters.
 * The small text parsers below check the single attributes and report bad ones as
 * KVAPI_E_INVALID_FORMAT.
 */
#include "Device/Pcie/PcieReleaseDocument.h"

#include <cstring>
#include <cwchar>
#include <cwctype>

#include "Xml/XmlDocument.h"

namespace Kvapi {

namespace {

// The value is written only on success. Text after the number is not looked at, so "12ab" read
// with "%d" gives 12.
bool ReadInt(const std::wstring& text, const wchar_t* format, int32_t* value)
{
    int v = 0;
    if (std::swscanf(text.c_str(), format, &v) != 1)
        return false;
    *value = v;
    return true;
}

std::wstring Attribute(const XmlDocument& doc, const wchar_t* name)
{
    return doc.GetAttribute(doc.GetMainPos(), name);
}

bool HasChildren(const XmlDocument& doc)
{
    return doc.GetMainPos() != 0 && doc.GetRecord(doc.GetMainPos()).firstChild != 0;
}

// The children of one "Variant" element, the document's position inside it.
KVAPI_RESULT ParseVariantChildren(XmlDocument& doc, KvFirmwareVariantInfo* v)
{
    if (!doc.FindElement(L"Name"))
        return KVAPI_E_INVALID_FORMAT;
    v->m_Name = Attribute(doc, L"desc");
    // Description is the one optional child; without it the field keeps its value and the search
    // goes on to Image.
    if (doc.FindElement(L"Description"))
        v->m_Description = TrimWhiteSpace(doc.GetData(doc.GetMainPos()));
    if (!doc.FindElement(L"Image"))
        return KVAPI_E_INVALID_FORMAT;
    int32_t address = 0;
    if (!ReadInt(Attribute(doc, L"address"), L"0x%x", &address) ||
        !ReadInt(Attribute(doc, L"size"), L"%d", &v->m_Size))
        return KVAPI_E_INVALID_FORMAT;
    v->m_Address = uint32_t(address);
    if (const KVAPI_RESULT r = ParseBool(Attribute(doc, L"compressed"), &v->m_Compressed);
        r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = ParseMd5(Attribute(doc, L"md5_hash"), &v->m_Md5); r != KVAPI_OK)
        return r;
    if (!doc.FindElement(L"BootCode"))
        return KVAPI_E_INVALID_FORMAT;
    return ParseHexBytes(Attribute(doc, L"data"), &v->m_BootCode);
}

KVAPI_RESULT ParseVariant(XmlDocument& doc, KvFirmwareVariantInfo* v)
{
    v->m_Mnemonic = Attribute(doc, L"mnem");
    if (const KVAPI_RESULT r = ParseVariantNumber(v->m_Mnemonic, &v->m_Number); r != KVAPI_OK)
        return r;
    if (!ReadInt(Attribute(doc, L"version"), L"%d", &v->m_Version))
        return KVAPI_E_INVALID_FORMAT;
    if (const KVAPI_RESULT r = ParseBuildDate(Attribute(doc, L"build_date"), &v->m_BuildYear,
                                              &v->m_BuildMonth, &v->m_BuildDay,
                                              &v->m_BuildHour, &v->m_BuildMinute);
        r != KVAPI_OK)
        return r;
    if (!HasChildren(doc) || !doc.IntoElement())
        return KVAPI_E_INVALID_FORMAT;
    // The result is held back so that OutOfElement runs after a failure too. Without that step the
    // search for the next "Variant" would go on among this one's children.
    const KVAPI_RESULT r = ParseVariantChildren(doc, v);
    doc.OutOfElement();
    return r;
}

} // namespace

KVAPI_RESULT ParseReleaseDocument(const char* text, int length, KvFirmwareReleaseInfo* record)
{
    if (record == nullptr || (text == nullptr && length > 0))
        return KVAPI_E_INVALID_ARG;
    if (length == 0)
        return KVAPI_E_NOT_FOUND;
    std::wstring wide;
    // A negative length skips this part and leaves the text empty, so no root is found and the
    // answer is KVAPI_E_NOT_FOUND.
    if (length > 0) {
        const void* end = std::memchr(text, 0, size_t(length));
        if (end == nullptr)
            return KVAPI_E_NOT_FOUND;
        const size_t n = size_t(static_cast<const char*>(end) - text);
        wide.reserve(n);
        // Each byte becomes one character of the same value. Going through unsigned char keeps
        // 0xE9 at 233 where a signed char would make it negative.
        for (size_t i = 0; i < n; i++)
            wide.push_back(wchar_t(static_cast<unsigned char>(text[i])));
    }
    XmlDocument doc;
    doc.SetDocument(wide);
    if (!doc.FindElement(L"FpgaInfo"))
        return KVAPI_E_NOT_FOUND;
    record->m_Mnemonic = Attribute(doc, L"mnem");
    if (Attribute(doc, L"kind") != L"PACKAGE" || !HasChildren(doc) || !doc.IntoElement() ||
        !doc.FindElement(L"Version"))
        return KVAPI_E_INVALID_FORMAT;
    if (!ReadInt(Attribute(doc, L"version"), L"%d", &record->m_Version))
        return KVAPI_E_INVALID_FORMAT;
    // A date that does not parse leaves what the caller's record held.
    ParseBuildDate(Attribute(doc, L"build_date"), &record->m_BuildYear, &record->m_BuildMonth,
                   &record->m_BuildDay, &record->m_BuildHour, &record->m_BuildMinute);

    // Old variants go only at this point, so a document refused earlier leaves those of the
    // caller's record in place.
    record->m_Variants.clear();
    if (!doc.FindElement(L"Variants") || !HasChildren(doc) || !doc.IntoElement())
        return KVAPI_E_INVALID_FORMAT;
    while (doc.FindElement(L"Variant")) {
        KvFirmwareVariantInfo v;
        if (const KVAPI_RESULT r = ParseVariant(doc, &v); r != KVAPI_OK)
            return r;
        // The number from the mnemonic is the key, so a later variant with the same number
        // replaces the earlier one.
        record->m_Variants[v.m_Number] = std::move(v);
    }
    return KVAPI_OK;
}

KVAPI_RESULT ParseBuildDate(const std::wstring& text, int32_t* year, int32_t* month,
                            int32_t* day, int32_t* hour, int32_t* minute)
{
    if (text.size() != 16)
        return KVAPI_E_INVALID_FORMAT;
    // In "2023-05-17 09:30" the year starts at 0, the month at 5, the day at 8, the hour at 11 and
    // the minute at 14. "%d" reads decimal even with a leading zero, so "09" gives 9.
    const struct
    {
        size_t at, length;
        int32_t* out;
    } fields[] = {{0, 4, year}, {5, 2, month}, {8, 2, day}, {11, 2, hour}, {14, 2, minute}};
    for (const auto& f : fields)
        if (!ReadInt(text.substr(f.at, f.length), L"%d", f.out))
            return KVAPI_E_INVALID_FORMAT;
    return KVAPI_OK;
}

KVAPI_RESULT ParseVariantNumber(const std::wstring& mnemonic, int32_t* number)
{
    // The length test comes first and makes the indexes n - 2 and n - 1 valid. "ABC_3" gives 3,
    // while "ABC_12" is refused because a "1" stands where the "_" must be.
    const size_t n = mnemonic.size();
    if (n < 5 || mnemonic[n - 2] != L'_' || mnemonic[n - 1] < L'0' || mnemonic[n - 1] > L'9')
        return KVAPI_E_INVALID_FORMAT;
    *number = int32_t(mnemonic[n - 1] - L'0');
    return KVAPI_OK;
}

KVAPI_RESULT ParseBool(const std::wstring& text, bool* value)
{
    if (text.empty() || text == L"false")
        *value = false;
    else if (text == L"true")
        *value = true;
    else
        return KVAPI_E_INVALID_FORMAT;
    return KVAPI_OK;
}

KVAPI_RESULT ParseMd5(const std::wstring& text, std::string* md5)
{
    if (!text.empty() && text.size() != 34)
        return KVAPI_E_INVALID_FORMAT;
    md5->clear();
    for (const wchar_t c : text)
        md5->push_back(char(c));
    return KVAPI_OK;
}

KVAPI_RESULT ParseHexBytes(const std::wstring& text, std::vector<uint8_t>* bytes)
{
    const size_t n = text.size();
    if (n < 4 || n % 2 != 0 || text.compare(0, 2, L"0x") != 0)
        return KVAPI_E_INVALID_FORMAT;
    // "0x0A1B" has 6 characters and gives (6 - 2) / 2 = 2 bytes, 10 and 27. A bare "0x" was
    // refused above.
    bytes->assign((n - 2) / 2, 0);
    for (size_t i = 0; i < bytes->size(); i++) {
        int32_t b = 0;
        // Each pair on its own, so a sign or a space cannot run into the next pair.
        const std::wstring pair = text.substr(2 + 2 * i, 2);
        if (!std::iswxdigit(pair[0]) || !std::iswxdigit(pair[1]) ||
            !ReadInt(L"0x" + pair, L"0x%x", &b))
            return KVAPI_E_INVALID_FORMAT;
        (*bytes)[i] = uint8_t(b);
    }
    return KVAPI_OK;
}

std::wstring TrimWhiteSpace(const std::wstring& text)
{
    // Both loops stop where first meets last, so a text of nothing but white space comes back
    // empty.
    size_t first = 0, last = text.size();
    while (first < last && std::iswspace(text[first]))
        first++;
    while (last > first && std::iswspace(text[last - 1]))
        last--;
    return text.substr(first, last - first);
}

// Swaps the halves of each byte, then the pairs of bits, then neighbouring bits: 0x01 becomes
// 0x10, 0x40 and finally 0x80. A second call restores the original bytes.
void ReverseBitsInBytes(std::vector<uint8_t>* bytes)
{
    for (uint8_t& b : *bytes) {
        uint32_t v = b;
        v = ((v >> 4) & 0x0F) | ((v << 4) & 0xF0);
        v = ((v >> 2) & 0x33) | ((v << 2) & 0xCC);
        v = ((v >> 1) & 0x55) | ((v << 1) & 0xAA);
        b = uint8_t(v);
    }
}

} // namespace Kvapi
