#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Xml/XmlDocument.h"

using namespace Kvapi;

namespace {

// The value a single scan of the main element's start tag finds for name.
std::wstring ScannedValue(const XmlDocument& doc, const wchar_t* name)
{
    const XmlElementRecord& rec = doc.GetRecord(doc.GetMainPos());
    const std::wstring& text = doc.GetDocument();
    XmlTokenCursor c(text.data(), rec.start + rec.StartTagLength(), doc.GetFlags(), rec.start + 1);
    if (!XmlDocument::FindAttribute(c, name, 0))
        return std::wstring();
    return XmlDocument::UnescapeText(text.data() + c.tokenStart, std::max(c.TokenLength(), 0));
}

std::wstring RandomTag(std::mt19937& rng)
{
    static const wchar_t* const pieces[] = {
        L" a=\"1\"", L" ab='x y'", L" abc=7", L" A=\"up\"", L" flag", L" \"q\"=\"quoted name\"", L" a=\"again\"",
        L"  b =  \"spaced\"", L" c=\"&lt;&amp;\"", L" d=", L" e=\"\"", L" ab2=\"z\"", L"\n\tf=\"tab\"",
    };
    std::uniform_int_distribution<int> count(0, 6), pick(0, int(std::size(pieces)) - 1), close(0, 1);
    std::wstring tag = L"<e";
    for (int i = count(rng); i > 0; --i)
        tag += pieces[pick(rng)];
    tag += close(rng) ? L"/>" : L"></e>";
    return tag;
}

} // namespace

// Reads through the kept attribute list give what a fresh scan of the tag gives, for every
// name and in any order, with and without case folding.
TEST(XmlAttributeReadTest, ReadsMatchAFreshScan)
{
    const wchar_t* const names[] = {L"a", L"ab", L"abc", L"A", L"flag", L"q", L"b", L"c", L"d", L"e", L"ab2", L"f", L"zz"};
    std::mt19937 rng(5);
    for (int round = 0; round < 400; ++round) {
        const std::wstring tag = RandomTag(rng);
        SCOPED_TRACE(std::string(tag.begin(), tag.end()));
        XmlDocument doc;
        doc.SetDocument(tag);  // not always well formed: read all the same
        doc.SetFlags(round % 2 ? doc.GetFlags() | kXmlDocIgnoreCase : doc.GetFlags());
        ASSERT_TRUE(doc.FindElement(nullptr));
        std::vector<int> order(std::size(names));
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = int(i);
        std::shuffle(order.begin(), order.end(), rng);
        for (int i : order) {
            EXPECT_EQ(doc.GetAttribute(doc.GetMainPos(), names[i]), ScannedValue(doc, names[i])) << "name " << i;
        }
    }
}

// A read after an edit sees the edit, also when the tag keeps its length and place, or
// when another edit moved it.
TEST(XmlAttributeReadTest, ReadsFollowEdits)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.SetDocument(L"<r><x k=\"1\"/><y k=\"2\" m=\"3\"/></r>"));
    ASSERT_TRUE(doc.FindElement(L"r"));
    ASSERT_TRUE(doc.IntoElement());
    ASSERT_TRUE(doc.FindElement(L"x"));
    const int32_t x = doc.GetMainPos();
    ASSERT_TRUE(doc.FindElement(L"y"));
    const int32_t y = doc.GetMainPos();
    EXPECT_EQ(doc.GetAttribute(y, L"m"), L"3");

    ASSERT_TRUE(doc.SetAttribute(y, L"m", L"4"));  // same length, same place
    EXPECT_EQ(doc.GetAttribute(y, L"m"), L"4");
    ASSERT_TRUE(doc.SetAttribute(x, L"k", L"longer"));  // moves y
    EXPECT_EQ(doc.GetAttribute(y, L"k"), L"2");
    EXPECT_EQ(doc.GetAttribute(y, L"m"), L"4");
    EXPECT_EQ(doc.GetAttribute(x, L"k"), L"longer");
    ASSERT_TRUE(doc.AppendAttribute(y, L"n", L"a\"b"));
    EXPECT_EQ(doc.GetAttribute(y, L"n"), L"a\"b");
    EXPECT_EQ(doc.GetAttribute(y, L"m"), L"4");

    // A new text with the element at the same offset and of the same length, but other
    // attributes.
    ASSERT_TRUE(doc.SetDocument(L"<x ab=\"1\" k=\"9\"/>"));
    ASSERT_TRUE(doc.FindElement(L"x"));
    EXPECT_EQ(doc.GetAttribute(doc.GetMainPos(), L"ab"), L"1");
    ASSERT_TRUE(doc.SetDocument(L"<x a=\"12\" k=\"9\"/>"));
    ASSERT_TRUE(doc.FindElement(L"x"));
    EXPECT_EQ(doc.GetAttribute(doc.GetMainPos(), L"a"), L"12");
    EXPECT_EQ(doc.GetAttribute(doc.GetMainPos(), L"k"), L"9");
    doc.SetFlags(doc.GetFlags() | kXmlDocIgnoreCase);
    EXPECT_EQ(doc.GetAttribute(doc.GetMainPos(), L"K"), L"9");
    doc.SetFlags(doc.GetFlags() & ~kXmlDocIgnoreCase);
    EXPECT_EQ(doc.GetAttribute(doc.GetMainPos(), L"K"), L"");
}

// Appending lands where setting a new attribute lands: before "/>" or ">", trailing
// space taken up.
TEST(XmlAttributeReadTest, AppendWritesWhatSetWrites)
{
    const wchar_t* const docs[] = {L"<e/>", L"<e />", L"<e></e>", L"<e a=\"1\"  ></e>", L"<r><e/><f/></r>"};
    // The element named e of a fresh document with text.
    auto open = [](XmlDocument& doc, const wchar_t* text) {
        EXPECT_TRUE(doc.SetDocument(text));
        EXPECT_TRUE(doc.FindElement(nullptr));
        return doc.FindChildElement(L"e") ? doc.GetChildPos() : doc.GetMainPos();
    };
    for (const wchar_t* text : docs) {
        for (const wchar_t* value : {L"v", L"<&>", L""}) {
            SCOPED_TRACE(std::string(text, text + std::wcslen(text)) + " " + std::string(value, value + std::wcslen(value)));
            XmlDocument set, append;
            ASSERT_TRUE(set.SetAttribute(open(set, text), L"n", value));
            ASSERT_TRUE(append.AppendAttribute(open(append, text), L"n", value));
            EXPECT_EQ(append.GetDocument(), set.GetDocument());
        }
    }
}
