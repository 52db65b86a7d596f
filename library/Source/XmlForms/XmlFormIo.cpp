#include "XmlForms/XmlFormIo.h"

#include <cinttypes>
#include <cwchar>

#include "Xp/XpFunctions.h"

namespace Kvapi {

XmlFormWriter::XmlFormWriter(const wchar_t* element)
{
    m_doc.AddElement(element);
}

void XmlFormWriter::Set(const wchar_t* name, const wchar_t* value)
{
    m_doc.SetAttribute(m_doc.GetMainPos(), name, value);
}

void XmlFormWriter::Int(const wchar_t* name, int32_t value)
{
    wchar_t text[16];
    std::swprintf(text, 16, L"%" PRId32, value);
    Set(name, text);
}

void XmlFormWriter::Int64(const wchar_t* name, int64_t value)
{
    wchar_t text[24];
    std::swprintf(text, 24, L"%" PRId64, value);
    Set(name, text);
}

void XmlFormWriter::Unsigned(const wchar_t* name, uint32_t value)
{
    wchar_t text[16];
    std::swprintf(text, 16, L"%" PRIu32, value);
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
    std::swprintf(text, 40, L"%g", value);
    Set(name, text);
}

bool XmlFormReader::Attribute(const wchar_t* name, std::wstring& value) const
{
    value = m_doc.GetAttribute(m_doc.GetMainPos(), name);
    return !value.empty();
}

bool XmlFormReader::Int(const wchar_t* name, int32_t& value) const
{
    std::wstring text;
    if (!Attribute(name, text))
        return false;
    value = XpWStrToInt(text.c_str());
    return true;
}

bool XmlFormReader::Int64(const wchar_t* name, int64_t& value) const
{
    std::wstring text;
    if (!Attribute(name, text))
        return false;
    value = XpWStrToInt64(text.c_str());
    return true;
}

bool XmlFormReader::Bool(const wchar_t* name, bool& value) const
{
    std::wstring text;
    if (!Attribute(name, text))
        return false;
    value = XpWStrToInt(text.c_str()) != 0;
    return true;
}

bool XmlFormReader::Double(const wchar_t* name, double& value) const
{
    std::wstring text;
    if (!Attribute(name, text))
        return false;
    value = std::wcstod(text.c_str(), nullptr);
    return true;
}

bool XmlFormOpen(XmlDocument& doc, const std::wstring& text, const wchar_t* element)
{
    doc.SetDocument(text);
    return doc.FindElement(element);
}

} // namespace Kvapi
