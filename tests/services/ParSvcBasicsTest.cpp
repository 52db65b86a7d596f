// Parameter-service values, message forms and the readers of the simple reply forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Demod/ParSvcBasics.h"

namespace Svc = Kvapi::Service;

namespace {

// The code of the exception the call throws; -1000 when it throws none.
int32_t CodeOf(const std::function<void()>& call)
{
    // Only the service's own exception type is turned into a code. Any other exception leaves the
    // helper and fails the calling test, so a code here also proves the type thrown.
    try {
        call();
    } catch (const Svc::Exc& e) {
        return e.m_Code;
    }
    return -1000;
}

// Takes a length in bytes and copies the block into 32-bit words. The division drops a trailing
// partial word, so 10 bytes would give two words.
std::vector<uint32_t> Words(const void* block, int32_t length)
{
    std::vector<uint32_t> w(static_cast<size_t>(length) / 4);
    std::memcpy(w.data(), block, w.size() * 4);
    return w;
}

} // namespace

// Each constructor fixes the kind number, and m_Data then holds the raw bytes of the value. That
// gives 8 bytes for a double, 4 for an int, 1 for a bool, and the bare characters without a
// terminator for a string.
TEST(ParSvcValueTest, KindsBytesAndTexts)
{
    const struct
    {
        Svc::ParValue value;
        int32_t kind;
        size_t bytes;
        const char* text;
    } cases[] = {
        {Svc::ParValue(), 0, 0, "???"},
        {Svc::ParValue(2.5), 1, 8, "2.500000"},
        {Svc::ParValue(-7), 2, 4, "-7"},
        {Svc::ParValue(std::numeric_limits<uint64_t>::max()), 3, 8, "18446744073709551615"},
        {Svc::ParValue(true), 4, 1, "1"},
        {Svc::ParValue(false), 4, 1, "0"},
        {Svc::ParValue("DVB-T2"), 5, 6, "DVB-T2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.value.GetType(), c.kind);
        EXPECT_EQ(c.value.m_Data.size(), c.bytes);
        EXPECT_EQ(c.value.ToString(), c.text);
    }
    EXPECT_EQ(Svc::ParValue(true).m_Data, std::string(1, '\1'));
    EXPECT_EQ(Svc::ParValue(-7).GetInt(), -7);
    EXPECT_EQ(Svc::ParValue(2.5).GetDouble(), 2.5);
    Svc::ParValue odd(3);
    // The kind is overwritten directly because no constructor used here yields 9. An unknown kind
    // prints like the empty value instead of throwing.
    odd.m_Type = 9;
    EXPECT_EQ(odd.ToString(), "???");
    // Too few bytes for the accessor read as zero rather than past the data.
    EXPECT_EQ(Svc::ParValue(true).GetUInt64(), 0u);
}

// Builds messages and checks their words, then feeds hand-made replies to the reader. The message
// blocks are released with std::free by the caller, and the length that comes back is in bytes.
TEST(ParSvcMessageTest, MessagesAndTheirTexts)
{
    int32_t length = 0;
    void* empty = Svc::MakeMessage(L"", 4, &length);
    // With no text the message is the command word and the closing zero, 8 bytes in all.
    EXPECT_EQ(Words(empty, length), (std::vector<uint32_t>{4, 0}));
    std::free(empty);
    void* withArg = Svc::MakeMessageWithArg(L"ab", 7, 3, &length);
    // The argument sits between the command and the text, and each character takes one 32-bit
    // word. The result is five words, or 20 bytes.
    EXPECT_EQ(Words(withArg, length), (std::vector<uint32_t>{7, 3, 'a', 'b', 0}));
    std::free(withArg);
    void* withStatus = Svc::MakeMessageWithStatus(L"\x1F600", 2, &length);
    // The status word is all ones. A character above 0xFFFF still takes a single word, because
    // wchar_t is 32 bits wide here.
    EXPECT_EQ(Words(withStatus, length), (std::vector<uint32_t>{2, 0xFFFFFFFFu, 0x1F600, 0}));
    std::free(withStatus);
    void* request = Svc::MakeMessage(L"<a/>", 9, &length);
    EXPECT_EQ(Svc::MessageText(length, request), L"<a/>");
    std::free(request);

    // Two words come before the text of a reply, so the shortest one that can be read has three
    // words, 12 bytes, the last being zero. Anything shorter or without a zero word gives code 12.
    const struct
    {
        const char* name;
        std::vector<uint32_t> words;
        size_t extraBytes; // a partial word after them
        int32_t code;      // -1000: read, with `text`
        const wchar_t* text;
    } replies[] = {
        {"empty text", {0, 0xFFFFFFFFu, 0}, 0, -1000, L""},
        {"text", {0, 0xFFFFFFFFu, 'o', 'k', 0}, 0, -1000, L"ok"},
        {"stops at the first zero", {0, 0xFFFFFFFFu, 'a', 0, 'b', 0}, 0, -1000, L"a"},
        {"partial word after the zero", {0, 0xFFFFFFFFu, 'a', 0}, 2, -1000, L"a"},
        {"no room for the zero", {0, 0xFFFFFFFFu}, 0, 12, nullptr},
        {"not ended by zero", {0, 0xFFFFFFFFu, 'a'}, 0, 12, nullptr},
        {"header only", {0}, 3, 12, nullptr},
    };
    for (const auto& r : replies) {
        SCOPED_TRACE(r.name);
        // Filling with 0x5A keeps the partial word from looking like a terminator. The fourth case
        // is 4 * 4 + 2 = 18 bytes long.
        std::vector<uint8_t> bytes(4 * r.words.size() + r.extraBytes, 0x5A);
        std::memcpy(bytes.data(), r.words.data(), 4 * r.words.size());
        const auto len = static_cast<int32_t>(bytes.size());
        std::wstring text;
        // The assignment happens inside the call, so the text stays empty when the reader throws
        // and is compared only for the readable cases.
        EXPECT_EQ(CodeOf([&] { text = Svc::ReplyText(len, bytes.data()); }), r.code);
        if (r.text != nullptr) {
            EXPECT_EQ(text, r.text);
        }
    }
    // A negative length must be refused before the pointer is used, since the block is null here.
    EXPECT_EQ(CodeOf([] { Svc::ReplyText(-4, nullptr); }), 12);
}

TEST(ParSvcReaderTest, ValuesAndListsInTheirNotations)
{
    // The plain integer reader takes its base from the prefix: 0x10 is 16 and 010 is octal 8. The
    // 64-bit reader and the list entries are decimal, so the same 010 reads there as 10.
    EXPECT_EQ(Svc::ReadValInt(L"<X Val=\"0x10\"/>", L"X"), 16);
    EXPECT_EQ(Svc::ReadValInt(L"<Y Val=\"1\"/><X Val=\"010\"/>", L"X"), 8);
    EXPECT_EQ(Svc::ReadValInt64(L"<X Val=\"010\"/>", L"X"), 10);
    EXPECT_EQ(Svc::ReadValInt64(L"<X Val=\"-9000000000\"/>", L"X"), -9000000000);
    // Wide characters are narrowed to their low byte, so U+0141 becomes 0x41, the letter A.
    EXPECT_EQ(Svc::ReadValString(L"<X Val=\"a&#x141;b\"/>", L"X"), "aAb");
    EXPECT_EQ(Svc::ReadIntList(L"<L Cnt=\"2\"><I Val=\"010\"/><I Val=\"-3\"/></L>", L"L"),
              (std::vector<int32_t>{10, -3}));
    // The count may be hexadecimal. The element with another name is passed over without being
    // counted, and the third S lies beyond the count of two, so it is not read.
    EXPECT_EQ(Svc::ReadStringList(L"<L Cnt=\"0x2\"><S Val=\"a\"/><Z/><S Val=\"bc\"/><S Val=\"d\"/></L>", L"L"),
              (std::vector<std::string>{"a", "bc"}));
    // With a count of zero no child is looked at, so the S without a value does no harm. A
    // negative count gives an empty list as well.
    EXPECT_TRUE(Svc::ReadStringList(L"<L Cnt=\"0\"><S/></L>", L"L").empty());
    EXPECT_TRUE(Svc::ReadIntList(L"<L Cnt=\"-4\"/>", L"L").empty());

    // Whatever is wrong with the text, from a broken document to a missing attribute or too few
    // children, ends in the same code 16. The element must be at the top level: one nested in
    // another is not found.
    const struct
    {
        const char* name;
        std::function<void()> read;
    } missing[] = {
        {"no element", [] { Svc::ReadValInt(L"<Y Val=\"1\"/>", L"X"); }},
        {"nested only", [] { Svc::ReadValInt(L"<Y><X Val=\"1\"/></Y>", L"X"); }},
        {"no Val", [] { Svc::ReadValInt64(L"<X V=\"1\"/>", L"X"); }},
        {"empty string", [] { Svc::ReadValString(L"<X Val=\"\"/>", L"X"); }},
        {"no Cnt", [] { Svc::ReadIntList(L"<L><I Val=\"1\"/></L>", L"L"); }},
        {"fewer children", [] { Svc::ReadStringList(L"<L Cnt=\"3\"><S Val=\"a\"/><S Val=\"b\"/></L>", L"L"); }},
        {"child without Val", [] { Svc::ReadIntList(L"<L Cnt=\"1\"><I/></L>", L"L"); }},
        {"not a document", [] { Svc::ReadValInt(L"<X Val=", L"X"); }},
    };
    for (const auto& m : missing) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(CodeOf(m.read), 16);
    }
}
