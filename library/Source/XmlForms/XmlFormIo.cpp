#include "XmlForms/XmlFormIo.h"

#include <charconv>
#include <cwchar>
#include <system_error>

#include "Xp/XpFunctions.h"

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

XmlFormWriter::XmlFormWriter(const wchar_t* element)
{
    m_doc.AddElement(element);
}

void XmlFormWriter::Set(const wchar_t* name, const wchar_t* value)
{
    if (!m_fresh || name == nullptr) {
        m_doc.SetAttribute(m_doc.GetMainPos(), name, value);
        return;
    }
    // A name not given before is added without searching the tag for it.
    const size_t length = std::wcslen(name);
    for (size_t at = 0; at < m_written.size(); at = m_written.find(L'\0', at) + 1) {
        if (m_written.compare(at, length + 1, name, length + 1) == 0) {
            m_doc.SetAttribute(m_doc.GetMainPos(), name, value);
            return;
        }
    }
    if (m_doc.AppendAttribute(m_doc.GetMainPos(), name, value))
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
