#include "XmlForms/XmlFormIo.h"

#include <charconv>
#include <cwchar>
#include <system_error>

#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

// The decimal or general (%g) form of a number, as wide characters.
template <class T, class... Format>
void XmlFormNumber(wchar_t (&out)[40], T value, Format... format)
{
    char digits[40];
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof(digits) - 1, value, format...);
    const char* end = r.ec == std::errc() ? r.ptr : digits;
    size_t i = 0;
    for (const char* d = digits; d != end; ++d)
        out[i++] = static_cast<wchar_t>(*d);
    out[i] = 0;
}

} // namespace

namespace {

// Longer or empty element names go through the document at once.
constexpr size_t kXmlFormFlatNameMax = 64;
// Far below the document's limit of a start tag.
constexpr size_t kXmlFormFlatTextMax = size_t(1) << 20;

} // namespace

XmlFormWriter::XmlFormWriter(const wchar_t* element)
{
    if (element != nullptr && *element != 0 && std::wcslen(element) <= kXmlFormFlatNameMax) {
        m_element = element;
        return;
    }
    m_doc.emplace();
    m_doc->AddElement(element);
}

void XmlFormWriter::Flush()
{
    if (!m_doc) {
        m_doc.emplace();
        m_doc->AddElement(m_element.c_str());
    }
    if (m_pending.empty())
        return;
    const int32_t main = m_doc->GetMainPos();
    if (!m_doc->AppendAttributeText(main, m_pending)) {
        // one by one, as far as the tag takes them
        size_t from = 0;
        for (const size_t end : m_pendingEnds) {
            m_doc->AppendAttributeText(main, m_pending.substr(from, end - from));
            from = end;
        }
    }
    m_pending.clear();
    m_pendingEnds.clear();
}

const std::wstring& XmlFormWriter::Text()
{
    if (m_doc || m_pending.size() > kXmlFormFlatTextMax) {
        Flush();
        return m_doc->GetDocument();
    }
    // what the document would hold: the empty element with the attributes before its "/>"
    m_flat.clear();
    m_flat.reserve(m_element.size() + m_pending.size() + 5);
    m_flat += L'<';
    m_flat += m_element;
    m_flat += m_pending;
    m_flat += L"/>\r\n";
    return m_flat;
}

void XmlFormWriter::Set(const wchar_t* name, const wchar_t* value)
{
    if (!m_fresh || name == nullptr) {
        Flush();
        m_doc->SetAttribute(m_doc->GetMainPos(), name, value);
        return;
    }
    // A name not given before is added without searching the tag for it; the new ones
    // go in together.
    const size_t length = std::wcslen(name);
    for (size_t at = 0; at < m_written.size(); at = m_written.find(L'\0', at) + 1) {
        if (m_written[at] == name[0] && m_written.compare(at, length + 1, name, length + 1) == 0) {
            Flush();
            m_doc->SetAttribute(m_doc->GetMainPos(), name, value);
            return;
        }
    }
    if (m_pending.capacity() < 512) {
        // room for a typical record at once
        m_pending.reserve(512);
        m_pendingEnds.reserve(16);
        m_written.reserve(128);
    }
    if ((m_doc && m_doc->GetMainPos() <= 0) || !XmlDocument::FormatAttribute(name, value, m_pending))
        return;
    m_pendingEnds.push_back(m_pending.size());
    m_written.append(name, length + 1);
}

void XmlFormWriter::Int(const wchar_t* name, int32_t value)
{
    wchar_t text[40];
    XmlFormNumber(text, value);
    Set(name, text);
}

void XmlFormWriter::Int64(const wchar_t* name, int64_t value)
{
    wchar_t text[40];
    XmlFormNumber(text, value);
    Set(name, text);
}

void XmlFormWriter::Unsigned(const wchar_t* name, uint32_t value)
{
    wchar_t text[40];
    XmlFormNumber(text, value);
    Set(name, text);
}

void XmlFormWriter::Bool(const wchar_t* name, bool value)
{
    Set(name, value ? L"1" : L"0");
}

void XmlFormWriter::Double(const wchar_t* name, double value)
{
    // the general format with six significant digits, as a default wide stream writes it
    wchar_t text[40];
    XmlFormNumber(text, value, std::chars_format::general, 6);
    Set(name, text);
}

template <class Use>
bool XmlFormReader::WithValue(const wchar_t* name, Use use) const
{
    const wchar_t* raw;
    int32_t length;
    if (!m_doc.GetAttributeText(m_doc.GetMainPos(), name, raw, length) || length <= 0)
        return false;
    // Short values without references are read in place of an unescaped copy.
    wchar_t plain[64];
    if (length < 64 && std::wmemchr(raw, L'&', static_cast<size_t>(length)) == nullptr) {
        std::wmemcpy(plain, raw, static_cast<size_t>(length));
        plain[length] = 0;
        use(plain);
        return true;
    }
    const std::wstring value = XmlDocument::UnescapeText(raw, length);
    use(value.c_str());
    return true;
}

bool XmlFormReader::Int(const wchar_t* name, int32_t& value) const
{
    return WithValue(name, [&value](const wchar_t* text) { value = XpWStrToInt(text); });
}

bool XmlFormReader::Int64(const wchar_t* name, int64_t& value) const
{
    return WithValue(name, [&value](const wchar_t* text) { value = XpWStrToInt64(text); });
}

bool XmlFormReader::Bool(const wchar_t* name, bool& value) const
{
    return WithValue(name, [&value](const wchar_t* text) { value = XpWStrToInt(text) != 0; });
}

bool XmlFormReader::Double(const wchar_t* name, double& value) const
{
    return WithValue(name, [&value](const wchar_t* text) { value = std::wcstod(text, nullptr); });
}

bool XmlFormOpen(XmlDocument& doc, const std::wstring& text, const wchar_t* element)
{
    doc.SetDocument(text);
    return doc.FindElement(element);
}

} // namespace Kvapi
