#include "Xml/XmlValues.h"

#include <cstdint>
#include <cwchar>
#include <sstream>


namespace Kvapi {

void XmlReadBool(const XmlDocument&, const std::wstring& text, bool& value)
{
    // only the exact "false" and "0" are false
    value = !(text == L"false" || text == L"0");
}

void XmlReadInt(const XmlDocument&, const std::wstring& text, int& value)
{
    // A digit string beyond the 32-bit range saturates instead of wrapping.
    const long long v = std::wcstoll(text.c_str(), nullptr, 10);
    value = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int>(v);
}

void XmlReadDouble(const XmlDocument&, const std::wstring& text, double& value)
{
    value = std::wcstod(text.c_str(), nullptr);
}

std::wstring XmlWriteBool(const XmlDocument&, bool value)
{
    return value ? L"true" : L"false";
}

std::wstring XmlWriteInt(const XmlDocument&, int value)
{
    return std::to_wstring(value);
}

std::wstring XmlWriteDouble(const XmlDocument&, double value)
{
    std::wostringstream stream;
    stream << value;
    return stream.str();
}

} // namespace Kvapi
