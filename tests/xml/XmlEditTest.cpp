/*
 * Checks edits on an XmlDocument from two sides: the text they produce, compared as a whole, and
 * the index of records that describes this text. A test builds or parses a document, sets the
 * current position with find, enter, leave or SetPosition calls and then edits relative to it, so
 * the order of these calls decides where an edit lands. ExpectIndexMatchesText then compares the
 * index with the text, to catch records that did not follow a change. Positions kept in local
 * variables are used across later edits, because they name records and not text offsets.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Xml/XmlCharRefs.h"
#include "Xml/XmlDocument.h"
#include "XmlTestUtil.h"

using namespace Kvapi;
using Kvapi::XmlTest::ExpectIndexMatchesText;

// By default a "\r\n" follows each new element, and the first child splits the empty element a
// into a start and an end tag with a break after the start tag. The flat build repeats
// kXmlNoLineBreak on each call, since it is an argument of the single insertion and not a setting
// of the document.
TEST(XmlEditTest, BuildLayout)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.AddElement(L"a"));
    ASSERT_TRUE(doc.AddElement(L"b", L"1", kXmlAddChild));
    ASSERT_TRUE(doc.AddElement(L"c", nullptr, kXmlAddChild));
    EXPECT_EQ(doc.GetDocument(), L"<a>\r\n<b>1</b>\r\n<c/>\r\n</a>\r\n");
    ExpectIndexMatchesText(doc);

    XmlDocument flat;
    ASSERT_TRUE(flat.AddElement(L"a", nullptr, kXmlNoLineBreak));
    ASSERT_TRUE(flat.AddElement(L"b", L"1", kXmlAddChild | kXmlNoLineBreak));
    ASSERT_TRUE(flat.AddElement(L"c", nullptr, kXmlAddChild | kXmlNoLineBreak));
    EXPECT_EQ(flat.GetDocument(), L"<a><b>1</b><c/></a>");
    ExpectIndexMatchesText(flat);
}

TEST(XmlEditTest, NestedBuildWithIntoAndOut)
{
    // How parameter documents are written: enter, add, leave, add the next sibling.
    XmlDocument doc;
    doc.AddElement(L"pars");
    doc.SetAttributeInt(doc.GetMainPos(), L"v", 2);
    doc.IntoElement();
    doc.AddElement(L"dss");
    doc.SetAttribute(doc.GetMainPos(), L"mode", L"a<b");
    doc.IntoElement();
    doc.AddElement(L"x", L"1");
    doc.AddElement(L"y", nullptr, kXmlSpaceBeforeSlash);
    doc.OutOfElement();
    doc.AddElement(L"nos", nullptr, kXmlNoEndTag);
    doc.AddElementInt(L"n", -7);
    EXPECT_EQ(doc.GetDocument(), L"<pars v=\"2\">\r\n<dss mode=\"a&lt;b\">\r\n<x>1</x>\r\n<y />\r\n</dss>\r\n"
                                 L"<nos>\r\n<n>-7</n>\r\n</pars>\r\n");
    // The main position is n here, so its prev is nos. The record has to carry the missing end tag
    // as a flag, as nothing else tells that n is a sibling of nos and not its child.
    EXPECT_TRUE(doc.GetRecord(doc.GetRecord(doc.GetMainPos()).prev).flags & kXmlRecUnended);
    // A value needs an end tag behind it, so a value together with kXmlNoEndTag is refused.
    EXPECT_FALSE(doc.AddElement(L"bad", L"value", kXmlNoEndTag));

    // Adding into an element written without end tag gives it one.
    doc.FindElement(nullptr);
    // Steps from n back to nos through the prev link, so that the next child is added into the
    // element without end tag.
    doc.SetPosition(doc.GetParentPos(), doc.GetRecord(doc.GetMainPos()).prev, 0);
    ASSERT_TRUE(doc.AddElement(L"z", nullptr, kXmlAddChild));
    EXPECT_NE(doc.GetDocument().find(L"<nos>\r\n<z/>\r\n</nos>\r\n<n>"), std::wstring::npos);
    ExpectIndexMatchesText(doc);
}

TEST(XmlEditTest, InsertBeforeAndAtTheStart)
{
    XmlDocument doc;
    doc.SetDocument(L"<r><a/><c/></r>");
    doc.FindElement(L"r");
    doc.IntoElement();
    doc.FindElement(L"c");
    ASSERT_TRUE(doc.AddElement(L"b", nullptr, kXmlInsertBefore | kXmlNoLineBreak));
    // With a main position of 0 inside a parent there is no current child, and kXmlInsertBefore
    // then means the very start of the parent's content. Left at b, the new element would land
    // between a and b.
    doc.SetPosition(doc.GetParentPos(), 0, 0);
    ASSERT_TRUE(doc.AddElement(L"first", nullptr, kXmlInsertBefore | kXmlNoLineBreak));
    EXPECT_EQ(doc.GetDocument(), L"<r><first/><a/><b/><c/></r>");
    ExpectIndexMatchesText(doc);
    std::wstring names;
    // Starting from no current child, each FindElement(nullptr) steps to the next sibling. This
    // reads the order from the record links, where the comparison above reads it from the text.
    for (doc.SetPosition(doc.GetParentPos(), 0, 0); doc.FindElement(nullptr);)
        names += doc.GetTagName();
    EXPECT_EQ(names, L"firstabc");

    XmlDocument empty;
    empty.SetDocument(L"<r></r>");
    empty.FindElement(L"r");
    // An element written as a start and an end tag with nothing between them gets a break before
    // and after its first child. None is added behind its own end tag, since the element itself is
    // not new.
    ASSERT_TRUE(empty.AddElement(L"a", nullptr, kXmlAddChild));
    EXPECT_EQ(empty.GetDocument(), L"<r>\r\n<a/>\r\n</r>");
    ExpectIndexMatchesText(empty);
}

TEST(XmlEditTest, Escaping)
{
    // Quotes stay as they are in element text and are replaced only for attribute values, where
    // they could end the value.
    EXPECT_EQ(XmlDocument::EscapeText(L"x<y & z>'\""), L"x&lt;y &amp; z&gt;'\"");
    EXPECT_EQ(XmlDocument::EscapeText(L"'\"", kXmlAttributeValue), L"&apos;&quot;");
    // With kXmlKeepReferences a complete reference such as "&#169;" passes through. An "&"
    // followed by a space, or by a name without semicolon as in "&a", does not start a reference
    // and becomes "&amp;".
    EXPECT_EQ(XmlDocument::EscapeText(L"&amp; &#169; & x &a", kXmlKeepReferences), L"&amp; &#169; &amp; x &amp;a");

    XmlDocument doc;
    doc.AddElement(L"a", L"x<y & z", kXmlNoLineBreak);
    EXPECT_EQ(doc.GetDocument(), L"<a>x&lt;y &amp; z</a>");
    doc.SetAttribute(doc.GetMainPos(), L"q", L"it's \"so\"");
    EXPECT_EQ(doc.GetDocument(), L"<a q=\"it&apos;s &quot;so&quot;\">x&lt;y &amp; z</a>");
    EXPECT_EQ(doc.GetAttribute(doc.GetMainPos(), L"q"), L"it's \"so\"");
    EXPECT_EQ(doc.GetElementText(doc.GetMainPos()), L"x<y & z");
}

// What does not decode is copied unchanged, including its "&" and ";", so unknown names and
// invalid numbers lose no text. A decimal number is read up to the first character that is not a
// digit: "&#65x;" gives "A", while "&#;" has no digits and stays.
TEST(XmlEditTest, Decoding)
{
    const struct
    {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"&lt;&#65;&#x42;&bogus;&", L"<AB&bogus;&"},
        {L"&copy;&COPY;&Copy;", L"\u00a9\u00a9\u00a9"},
        {L"&auml;&Auml;&AUML;", L"\u00e4\u00c4\u00c4"},  // exact spelling first, then the capital
        {L"&apos;&quot;&amp;&gt;&thetasym;", L"'\"&>\u03d1"},
        {L"&#X41;&#0;&#65x;&#;", L"A&#0;A&#;"},
        {L"&#xD800;&#x110000;&#1114111;", L"&#xD800;&#x110000;\U0010FFFF"},  // only Unicode characters
        {L"&abcdefghij;&\u00e9;", L"&abcdefghij;&\u00e9;"},                  // too long, not ASCII
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.in)));
        EXPECT_EQ(XmlDocument::UnescapeText(c.in, static_cast<int32_t>(std::wcslen(c.in))), c.out);
    }
}

TEST(XmlEditTest, EveryNamedReferenceDecodes)
{
    // Runs over the table itself, so a new entry is covered without a change here. Each reference
    // has to give exactly one wchar_t, which means that a code point in the table must fit into
    // one.
    for (const XmlCharRef& ref : kXmlCharRefs) {
        const std::wstring text = L"&" + std::wstring(ref.name) + L";";
        EXPECT_EQ(XmlDocument::UnescapeText(text.data(), static_cast<int32_t>(text.size())),
                  std::wstring(1, static_cast<wchar_t>(ref.codePoint)))
            << testing::PrintToString(text);
    }
}

TEST(XmlEditTest, CdataAndNodeTexts)
{
    // The sequence "]]>" would end the section early, so it is cut after "]]": the first section
    // holds "a]]", the second ">b". Reading the element text joins adjacent sections again, which
    // gives back the original value.
    EXPECT_EQ(XmlDocument::EncodeCdata(L"a]]>b"), L"<![CDATA[a]]]]><![CDATA[>b]]>");
    XmlDocument doc;
    doc.AddElement(L"a", L"a]]>b", kXmlCdataValue | kXmlNoLineBreak);
    EXPECT_EQ(doc.GetDocument(), L"<a><![CDATA[a]]]]><![CDATA[>b]]></a>");
    EXPECT_EQ(doc.GetElementText(doc.GetMainPos()), L"a]]>b");

    std::wstring out;
    // NodeText produces a single node and therefore cannot split the text as EncodeCdata does. It
    // refuses a text that holds the end mark.
    EXPECT_FALSE(XmlDocument::NodeText(kXmlCdata, L"a]]>b", out));
    const struct
    {
        int32_t type;
        const wchar_t* text;
    } nodes[] = {
        {kXmlElement, L"<v/>"},   {kXmlText, L"v&lt;"},        {kXmlWhitespace, L"v&lt;"},
        {kXmlCdata, L"<![CDATA[v<]]>"}, {kXmlProcessingInstruction, L"<?v<?>"}, {kXmlComment, L"<!--v<-->"},
        {kXmlDocumentType, L"v<"}, {kXmlLoneEndTag, L"</v<>"},
    };
    for (const auto& n : nodes) {
        // An element node takes its text as the tag name, so it gets a plain name here. The other
        // types get "v<", which shows that text and whitespace are escaped while the rest is put
        // between its delimiters unchanged.
        ASSERT_TRUE(XmlDocument::NodeText(n.type, n.type == kXmlElement ? L"v" : L"v<", out));
        EXPECT_EQ(out, n.text);
    }
    EXPECT_FALSE(XmlDocument::NodeText(kXmlNodeError, L"v", out));
}

TEST(XmlEditTest, Attributes)
{
    XmlDocument doc;
    doc.SetDocument(L"<r><a x=1 y /><b /><c z='q'>t<d/></c></r>");
    doc.FindElement(L"r");
    doc.IntoElement();
    doc.FindElement(L"a");
    // The position is taken once and used for two edits; the same is done with c below, whose tag
    // grows with each call.
    const int32_t a = doc.GetMainPos();
    ASSERT_TRUE(doc.SetAttribute(a, L"x", L"22"));  // unquoted value, same place
    ASSERT_TRUE(doc.SetAttribute(a, L"y", L"v"));   // no value yet
    doc.FindElement(L"b");
    // The new attribute goes in front of the space before "/>", so the tag keeps its spacing. A
    // replaced value is written in double quotes, whatever quotes it had before: z='q' becomes
    // z="long value".
    ASSERT_TRUE(doc.SetAttributeInt(doc.GetMainPos(), L"y", 2));
    doc.FindElement(L"c");
    const int32_t c = doc.GetMainPos();
    ASSERT_TRUE(doc.SetAttribute(c, L"z", L"long value"));
    ASSERT_TRUE(doc.SetAttributeDouble(c, L"g", 0.5));
    ASSERT_TRUE(doc.SetAttributeBool(c, L"h", true));
    // This value does not fit into 32 bits, and the next one is the largest unsigned 64-bit
    // number, which would come out as -1 if it passed through a signed type.
    ASSERT_TRUE(doc.SetAttributeInt64(c, L"i", -9000000000LL));
    ASSERT_TRUE(doc.SetAttributeUInt64(c, L"u", 18446744073709551615ULL));
    // The narrow string is widened byte by byte, so the byte E9 becomes U+00E9.
    ASSERT_TRUE(doc.SetAttributeString(c, L"s", "A\xe9"));
    EXPECT_EQ(doc.GetDocument(), L"<r><a x=\"22\" y=\"v\" /><b y=\"2\" /><c z=\"long value\" g=\"0.5\" h=\"true\" "
                                 L"i=\"-9000000000\" u=\"18446744073709551615\" s=\"A\u00e9\">t<d/></c></r>");
    EXPECT_EQ(doc.GetAttribute(c, L"u"), L"18446744073709551615");
    ExpectIndexMatchesText(doc);

    // Position 0 is the document itself, which has no tag to hold an attribute.
    EXPECT_FALSE(doc.SetAttribute(0, L"x", L"1"));
    EXPECT_FALSE(doc.SetAttribute(c, nullptr, L"1"));
}

TEST(XmlEditTest, NumericAttributesAsPrintfWritesThem)
{
    XmlDocument doc;
    doc.SetDocument(L"<r/>");
    doc.FindElement(L"r");
    const int32_t r = doc.GetMainPos();
    // One attribute is overwritten with values of different lengths, from "0" to "-2147483648", so
    // the text grows and shrinks between the calls. The index check at the end covers the sum of
    // these moves.
    for (const int64_t v : {int64_t{0}, int64_t{-1}, int64_t{7}, int64_t{INT32_MIN}, int64_t{INT32_MAX}}) {
        ASSERT_TRUE(doc.SetAttributeInt(r, L"i", static_cast<int32_t>(v)));
        EXPECT_EQ(doc.GetAttribute(r, L"i"), std::to_wstring(v));
    }
    for (const int64_t v : {INT64_MIN, INT64_MAX, int64_t{-10}}) {
        ASSERT_TRUE(doc.SetAttributeInt64(r, L"l", v));
        EXPECT_EQ(doc.GetAttribute(r, L"l"), std::to_wstring(v));
    }
    ASSERT_TRUE(doc.SetAttributeUInt64(r, L"u", 0));
    EXPECT_EQ(doc.GetAttribute(r, L"u"), L"0");
    // The expected texts follow the %g format of printf with its six significant digits: 123456
    // just fits, while 1234567.125 is rounded and turns to exponent form as "1.23457e+06".
    const struct
    {
        double value;
        const wchar_t* text;
    } doubles[] = {{100, L"100"}, {-0.125, L"-0.125"}, {1e-7, L"1e-07"}, {1234567.125, L"1.23457e+06"},
                   {123456, L"123456"}, {0, L"0"}, {1.0 / 3, L"0.333333"}};
    for (const auto& d : doubles) {
        ASSERT_TRUE(doc.SetAttributeDouble(r, L"d", d.value));
        EXPECT_EQ(doc.GetAttribute(r, L"d"), d.text);
    }
    ExpectIndexMatchesText(doc);
}

TEST(XmlEditTest, NewAttributeStaysInsideAnEmptyTagWhoseScanRunsOff)
{
    // An unclosed quote runs the attribute scan to the end of the tag; the new attribute
    // must still go in front of "/>", or the element would lose its empty form.
    XmlDocument doc;
    doc.SetDocument(L"<r><g=\"x<y /></r>");
    doc.FindElement(L"r");
    doc.IntoElement();
    ASSERT_TRUE(doc.FindElement(L"g"));
    ASSERT_TRUE(doc.SetAttribute(doc.GetMainPos(), L"k", L"v"));
    EXPECT_EQ(doc.GetDocument(), L"<r><g=\"x<y k=\"v\" /></r>");
    ExpectIndexMatchesText(doc);
}

// A processing instruction takes attributes like an element tag, but they have to go in front of
// "?>".
TEST(XmlEditTest, InstructionPseudoAttributes)
{
    XmlDocument doc;
    doc.SetDocument(L"<?xml version=\"1.0\"?>\r\n<r/>");
    ASSERT_EQ(doc.FindNode(kXmlProcessingInstruction), kXmlProcessingInstruction);
    ASSERT_TRUE(doc.SetAttribute(doc.GetMainPos(), L"encoding", L"UTF-8"));
    EXPECT_EQ(doc.GetDocument(), L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r/>");
    // The 21 characters of the instruction grow by 17 for the new attribute with its leading
    // space. The line break behind it is not part of the node.
    EXPECT_EQ(doc.GetNodeLength(), 38);
    ExpectIndexMatchesText(doc);
    EXPECT_EQ(XmlDocument::GetDeclaredEncoding(doc.GetDocument()), L"UTF-8");
}

// SetData replaces the whole content of an element and escapes the new text. The empty element a
// is split into a start and an end tag to hold it. An element with a child element is refused, as
// the child would be lost.
TEST(XmlEditTest, SetData)
{
    XmlDocument doc;
    doc.SetDocument(L"<r><a/><b>old</b><c><d/></c><e>x</e></r>");
    doc.FindElement(L"r");
    doc.IntoElement();
    doc.FindElement(L"a");
    ASSERT_TRUE(doc.SetData(doc.GetMainPos(), L"v"));
    doc.FindElement(L"b");
    ASSERT_TRUE(doc.SetData(doc.GetMainPos(), L"<new>"));
    doc.FindElement(L"c");
    EXPECT_FALSE(doc.SetData(doc.GetMainPos(), L"v"));  // has a child element
    doc.FindElement(L"e");
    ASSERT_TRUE(doc.SetDataInt(doc.GetMainPos(), 42));
    EXPECT_EQ(doc.GetDocument(), L"<r><a>v</a><b>&lt;new&gt;</b><c><d/></c><e>42</e></r>");
    ExpectIndexMatchesText(doc);

    // On a non-element node the node's own text is replaced.
    doc.SetPosition(doc.GetParentPos(), 0, 0);
    // The new node becomes the main position, so SetData below works on the comment and not on an
    // element.
    doc.AddNode(kXmlComment, L"note", kXmlInsertBefore | kXmlNoLineBreak);
    ASSERT_TRUE(doc.SetData(doc.GetMainPos(), L"longer note"));
    EXPECT_EQ(doc.GetDocument().substr(0, 25), L"<r><!--longer note--><a>v");
    ExpectIndexMatchesText(doc);
}

TEST(XmlEditTest, SubDocumentsAndContent)
{
    XmlDocument doc;
    doc.AddElement(L"list");
    doc.IntoElement();
    // White space around the inserted text is dropped and the usual line break added, so the two
    // leading spaces do not reach the document.
    ASSERT_TRUE(doc.AddSubDocument(L"  <e i=\"0\"><v>1</v></e>\r\n"));
    ASSERT_TRUE(doc.AddSubDocument(L"<e i=\"1\"/>"));
    // The main position is the element added last, i="1". Inserting before it therefore puts the
    // new one in the middle and not at the front of the list.
    ASSERT_TRUE(doc.AddSubDocument(L"<e i=\"first\"/>", kXmlInsertBefore));
    EXPECT_EQ(doc.GetDocument(), L"<list>\r\n<e i=\"0\"><v>1</v></e>\r\n<e i=\"first\"/>\r\n<e i=\"1\"/>\r\n</list>\r\n");
    ExpectIndexMatchesText(doc);
    EXPECT_FALSE(doc.AddSubDocument(L"<p/><q/>"));  // two top elements: inserted, but false
    EXPECT_EQ(doc.GetTagName(), L"p");
    ExpectIndexMatchesText(doc);

    // Needs to be a copy, because the text changes with the next call. The growth by 5 is the
    // length of "x<bad".
    const std::wstring before = doc.GetDocument();
    EXPECT_FALSE(doc.AddSubDocument(L"x<bad"));  // malformed: inserted whole, no line break
    EXPECT_EQ(doc.GetResultText(), L"unterminated tag at offset 1");
    EXPECT_EQ(doc.GetDocument().size(), before.size() + 5);

    XmlDocument content;
    content.SetDocument(L"<r><a><old/><older/></a><b/></r>");
    content.FindElement(L"r");
    content.IntoElement();
    content.FindElement(L"a");
    content.FindChildElement(L"old");
    // The saved position names a record that the new content replaces. Restoring it has to fail,
    // or the caller would get a record that no longer describes an element in the text.
    content.SavePosition(L"old");
    ASSERT_TRUE(content.SetElementContent(L"<n>1</n>text<m/>"));
    EXPECT_EQ(content.GetDocument(), L"<r><a><n>1</n>text<m/></a><b/></r>");
    EXPECT_FALSE(content.RestorePosition(L"old"));
    ExpectIndexMatchesText(content);
    content.SetPosition(content.GetParentPos(), 0, 0);
    content.FindElement(L"b");
    // A false result does not mean that nothing happened: the text is in place, and the element's
    // record carries the content error.
    EXPECT_FALSE(content.SetElementContent(L"a</x>"));  // opened, but the markup is not clean
    EXPECT_EQ(content.GetDocument(), L"<r><a><n>1</n>text<m/></a><b>a</x></b></r>");
    EXPECT_TRUE(content.GetRecord(content.GetMainPos()).flags & kXmlRecContentError);
}

TEST(XmlEditTest, RemoveElements)
{
    XmlDocument doc;
    doc.AddElement(L"r");
    doc.IntoElement();
    doc.AddElement(L"a");
    doc.AddElement(L"b");
    doc.AddElement(L"c");
    const int32_t c = doc.GetMainPos();
    doc.SetPosition(doc.GetParentPos(), 0, 0);
    doc.FindElement(L"b");
    ASSERT_TRUE(doc.RemoveElement());
    EXPECT_EQ(doc.GetDocument(), L"<r>\r\n<a/>\r\n<c/>\r\n</r>\r\n");
    // After a removal the previous sibling becomes the main position, or 0 if there is none, as
    // the second removal shows. With 0 there is nothing to remove and the call fails.
    EXPECT_EQ(doc.GetTagName(), L"a");
    ExpectIndexMatchesText(doc);
    ASSERT_TRUE(doc.RemoveElement());
    EXPECT_EQ(doc.GetMainPos(), 0);
    EXPECT_FALSE(doc.RemoveElement());
    // Only c is left, so the prev of the first child names c itself. Its position is still the one
    // taken before the two removals.
    EXPECT_EQ(doc.GetRecord(doc.GetRecord(doc.GetParentPos()).firstChild).prev, c);

    doc.OutOfElement();
    ASSERT_TRUE(doc.FindChildElement(L"c"));
    // Removes the child position and leaves the main position on r. The parent stays in the form
    // with two tags although it is empty now.
    ASSERT_TRUE(doc.RemoveChildElement());
    EXPECT_EQ(doc.GetChildPos(), 0);
    EXPECT_EQ(doc.GetDocument(), L"<r>\r\n</r>\r\n");
    ExpectIndexMatchesText(doc);
}

TEST(XmlEditTest, RemoveNodes)
{
    XmlDocument doc;
    doc.SetDocument(L"<r><a/>t<!--c--></x><b/></r>");
    doc.FindElement(L"r");
    // The end tag without a start tag marks its parent, and the mark has to go once that node is
    // removed.
    EXPECT_TRUE(doc.GetRecord(doc.GetMainPos()).flags & kXmlRecContentError);
    doc.IntoElement();
    ASSERT_EQ(doc.FindNode(kXmlLoneEndTag), kXmlLoneEndTag);
    ASSERT_TRUE(doc.RemoveNode());
    EXPECT_EQ(doc.GetNodeType(), kXmlComment);  // what now precedes the removed range
    EXPECT_FALSE(doc.GetRecord(doc.GetParentPos()).flags & kXmlRecContentError);
    ASSERT_TRUE(doc.RemoveNode());
    EXPECT_EQ(doc.GetNodeType(), kXmlText);
    ASSERT_TRUE(doc.RemoveNode());
    EXPECT_EQ(doc.GetNodeType(), kXmlElement);
    EXPECT_EQ(doc.GetTagName(), L"a");
    ASSERT_TRUE(doc.RemoveNode());  // an element goes without the text around it
    EXPECT_EQ(doc.GetNodeType(), 0);
    EXPECT_EQ(doc.GetDocument(), L"<r><b/></r>");
    ExpectIndexMatchesText(doc);
    EXPECT_FALSE(doc.RemoveNode());
}

TEST(XmlEditTest, ManyAppendsKeepTheIndexExact)
{
    XmlDocument doc;
    doc.AddElement(L"root");
    doc.IntoElement();
    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(doc.AddElementInt(L"item", i));
        // Every hundredth item, 30 in all, gets a child behind its number. OutOfElement makes that
        // item the main position again, so the next one is appended as its sibling and not inside
        // it.
        if (i % 100 == 0) {
            doc.IntoElement();
            doc.AddElement(L"sub", L"s");
            doc.OutOfElement();
        }
    }
    ExpectIndexMatchesText(doc);
    doc.SetPosition(doc.GetParentPos(), 0, 0);
    int count = 0;
    while (doc.FindElement(L"item"))
        ++count;
    EXPECT_EQ(count, 3000);
}

// A record has limited room for the lengths of its tags. For an end tag the limit is 1023
// characters: "</", the name and ">" make 1023 with a name of 1020 characters and 1024 with one of
// 1021.
TEST(XmlEditTest, TagsLongerThanARecordHoldsAreRefused)
{
    const std::wstring longValue(4 * 1024 * 1024, L'v');
    const std::wstring name1021(1021, L'n');  // its end tag is 1024 characters long
    const std::wstring name1020(1020, L'm');

    // Documents whose tags the index cannot describe are not indexed at all.
    const struct
    {
        // The offset in the message is that of the tag which is too long. In the second text this
        // is the end tag: 3 characters for the root tag, 1023 for the start tag and 1 for "x" give
        // 1027.
        std::wstring text;
        const wchar_t* result;
    } refused[] = {
        {L"<r><a x=\"" + longValue + L"\"/><b c=\"1\"/></r>", L"tag too long to index at offset 3"},
        {L"<r><" + name1021 + L">x</" + name1021 + L"></r>", L"tag too long to index at offset 1027"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.result);
        XmlDocument doc;
        EXPECT_FALSE(doc.SetDocument(c.text));
        EXPECT_EQ(doc.GetResultText(), c.result);
        // The text is kept, but without an index there is no element to find or to edit.
        EXPECT_FALSE(doc.FindElement(L"r"));
        EXPECT_FALSE(doc.SetAttribute(1, L"c", L"2"));
        EXPECT_EQ(doc.GetDocument(), c.text);
    }

    // Up to the limit, and edits that would go past it.
    XmlDocument doc;
    // The name with 1021 characters is accepted in the empty form, which has no end tag. Edits
    // that would split this tag in two are refused below.
    const std::wstring text = L"<r a=\"1\"><" + name1020 + L">x</" + name1020 + L"><" + name1021 + L"/></r>";
    ASSERT_TRUE(doc.SetDocument(text));
    ASSERT_TRUE(doc.FindElement(L"r"));
    const int32_t root = doc.GetMainPos();
    EXPECT_FALSE(doc.SetAttribute(root, L"b", longValue.c_str()));
    EXPECT_FALSE(doc.AddElement(name1021.c_str(), L"v", kXmlAddChild));
    ASSERT_TRUE(doc.IntoElement());
    ASSERT_TRUE(doc.FindElement(name1021.c_str()));
    EXPECT_FALSE(doc.SetData(doc.GetMainPos(), L"v")) << "its end tag would be too long";
    EXPECT_FALSE(doc.SetElementContent(L"<c/>"));
    EXPECT_FALSE(doc.AddElement(L"c", L"v", kXmlAddChild));
    EXPECT_EQ(doc.GetDocument(), text);
    doc.OutOfElement();
    EXPECT_FALSE(doc.AddSubDocument((L"<s t=\"" + longValue + L"\"/>").c_str(), kXmlAddChild));
    EXPECT_FALSE(doc.SetElementContent((L"<" + name1021 + L">x</" + name1021 + L">").c_str()));
    EXPECT_EQ(doc.GetDocument(), text) << "nothing changed by the refused edits";
    // A refused edit must leave the links between the records whole as well as the text. The edits
    // after it show that the document still takes changes within the limit.
    XmlTest::CheckLinks(doc, 0);

    EXPECT_TRUE(doc.SetAttribute(root, L"a", L"2"));
    EXPECT_EQ(doc.GetAttribute(root, L"a"), L"2");
    EXPECT_TRUE(doc.AddElement(name1020.c_str(), L"v", kXmlAddChild));
    XmlTest::CheckLinks(doc, 0);
}
