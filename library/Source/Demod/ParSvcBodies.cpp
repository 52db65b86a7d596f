/*
 * Writes parameter values, lists and descriptors as XML texts and reads them back. The writers
 * start an empty document, add a root element and set attributes on the document's main element;
 * the readers move that main element along with finds and take attributes from it. Since the
 * current position is shared state, attributes of an element are handled before its children are
 * entered, and each step into an element is paired with a step out. Lists share one template for
 * reading and one for writing, and AddParValue and ParseParValue do the same job for values.
 * Absent or unusable required parts throw Exc with code 16.
 */
#include "Demod/ParSvcBodies.h"

#include <cwchar>

#include "Xml/XmlDocument.h"

namespace Kvapi::Service {

namespace {

// Takes long long so that int32_t and int64_t fields and list sizes share it. Output has no
// leading zeros, so the base 0 readers take it as decimal.
std::wstring ParBodyNumber(long long value)
{
    return std::to_wstring(value);
}

void ParBodySet(XmlDocument& doc, const wchar_t* name, const std::wstring& value)
{
    doc.SetAttribute(doc.GetMainPos(), name, value.c_str());
}

// An attribute of the main element; empty when it is missing.
std::wstring ParBodyGet(const XmlDocument& doc, const std::wstring& name)
{
    return doc.GetAttribute(doc.GetMainPos(), name.c_str());
}

// A required attribute; code 16 when it is missing or empty.
std::wstring ParBodyNeed(const XmlDocument& doc, const std::wstring& name)
{
    std::wstring value = ParBodyGet(doc, name);
    if (value.empty())
        throw Exc(Exc::kMissingInReply);
    return value;
}

int32_t ParBodyC(const std::wstring& text)
{
    return static_cast<int32_t>(std::wcstol(text.c_str(), nullptr, 0));
}

// Only these four spellings are accepted. "True", "1" and the empty text of a missing attribute
// all throw code 16.
bool ParBodyBool(const std::wstring& text)
{
    if (text == L"true" || text == L"TRUE")
        return true;
    if (text == L"false" || text == L"FALSE")
        return false;
    throw Exc(Exc::kMissingInReply);
}

// "%g" keeps six significant digits, so 1234567 is written as 1.23457e+06. The longest results,
// like -1.23457e+308, are far shorter than the buffer.
std::wstring ParBodyDouble(double value)
{
    wchar_t buffer[64];
    std::swprintf(buffer, 64, L"%g", value);
    return buffer;
}

// Leaves the new root as the main element, so ParBodySet can write to it at once.
void ParBodyStart(XmlDocument& doc, const std::wstring& tag)
{
    doc.InitIndex();
    doc.SetDocumentChars(nullptr);
    doc.AddElement(tag.c_str());
}

// The next element `tag` at the current level becomes the main one; code 16 without one.
void ParBodyFind(XmlDocument& doc, const std::wstring& tag)
{
    if (!doc.FindElement(tag.c_str()))
        throw Exc(Exc::kMissingInReply);
}

// Reads a counted list of `entry` children of the next element `tag`.
template <class T, class ReadEntry>
std::vector<T> ParBodyReadList(XmlDocument& doc, const std::wstring& tag, const wchar_t* entry,
                               ReadEntry&& read)
{
    // The count is read while the list element is still the main one, before its children are
    // entered. A count of zero or less gives an empty list.
    ParBodyFind(doc, tag);
    const int32_t count = ParBodyC(ParBodyNeed(doc, L"Cnt"));
    std::vector<T> list;
    doc.IntoElement();
    for (int32_t i = 0; i < count; i++) {
        ParBodyFind(doc, entry);
        // The reader must come back at the level of the entry, since the next find continues from
        // there. ParBodyReadDesc enters its own children and steps out again for this reason.
        list.push_back(read(doc));
    }
    doc.OutOfElement();
    return list;
}

// Mirrors ParBodyReadList. The list {5, 9} becomes a root with "Cnt" 2 and two entries; `write` is
// called while the entry just added is the main element, so it only sets attributes.
template <class T, class WriteEntry>
std::wstring ParBodyWriteList(const std::wstring& tag, const std::vector<T>& list,
                              const wchar_t* entry, WriteEntry&& write)
{
    XmlDocument doc;
    ParBodyStart(doc, tag);
    ParBodySet(doc, L"Cnt", ParBodyNumber(static_cast<long long>(list.size())));
    doc.IntoElement();
    for (const T& item : list) {
        doc.AddElement(entry);
        write(doc, item);
    }
    doc.OutOfElement();
    return doc.GetDocument();
}

void ParBodyWriteDesc(XmlDocument& doc, const ParDesc& d)
{
    ParBodySet(doc, L"ParId", ParBodyNumber(d.m_ParId));
    ParBodySet(doc, L"Name", WideFromNarrow(d.m_Name));
    ParBodySet(doc, L"Desc", WideFromNarrow(d.m_Desc));
    ParBodySet(doc, L"VT", ParBodyNumber(d.m_ValueType));
    ParBodySet(doc, L"W", d.m_W ? L"true" : L"false");
    // The number of children is stored on the descriptor itself, where ParBodyReadDesc needs it
    // before entering them.
    ParBodySet(doc, L"ECount", ParBodyNumber(static_cast<long long>(d.m_EValDescs.size())));
    // The prefix keeps the three values apart on one element, as "MinVT" and "MinVV", "MaxVT" and
    // so on. The text AddParValue returns is not needed here.
    AddParValue(doc, L"Min", d.m_Min, true);
    AddParValue(doc, L"Max", d.m_Max, true);
    AddParValue(doc, L"Def", d.m_Def, true);
    doc.IntoElement();
    for (const EValDesc& e : d.m_EValDescs) {
        doc.AddElement(L"EValDesc");
        ParBodySet(doc, L"IntVal", ParBodyNumber(e.m_IntVal));
        ParBodySet(doc, L"Idf", WideFromNarrow(e.m_Idf));
    }
    // Makes the descriptor the main element again, so that the next one is added beside it and not
    // inside it.
    doc.OutOfElement();
}

// The name must not be empty, while the description may be. All attributes, including the three
// values, are read before the step into the children, because that step changes the main element.
ParDesc ParBodyReadDesc(XmlDocument& doc)
{
    ParDesc d;
    d.m_ParId = ParBodyC(ParBodyNeed(doc, L"ParId"));
    d.m_Name = NarrowFromWide(ParBodyNeed(doc, L"Name"));
    d.m_Desc = NarrowFromWide(ParBodyGet(doc, L"Desc"));
    d.m_ValueType = ParBodyC(ParBodyNeed(doc, L"VT"));
    d.m_W = ParBodyBool(ParBodyGet(doc, L"W"));
    const int32_t count = ParBodyC(ParBodyNeed(doc, L"ECount"));
    d.m_Min = ParseParValue(doc, L"Min", true);
    d.m_Max = ParseParValue(doc, L"Max", true);
    d.m_Def = ParseParValue(doc, L"Def", true);
    if (count > 0) {
        doc.IntoElement();
        for (int32_t i = 0; i < count; i++) {
            ParBodyFind(doc, L"EValDesc");
            EValDesc e;
            // Read as decimal, whereas the ids and counts above accept C notation.
            e.m_IntVal = static_cast<int32_t>(std::wcstol(ParBodyNeed(doc, L"IntVal").c_str(), nullptr, 10));
            e.m_Idf = NarrowFromWide(ParBodyGet(doc, L"Idf"));
            d.m_EValDescs.push_back(std::move(e));
        }
        doc.OutOfElement();
    }
    return d;
}

} // namespace

// Bytes from 0x80 up are sign-extended: 0xE9 is taken as -23 before it becomes a wchar_t.
// NarrowFromWide keeps the low 8 bits and so gets 0xE9 back.
std::wstring WideFromNarrow(const std::string& text)
{
    std::wstring out(text.size(), L'\0');
    for (size_t i = 0; i < text.size(); i++)
        out[i] = static_cast<wchar_t>(static_cast<signed char>(text[i]));
    return out;
}

std::wstring AddParValue(XmlDocument& doc, const std::wstring& name, const ParValue& value,
                         bool prefixed)
{
    // With `prefixed` and an empty name the attributes are plain "VT" and "VV" on the main
    // element, which is how the list entries and SetParVal use it.
    const std::wstring vt = (prefixed ? name : std::wstring()) + L"VT";
    const std::wstring vv = (prefixed ? name : std::wstring()) + L"VV";
    if (!prefixed)
        doc.AddElement(name.c_str());
    ParBodySet(doc, vt.c_str(), ParBodyNumber(value.GetType()));
    switch (value.GetType()) {
    // An unset value has only its "VT" of 0 and no "VV".
    case ParValue::kNone: break;
    case ParValue::kDouble: ParBodySet(doc, vv.c_str(), ParBodyDouble(value.GetDouble())); break;
    case ParValue::kInt: ParBodySet(doc, vv.c_str(), ParBodyNumber(value.GetInt())); break;
    // Written without ParBodyNumber, whose signed parameter would turn values of 2^63 and above
    // negative.
    case ParValue::kUInt64: ParBodySet(doc, vv.c_str(), std::to_wstring(value.GetUInt64())); break;
    case ParValue::kBool: ParBodySet(doc, vv.c_str(), value.GetBool() ? L"true" : L"false"); break;
    case ParValue::kString: ParBodySet(doc, vv.c_str(), WideFromNarrow(value.GetString())); break;
    default: throw Exc(Exc::kBadValueKind);
    }
    return doc.GetDocument();
}

ParValue ParseParValue(XmlDocument& doc, const std::wstring& name, bool prefixed)
{
    const std::wstring vt = (prefixed ? name : std::wstring()) + L"VT";
    const std::wstring vv = (prefixed ? name : std::wstring()) + L"VV";
    if (!prefixed)
        ParBodyFind(doc, name);
    // The conversion to unsigned makes a negative kind large, so the single test below refuses it
    // together with kinds above 5.
    const uint32_t kind = static_cast<uint32_t>(ParBodyC(ParBodyNeed(doc, vt)));
    if (kind > ParValue::kString)
        throw Exc(Exc::kMissingInReply);
    switch (kind) {
    case ParValue::kNone: return ParValue();
    case ParValue::kDouble: return ParValue(std::wcstod(ParBodyNeed(doc, vv).c_str(), nullptr));
    case ParValue::kInt: return ParValue(static_cast<int>(ParBodyC(ParBodyNeed(doc, vv))));
    // The cast picks the constructor: where uint64_t is unsigned long, the unsigned long long from
    // stoull would fit several of them equally well.
    case ParValue::kUInt64: return ParValue(static_cast<uint64_t>(std::stoull(ParBodyNeed(doc, vv))));
    case ParValue::kBool: return ParValue(ParBodyBool(ParBodyNeed(doc, vv)));
    // After the range test only a string is left. It is read without the check for emptiness,
    // because an empty string is a valid value.
    default: return ParValue(NarrowFromWide(ParBodyGet(doc, vv)));
    }
}

std::vector<ParIdVal> ParseParIdValList(XmlDocument& doc, const std::wstring& tag)
{
    return ParBodyReadList<ParIdVal>(doc, tag, L"ParIdVal", [](XmlDocument& d) {
        ParIdVal p;
        p.m_ParId = ParBodyC(ParBodyNeed(d, L"ParId"));
        // An empty prefix reads "VT" and "VV" from the entry itself, next to its "ParId".
        p.m_Value = ParseParValue(d, L"", true);
        return p;
    });
}

std::vector<ParStrVal> ParseParStrValList(XmlDocument& doc, const std::wstring& tag)
{
    return ParBodyReadList<ParStrVal>(doc, tag, L"ParStrVal", [](XmlDocument& d) {
        ParStrVal p;
        // The string is the key of the entry and must not be empty, unlike a string held in its
        // value.
        p.m_Str = NarrowFromWide(ParBodyNeed(d, L"S"));
        p.m_Value = ParseParValue(d, L"", true);
        return p;
    });
}

std::wstring WriteValInt(const std::wstring& tag, int32_t value)
{
    XmlDocument doc;
    ParBodyStart(doc, tag);
    ParBodySet(doc, L"Val", ParBodyNumber(value));
    return doc.GetDocument();
}

std::wstring WriteValInt64(const std::wstring& tag, int64_t value)
{
    XmlDocument doc;
    ParBodyStart(doc, tag);
    ParBodySet(doc, L"Val", ParBodyNumber(value));
    return doc.GetDocument();
}

std::wstring WriteValString(const std::wstring& tag, const std::string& value)
{
    XmlDocument doc;
    ParBodyStart(doc, tag);
    ParBodySet(doc, L"Val", WideFromNarrow(value));
    return doc.GetDocument();
}

std::wstring WriteIntList(const std::wstring& tag, const std::vector<int32_t>& list)
{
    return ParBodyWriteList(tag, list, L"I", [](XmlDocument& d, int32_t v) { ParBodySet(d, L"Val", ParBodyNumber(v)); });
}

std::wstring WriteStringList(const std::wstring& tag, const std::vector<std::string>& list)
{
    return ParBodyWriteList(tag, list, L"S", [](XmlDocument& d, const std::string& v) {
        ParBodySet(d, L"Val", WideFromNarrow(v));
    });
}

// Starts the document without a root, since AddParValue adds the element `tag` itself when not
// prefixed.
std::wstring WriteParValue(const std::wstring& tag, const ParValue& value)
{
    XmlDocument doc;
    doc.InitIndex();
    doc.SetDocumentChars(nullptr);
    return AddParValue(doc, tag, value, false);
}

std::wstring WriteParIdValList(const std::wstring& tag, const std::vector<ParIdVal>& list)
{
    return ParBodyWriteList(tag, list, L"ParIdVal", [](XmlDocument& d, const ParIdVal& p) {
        ParBodySet(d, L"ParId", ParBodyNumber(p.m_ParId));
        AddParValue(d, L"", p.m_Value, true);
    });
}

std::wstring WriteParStrValList(const std::wstring& tag, const std::vector<ParStrVal>& list)
{
    return ParBodyWriteList(tag, list, L"ParStrVal", [](XmlDocument& d, const ParStrVal& p) {
        ParBodySet(d, L"S", WideFromNarrow(p.m_Str));
        AddParValue(d, L"", p.m_Value, true);
    });
}

// Nested lists work because ParBodyWriteDesc returns at the level of the descriptor it was given.
std::wstring WriteParDescList(const std::wstring& tag, const std::vector<ParDesc>& list)
{
    return ParBodyWriteList(tag, list, L"ParDesc", ParBodyWriteDesc);
}

ParValue ReadParValue(const std::wstring& text, const std::wstring& tag, bool prefixed)
{
    XmlDocument doc;
    doc.SetDocument(text);
    // Prefixed attributes sit on the first top-level element, whatever its name, so it has to be
    // made the main one first. Without a prefix ParseParValue does its own find, and one made here
    // as well would move past the element.
    if (prefixed && !doc.FindElement())
        throw Exc(Exc::kMissingInReply);
    return ParseParValue(doc, tag, prefixed);
}

std::vector<ParIdVal> ReadParIdValList(const std::wstring& text, const std::wstring& tag)
{
    XmlDocument doc;
    doc.SetDocument(text);
    return ParseParIdValList(doc, tag);
}

std::vector<ParStrVal> ReadParStrValList(const std::wstring& text, const std::wstring& tag)
{
    XmlDocument doc;
    doc.SetDocument(text);
    return ParseParStrValList(doc, tag);
}

std::vector<ParDesc> ReadParDescList(const std::wstring& text, const std::wstring& tag)
{
    XmlDocument doc;
    doc.SetDocument(text);
    return ParBodyReadList<ParDesc>(doc, tag, L"ParDesc", ParBodyReadDesc);
}

} // namespace Kvapi::Service
