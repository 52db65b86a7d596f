/*
 * Converts lists of MiInfo records to XML text and back, driven by one table that pairs attribute
 * names with member pointers, so both directions treat a field alike. The writer puts a count on
 * the enclosing element and one MI element per record inside it. The reader looks up that element,
 * takes the count and then reads as many MI elements, throwing at the first part it cannot find.
 * The narrow-text functions convert their text and call the wide ones.
 */
#include "Demod/ParSvcMiInfo.h"

#include <cwchar>

#include "Demod/ParSvcBodies.h"
#include "Xml/XmlDocument.h"

namespace Kvapi::Service {

namespace {

// One attribute of the record, in the order of the element.
struct MiField
{
    const wchar_t* name;
    // The kind selects which of the four member pointers below is set; the other three stay null.
    enum Kind { kFlag, kInt, kInt64, kText } kind;
    bool MiInfo::*flag = nullptr;
    int32_t MiInfo::*integer = nullptr;
    int64_t MiInfo::*large = nullptr;
    std::string MiInfo::*text = nullptr;
};

// These helpers set the kind and its matching pointer together, which lets the switches below
// dereference the pointer without a null check.
MiField MiFlag(const wchar_t* n, bool MiInfo::*f) { return {n, MiField::kFlag, f, nullptr, nullptr, nullptr}; }
MiField MiInt(const wchar_t* n, int32_t MiInfo::*f) { return {n, MiField::kInt, nullptr, f, nullptr, nullptr}; }
MiField MiInt64(const wchar_t* n, int64_t MiInfo::*f) { return {n, MiField::kInt64, nullptr, nullptr, f, nullptr}; }
MiField MiText(const wchar_t* n, std::string MiInfo::*f) { return {n, MiField::kText, nullptr, nullptr, nullptr, f}; }

// Writing follows this row order, while reading looks attributes up by name. A new member of
// MiInfo is carried only once it has a row here.
const MiField kMiFields[] = {
    MiFlag(L"AM", &MiInfo::m_AM),     MiFlag(L"FT", &MiInfo::m_FT),     MiFlag(L"L59", &MiInfo::m_L59),
    MiFlag(L"L61", &MiInfo::m_L61),   MiFlag(L"TT", &MiInfo::m_TT),     MiFlag(L"CUOV", &MiInfo::m_CUOV),
    MiInt64(L"ID", &MiInfo::m_ID),    MiInt64(L"PID", &MiInfo::m_PID),  MiInt(L"PPN", &MiInfo::m_PPN),
    MiInt(L"AI", &MiInfo::m_AI),      MiInt(L"CA", &MiInfo::m_CA),      MiInt(L"CC", &MiInfo::m_CC),
    MiInt(L"CUO", &MiInfo::m_CUO),    MiInt(L"DN", &MiInfo::m_DN),      MiInt(L"MiId", &MiInfo::m_MiId),
    MiInt(L"MaId", &MiInfo::m_MaId),  MiInt(L"OSLV", &MiInfo::m_OSLV),  MiText(L"OT", &MiInfo::m_OT),
    MiInt(L"P1", &MiInfo::m_P1),      MiInt(L"P2", &MiInfo::m_P2),      MiInt(L"SR", &MiInfo::m_SR),
    MiInt(L"TS", &MiInfo::m_TS),      MiText(L"IP", &MiInfo::m_IP),     MiInt(L"AMC", &MiInfo::m_AMC),
};

// Maps each byte to the wide character of the same value without decoding multi-byte text. The
// step through unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9.
std::wstring MiWiden(const std::string& text)
{
    std::wstring out(text.size(), L'\0');
    for (size_t i = 0; i < text.size(); i++)
        out[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    return out;
}

} // namespace

std::wstring WriteMiInfoList(const std::wstring& tag, const std::vector<MiInfo>& list)
{
    XmlDocument doc;
    doc.InitIndex();
    doc.SetDocumentChars(nullptr);
    doc.AddElement(tag.c_str());
    doc.SetAttribute(doc.GetMainPos(), L"Cnt", std::to_wstring(list.size()).c_str());
    doc.IntoElement();
    for (const MiInfo& r : list) {
        doc.AddElement(L"MI");
        const int32_t pos = doc.GetMainPos();
        for (const MiField& f : kMiFields) {
            std::wstring value;
            switch (f.kind) {
            case MiField::kFlag: value = r.*f.flag ? L"true" : L"false"; break;
            case MiField::kInt: value = std::to_wstring(r.*f.integer); break;
            case MiField::kInt64: value = std::to_wstring(r.*f.large); break;
            case MiField::kText: value = WideFromNarrow(r.*f.text); break;
            }
            doc.SetAttribute(pos, f.name, value.c_str());
        }
    }
    doc.OutOfElement();
    return doc.GetDocument();
}

std::vector<MiInfo> ReadMiInfoList(const std::wstring& text, const std::wstring& tag)
{
    std::vector<MiInfo> list;
    if (text.empty())
        return list;
    XmlDocument doc;
    doc.SetDocument(text);
    if (!doc.FindElement(tag.c_str()))
        throw Exc(Exc::kMissingInReply);
    const std::wstring cnt = doc.GetAttribute(doc.GetMainPos(), L"Cnt");
    if (cnt.empty())
        throw Exc(Exc::kMissingInReply);
    // Base 0 also accepts prefixes: "0x10" means 16 and "010" means 8. A count of zero or below
    // gives an empty list, and MI elements beyond the count are ignored.
    const long count = std::wcstol(cnt.c_str(), nullptr, 0);
    doc.IntoElement();
    for (long i = 0; i < count; i++) {
        if (!doc.FindElement(L"MI"))
            throw Exc(Exc::kMissingInReply);
        const int32_t pos = doc.GetMainPos();
        MiInfo r;
        for (const MiField& f : kMiFields) {
            const std::wstring value = doc.GetAttribute(pos, f.name);
            // IP alone may come back empty and then keeps its default. Comparing the text pointer
            // suffices, because rows of the other kinds hold null there.
            if (value.empty()) {
                if (f.text == &MiInfo::m_IP)
                    continue;
                throw Exc(Exc::kMissingInReply);
            }
            switch (f.kind) {
            case MiField::kFlag:
                if (value == L"true" || value == L"TRUE")
                    r.*f.flag = true;
                else if (value != L"false" && value != L"FALSE")
                    throw Exc(Exc::kMissingInReply);
                break;
            // Numbers are read in base 10, and text without leading digits gives 0 instead of an
            // error.
            case MiField::kInt: r.*f.integer = static_cast<int32_t>(std::wcstol(value.c_str(), nullptr, 10)); break;
            case MiField::kInt64: r.*f.large = std::wcstoll(value.c_str(), nullptr, 10); break;
            case MiField::kText: r.*f.text = NarrowFromWide(value); break;
            }
        }
        list.push_back(std::move(r));
    }
    return list;
}

std::string MiInfoListToXml(const std::string& tag, const std::vector<MiInfo>& list)
{
    return NarrowFromWide(WriteMiInfoList(MiWiden(tag), list));
}

// A list written under another tag than V is not found here and throws.
std::vector<MiInfo> MiInfoListFromXml(const std::string& text)
{
    return ReadMiInfoList(MiWiden(text), L"V");
}

} // namespace Kvapi::Service
