/*
 * Turns parameter values into bytes and back, and packs XML texts into the binary messages of the
 * parameter service. A message is a run of 32-bit words: one or two head words, one word per
 * character and a closing zero. The Make functions share one builder and the two text readers
 * share one parser, differing only in the number of head words. The Read functions take the
 * unpacked text, find an element in it and convert its attributes, throwing Exc when something
 * needed is absent.
 */
#include "Demod/ParSvcBasics.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "Xml/XmlDocument.h"

namespace Kvapi::Service {

namespace {

template <class T>
std::string ParSvcBytesOf(T value)
{
    std::string bytes(sizeof value, '\0');
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// Too few bytes give a zero value instead of a read past the end; extra bytes are ignored.
template <class T>
T ParSvcReadBytes(const std::string& data)
{
    T value{};
    if (data.size() >= sizeof value)
        std::memcpy(&value, data.data(), sizeof value);
    return value;
}

// Each character takes a full 32-bit word whatever the size of wchar_t. Text "AB" with one head
// word 6 makes the four words 6, 65, 66, 0, and length becomes 16.
void* ParSvcBuild(const std::wstring& text, const int32_t* head, size_t headWords, int32_t* length)
{
    const size_t words = headWords + text.size() + 1;
    // Keeps the byte length within int32_t: 4 * 0x1FFFFFFF is 0x7FFFFFFC, the largest multiple of
    // 4 that fits.
    if (words > 0x1FFFFFFFu)
        throw Exc(Exc::kNoMemory);
    auto* block = static_cast<uint32_t*>(std::malloc(4 * words));
    if (block == nullptr)
        throw Exc(Exc::kNoMemory);
    for (size_t i = 0; i < headWords; i++)
        block[i] = static_cast<uint32_t>(head[i]);
    for (size_t i = 0; i < text.size(); i++)
        block[headWords + i] = static_cast<uint32_t>(text[i]);
    block[words - 1] = 0;
    *length = static_cast<int32_t>(4 * words);
    return block;
}

std::wstring ParSvcText(int32_t length, const void* message, size_t headWords)
{
    if (length < 0 || message == nullptr)
        throw Exc(Exc::kMalformedReply);
    // Bytes after the last whole word are ignored. A reply, with two head words, needs at least 12
    // bytes to hold its closing zero.
    const size_t words = static_cast<size_t>(length) / 4;
    if (words < headWords + 1)
        throw Exc(Exc::kMalformedReply);
    const auto* bytes = static_cast<const uint8_t*>(message);
    // Copies each word out, so the message buffer needs no particular alignment.
    auto wordAt = [bytes](size_t i) {
        uint32_t w;
        std::memcpy(&w, bytes + 4 * i, 4);
        return w;
    };
    if (wordAt(words - 1) != 0)
        throw Exc(Exc::kMalformedReply);
    std::wstring text;
    for (size_t i = headWords; i < words; i++) {
        const uint32_t w = wordAt(i);
        if (w == 0)
            break;
        text.push_back(static_cast<wchar_t>(w));
    }
    return text;
}

// The first top-level element `tag`, found in `doc`; code 16 without one.
void ParSvcFind(XmlDocument& doc, const std::wstring& text, const std::wstring& tag)
{
    doc.SetDocument(text);
    if (!doc.FindElement(tag.c_str()))
        throw Exc(Exc::kMissingInReply);
}

// An absent attribute and an empty one are treated alike, both giving code 16.
std::wstring ParSvcAttribute(const XmlDocument& doc, const wchar_t* name)
{
    std::wstring value = doc.GetAttribute(doc.GetMainPos(), name);
    if (value.empty())
        throw Exc(Exc::kMissingInReply);
    return value;
}

// Base 0 follows C notation: "0x10" gives 16 and "010" gives 8. Text without a number gives 0.
int32_t ParSvcCNumber(const std::wstring& text)
{
    return static_cast<int32_t>(std::wcstol(text.c_str(), nullptr, 0));
}

// The count, then each child `child` with its "Val", handed to `take`.
template <class Take>
void ParSvcReadList(const std::wstring& text, const std::wstring& tag, const wchar_t* child,
                    Take&& take)
{
    XmlDocument doc;
    ParSvcFind(doc, text, tag);
    const int32_t count = ParSvcCNumber(ParSvcAttribute(doc, L"Cnt"));
    // Returns before any child is looked for, so a count of zero, a negative one or one that is
    // not a number gives an empty list.
    if (count < 1)
        return;
    doc.IntoElement();
    for (int32_t i = 0; i < count; i++) {
        // Each search goes on from the child found before. Fewer children than the count says is
        // an error; children beyond the count are not read.
        if (!doc.FindElement(child))
            throw Exc(Exc::kMissingInReply);
        take(ParSvcAttribute(doc, L"Val"));
    }
}

} // namespace

// Each constructor fixes the kind together with the byte size its getter reads: 8 for a double, 4
// for an int, 8 for a uint64_t and 1 for a bool.
ParValue::ParValue(double value) : m_Type(kDouble), m_Data(ParSvcBytesOf(value)) {}
ParValue::ParValue(int value) : m_Type(kInt), m_Data(ParSvcBytesOf(static_cast<int32_t>(value))) {}
ParValue::ParValue(uint64_t value) : m_Type(kUInt64), m_Data(ParSvcBytesOf(value)) {}
ParValue::ParValue(bool value) : m_Type(kBool), m_Data(1, value ? '\1' : '\0') {}
ParValue::ParValue(const std::string& value) : m_Type(kString), m_Data(value) {}

double ParValue::GetDouble() const
{
    return ParSvcReadBytes<double>(m_Data);
}

int ParValue::GetInt() const
{
    return ParSvcReadBytes<int32_t>(m_Data);
}

uint64_t ParValue::GetUInt64() const
{
    return ParSvcReadBytes<uint64_t>(m_Data);
}

bool ParValue::GetBool() const
{
    // Read as a byte, not as a bool, so that any non-zero value is well defined and counts as
    // true.
    return ParSvcReadBytes<uint8_t>(m_Data) != 0;
}

std::string ParValue::ToString() const
{
    // Large enough for the longest "%f" result: sign, 309 digits, point and 6 decimals make 317
    // characters plus the end mark.
    char text[400];
    switch (m_Type) {
    case kDouble: std::snprintf(text, sizeof text, "%f", GetDouble()); return text;
    case kInt: std::snprintf(text, sizeof text, "%d", GetInt()); return text;
    case kUInt64:
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(GetUInt64()));
        return text;
    case kBool: std::snprintf(text, sizeof text, "%d", ParSvcReadBytes<uint8_t>(m_Data)); return text;
    case kString: return m_Data;
    default: return "???";
    }
}

void* MakeMessage(const std::wstring& text, int32_t command, int32_t* length)
{
    return ParSvcBuild(text, &command, 1, length);
}

void* MakeMessageWithArg(const std::wstring& text, int32_t command, int32_t argument,
                         int32_t* length)
{
    const int32_t head[2] = {command, argument};
    return ParSvcBuild(text, head, 2, length);
}

// Gives the message the two-word head that ReplyText skips. -1 in the second word is what
// SrvcsClient::Exchange takes as success.
void* MakeMessageWithStatus(const std::wstring& text, int32_t command, int32_t* length)
{
    const int32_t head[2] = {command, -1};
    return ParSvcBuild(text, head, 2, length);
}

std::wstring MessageText(int32_t length, const void* message)
{
    return ParSvcText(length, message, 1);
}

std::wstring ReplyText(int32_t length, const void* message)
{
    return ParSvcText(length, message, 2);
}

std::string NarrowFromWide(const std::wstring& text)
{
    std::string out(text.size(), '\0');
    // Higher bits are dropped, so 0x141 becomes 0x41. This also undoes the sign extension of
    // WideFromNarrow.
    for (size_t i = 0; i < text.size(); i++)
        out[i] = static_cast<char>(static_cast<uint32_t>(text[i]) & 0xFF);
    return out;
}

int32_t ReadValInt(const std::wstring& text, const std::wstring& tag)
{
    XmlDocument doc;
    ParSvcFind(doc, text, tag);
    return ParSvcCNumber(ParSvcAttribute(doc, L"Val"));
}

// Decimal only, unlike ReadValInt: "010" gives 10 here and 8 there.
int64_t ReadValInt64(const std::wstring& text, const std::wstring& tag)
{
    XmlDocument doc;
    ParSvcFind(doc, text, tag);
    return std::wcstoll(ParSvcAttribute(doc, L"Val").c_str(), nullptr, 10);
}

std::string ReadValString(const std::wstring& text, const std::wstring& tag)
{
    XmlDocument doc;
    ParSvcFind(doc, text, tag);
    return NarrowFromWide(ParSvcAttribute(doc, L"Val"));
}

std::vector<std::string> ReadStringList(const std::wstring& text, const std::wstring& tag)
{
    std::vector<std::string> list;
    ParSvcReadList(text, tag, L"S", [&list](const std::wstring& v) { list.push_back(NarrowFromWide(v)); });
    return list;
}

// The "Val" texts are read as decimal, while "Cnt" goes through ParSvcCNumber and accepts C
// notation.
std::vector<int32_t> ReadIntList(const std::wstring& text, const std::wstring& tag)
{
    std::vector<int32_t> list;
    ParSvcReadList(text, tag, L"I", [&list](const std::wstring& v) {
        list.push_back(static_cast<int32_t>(std::wcstol(v.c_str(), nullptr, 10)));
    });
    return list;
}

} // namespace Kvapi::Service
