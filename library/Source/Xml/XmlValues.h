// Conversions between element text and the field types of parameter records.
#pragma once

#include <string>

namespace Kvapi {

class XmlDocument;

void XmlReadBool(const XmlDocument& doc, const std::wstring& text, bool& value);
void XmlReadInt(const XmlDocument& doc, const std::wstring& text, int& value);
void XmlReadDouble(const XmlDocument& doc, const std::wstring& text, double& value);
std::wstring XmlWriteBool(const XmlDocument& doc, bool value);
std::wstring XmlWriteInt(const XmlDocument& doc, int value);
std::wstring XmlWriteDouble(const XmlDocument& doc, double value);

} // namespace Kvapi
