// What the parameter service's client and its message bodies share: a parameter's value,
// the exception every failure of the client is reported with, the message forms and the
// readers of the simple reply forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Kvapi::Service {

/// A parameter's value: its kind and its bytes in machine order.
class ParValue
{
public:
    enum : int32_t { kNone = 0, kDouble = 1, kInt = 2, kUInt64 = 3, kBool = 4, kString = 5 };

    ParValue() = default;
    explicit ParValue(double value);
    explicit ParValue(int value);
    explicit ParValue(uint64_t value);
    explicit ParValue(bool value);
    explicit ParValue(const std::string& value);
    explicit ParValue(const char* value) : ParValue(std::string(value)) {}

    int32_t GetType() const { return m_Type; }
    /// The first bytes read as that type, whatever the kind (0 when there are too few).
    double GetDouble() const;
    int GetInt() const;
    uint64_t GetUInt64() const;
    bool GetBool() const;
    std::string GetString() const { return m_Data; }
    /// "%f", "%d", "%llu", "0"/"1", the string, or "???" for any other kind.
    std::string ToString() const;

    int32_t m_Type = kNone;
    std::string m_Data;
};

/// Every failure of the parameter-service client; m_Code as the table of codes gives it,
/// or the service's own status word.
class Exc : public std::exception
{
public:
    enum : int32_t {
        kNotAttached = 0,
        kAlreadyAttached = 1,
        kNoSuchName = 10,
        kMalformedReply = 12,
        kNoMemory = 14,
        kMissingInReply = 16,
        kServiceTooOld = 17,
        kPipeFailed = 18,
        kBadValueKind = 19,
    };
    explicit Exc(int32_t code) : m_Code(code) {}
    int32_t m_Code;
};

/// A request: the command code, the text one character per word, a zero word. The block
/// is the caller's, freed with free().
void* MakeMessage(const std::wstring& text, int32_t command, int32_t* length);
/// The same with one argument word after the command code.
void* MakeMessageWithArg(const std::wstring& text, int32_t command, int32_t argument,
                         int32_t* length);
/// The same with -1 after the command code.
void* MakeMessageWithStatus(const std::wstring& text, int32_t command, int32_t* length);

/// The text of a request (from word 1) or of a reply (from word 2), up to its first zero
/// word; code 12 when the message has no room for it or does not end in a zero word.
std::wstring MessageText(int32_t length, const void* message);
std::wstring ReplyText(int32_t length, const void* message);

/// The first top-level element `tag` of the text and its "Val" attribute (C notation,
/// decimal, narrow); code 16 when either is missing or empty.
int32_t ReadValInt(const std::wstring& text, const std::wstring& tag);
int64_t ReadValInt64(const std::wstring& text, const std::wstring& tag);
std::string ReadValString(const std::wstring& text, const std::wstring& tag);
/// The element's "Cnt" attribute, then that many children "S" (or "I", decimal) with
/// their "Val" attributes, in document order.
std::vector<std::string> ReadStringList(const std::wstring& text, const std::wstring& tag);
std::vector<int32_t> ReadIntList(const std::wstring& text, const std::wstring& tag);

/// The low 8 bits of each wide character.
std::string NarrowFromWide(const std::wstring& text);

} // namespace Kvapi::Service
