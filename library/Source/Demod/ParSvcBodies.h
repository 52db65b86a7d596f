// The XML bodies of the parameter service's requests and replies besides the single
// values: value attributes, (id, value) and (string, value) lists and parameter
// descriptors, written into texts and read back. Failures throw Service::Exc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Demod/ParSvcBasics.h"

namespace Kvapi {
class XmlDocument;
}

namespace Kvapi::Service {

struct ParIdVal
{
    int32_t m_ParId = -1;
    ParValue m_Value;
};

struct ParStrVal
{
    std::string m_Str;
    ParValue m_Value;
};

/// One enumerated value of a parameter.
struct EValDesc
{
    int32_t m_IntVal = 0;
    std::string m_Idf;
};

/// The descriptor of one parameter.
struct ParDesc
{
    int32_t m_ParId = -1;
    std::string m_Name;
    std::string m_Desc;
    std::vector<EValDesc> m_EValDescs;
    ParValue m_Min;
    ParValue m_Max;
    ParValue m_Def;
    int32_t m_ValueType = 0;
    bool m_W = false;
};

std::wstring WriteValInt(const std::wstring& tag, int32_t value);
std::wstring WriteValInt64(const std::wstring& tag, int64_t value);
std::wstring WriteValString(const std::wstring& tag, const std::string& value);
std::wstring WriteIntList(const std::wstring& tag, const std::vector<int32_t>& list);
std::wstring WriteStringList(const std::wstring& tag, const std::vector<std::string>& list);
std::wstring WriteParValue(const std::wstring& tag, const ParValue& value);
std::wstring WriteParIdValList(const std::wstring& tag, const std::vector<ParIdVal>& list);
std::wstring WriteParStrValList(const std::wstring& tag, const std::vector<ParStrVal>& list);
std::wstring WriteParDescList(const std::wstring& tag, const std::vector<ParDesc>& list);

/// With `prefixed` the attributes `name` "VT" and `name` "VV" of the main element;
/// otherwise those of the first top-level element `name`.
ParValue ReadParValue(const std::wstring& text, const std::wstring& tag, bool prefixed);
std::vector<ParIdVal> ReadParIdValList(const std::wstring& text, const std::wstring& tag);
std::vector<ParStrVal> ReadParStrValList(const std::wstring& text, const std::wstring& tag);
std::vector<ParDesc> ReadParDescList(const std::wstring& text, const std::wstring& tag);

/// Writes the value attributes: with `prefixed` onto the main element, named after the
/// prefix `name`; otherwise onto a new element `name` after the main one. Code 19 for a
/// kind outside 0 to 5, after "VT" was set. Returns the document's text.
std::wstring AddParValue(XmlDocument& doc, const std::wstring& name, const ParValue& value,
                         bool prefixed);
ParValue ParseParValue(XmlDocument& doc, const std::wstring& name, bool prefixed);
std::vector<ParIdVal> ParseParIdValList(XmlDocument& doc, const std::wstring& tag);
std::vector<ParStrVal> ParseParStrValList(XmlDocument& doc, const std::wstring& tag);

/// The bytes widened one by one, each taken as a signed 8-bit value.
std::wstring WideFromNarrow(const std::string& text);

} // namespace Kvapi::Service
