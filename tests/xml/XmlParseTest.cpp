/*
 * Checks how text is split into nodes and how whole documents become linked element records. The
 * tokenizer and attribute tests drive an XmlTokenCursor directly, while the others parse through
 * XmlDocument and inspect its records, flags and log. Malformed text makes the parse return false,
 * yet the elements found stay searchable. What went wrong is kept in two places: a log of limited
 * size and flags on the records concerned. The last tests use 70000 elements to pass the 16-bit
 * level limit and the 65536 records of one index segment.
 */
#include <gtest/gtest.h>

#include <string>

#include "Xml/XmlDocument.h"
#include "XmlTestUtil.h"

using namespace Kvapi;

// Offsets count characters from 0. For an unended element the second offset is where its end
// became certain: in the first row 7, just after the "<" of the a end tag at 6, and at the end of
// the text its length, as 6 for "<a><b>".
TEST(XmlParseTest, MalformedDocumentsLogWhatWentWrong)
{
    const struct
    {
        const wchar_t* text;
        // Messages are joined by blanks in the order they were logged, inner elements before outer
        // ones. In "<a><b>" both elements stay open; a then hands b to the document level, where
        // the two become siblings, hence the third message.
        const wchar_t* result;
    } cases[] = {
        {L"<a><b></a>", L"start tag 'b' at offset 3 expecting end tag at offset 7"},
        {L"<a></b></a>", L"lone end tag 'b' at offset 3"},
        {L"</x><a/>", L"lone end tag 'x' at offset 0"},
        {L"<a/><b/>", L"root element has sibling"},
        {L"  \r\n", L"no root element"},
        {L"text", L"no root element"},
        {L"<1a/>", L"tag syntax error at offset 0 expecting tag name / ! or ? no root element"},
        {L"<a><!x></a>", L"tag syntax error at offset 3 expecting 'DOCTYPE' [ or -"},
        {L"<a><!-x--></a>", L"tag syntax error at offset 3 expecting - to begin comment"},
        {L"<a><![x]]></a>", L"tag syntax error at offset 3 expecting 'CDATA'"},
        {L"<![CDA", L"unterminated tag at offset 0 no root element"},
        {L"<a x='1", L"unterminated tag at offset 0 no root element"},
        {L"<a><!-- c", L"unterminated tag at offset 3 start tag 'a' at offset 0 expecting end tag at offset 9"},
        {L"<a><b>", L"start tag 'b' at offset 3 expecting end tag at offset 6 "
                    L"start tag 'a' at offset 0 expecting end tag at offset 6 root element has sibling"},
        {L"<a x=1/>", L"start tag 'a' at offset 0 expecting end tag at offset 8"},
        {L"<a><1><2></a>", L"tag syntax error at offset 3 expecting tag name / ! or ? "
                           L"tag syntax error at offset 6 expecting tag name / ! or ?"},
        // a bad declaration inside a document type waits for the next error node
        {L"<!DOCTYPE a [<!X>]><a><1/></a>", L"tag syntax error at offset 13 expecting markup declaration "
                                             L"tag syntax error at offset 22 expecting tag name / ! or ?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "document " << testing::PrintToString(std::wstring(c.text)));
        XmlDocument doc;
        EXPECT_FALSE(doc.SetDocumentChars(c.text));
        EXPECT_EQ(doc.GetResultText(), c.result);
    }
}

TEST(XmlParseTest, LogEntriesAreEmptyElementsInOrder)
{
    XmlDocument doc;
    doc.SetDocument(L"<a><b></a><c/>");
    // The log is a plain row of elements without a root around them. GetResultText turns the same
    // entries into the sentences tested above.
    EXPECT_EQ(doc.GetResultLog(),
              L"<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"7\"/><root_has_sibling/>");

    std::wstring log;
    // The flags choose which attributes are written: the text argument goes to encoding and the
    // number to length.
    XmlDocument::AddResult(log, L"read", L"a\"b", kXmlResultEncoding | kXmlResultLength, -1);
    // An update rewrites the encoding of the existing read entry and leaves its length of -1
    // alone, so no second entry appears.
    XmlDocument::AddResult(log, L"read", L"UTF-8", kXmlResultEncoding | kXmlResultUpdate);
    XmlDocument::AddResult(log, L"missing", L"x", kXmlResultUpdate);  // nothing to update
    EXPECT_EQ(log, L"<read encoding=\"UTF-8\" length=\"-1\"/>");
}

TEST(XmlParseTest, ResultLogStopsGrowingButFlagsStillRecord)
{
    std::wstring text = L"<a>";
    // Each "<1>" is a syntax error of its own, enough for about 6000 characters of log if nothing
    // stopped it.
    for (int i = 0; i < 200; ++i)
        text += L"<1>";
    text += L"</a>";
    XmlDocument doc;
    EXPECT_FALSE(doc.SetDocument(text));
    // The last bad tag starts at 3 + 199 * 3 = 600, so no entry is longer than this one of 32
    // characters. The limit is tested before an entry is added, not after, so the log may end
    // anywhere from 1000 to 1031 characters.
    const size_t entry = std::wstring(L"<first_tag_syntax offset=\"600\"/>").size();
    EXPECT_GE(doc.GetResultLog().size(), 1000u);
    EXPECT_LT(doc.GetResultLog().size(), 1000u + entry);
    ASSERT_TRUE(doc.FindElement(L"a"));
    // The flags do not depend on room in the log: a carries the content error, and record 0, the
    // document itself, the parse error.
    EXPECT_TRUE(doc.GetRecord(doc.GetMainPos()).flags & kXmlRecContentError);
    EXPECT_TRUE(doc.GetRecord(0).flags & kXmlRecParseError);

    // Exactly 1000 characters already count as full.
    std::wstring full(1000, L' ');
    XmlDocument::AddResult(full, L"bom");
    EXPECT_EQ(full.size(), 1000u);
}

TEST(XmlParseTest, UnendedElementHandsItsChildrenToItsParent)
{
    XmlDocument doc;
    doc.SetDocument(L"<a><b><c/><d><e/></d></a>");
    ASSERT_TRUE(doc.FindElement(L"a"));
    const int32_t a = doc.GetMainPos();
    ASSERT_TRUE(doc.IntoElement());
    std::wstring order;
    // A null name visits every child of a in sibling order.
    for (doc.SetPosition(a, 0, 0); doc.FindElement(nullptr);)
        order += doc.GetTagName();
    EXPECT_EQ(order, L"bcd");  // c and d follow b, e stays inside d
    doc.SetPosition(a, 0, 0);
    ASSERT_TRUE(doc.FindElement(L"b"));
    const XmlElementRecord& b = doc.GetRecord(doc.GetMainPos());
    EXPECT_TRUE(b.flags & kXmlRecUnended);
    // An unended element shrinks to its start tag, here the 3 characters of "<b>", since its
    // former content now belongs to a.
    EXPECT_EQ(b.length, 3);
    EXPECT_EQ(b.EndTagLength(), 0);
    EXPECT_EQ(doc.GetRecord(a).EndTagLength(), 4);  // a keeps its end tag
    XmlTest::CheckLinks(doc, 0);

    // An element appended to a comes after the last of them.
    doc.SetPosition(0, a, 0);
    ASSERT_TRUE(doc.AddElement(L"f", nullptr, kXmlAddChild | kXmlNoLineBreak));
    EXPECT_EQ(doc.GetDocument(), L"<a><b><c/><d><e/></d><f/></a>");
    // The first child's prev holds the last child, so appending has to update it; the new element
    // f is also the current child.
    EXPECT_EQ(doc.GetRecord(doc.GetRecord(a).firstChild).prev, doc.GetChildPos());
    XmlTest::CheckLinks(doc, 0);
}

TEST(XmlParseTest, LoneEndTagFlagsTheEnclosingElement)
{
    XmlDocument doc;
    EXPECT_FALSE(doc.SetDocument(L"<a></b></a>"));
    ASSERT_TRUE(doc.FindElement(L"a"));
    const XmlElementRecord& a = doc.GetRecord(doc.GetMainPos());
    EXPECT_TRUE(a.flags & kXmlRecContentError);
    // The stray end tag remains part of the content of a: 3 + 4 + 4 = 11 characters.
    EXPECT_EQ(a.length, 11);
    EXPECT_EQ(a.EndTagLength(), 4);
}

TEST(XmlParseTest, TagEndsAndEmptyElements)
{
    const struct
    {
        const wchar_t* text;
        bool empty;
        // Length of the first node only. In the last row the tag ends at the ">" after y, giving
        // 9, and the remaining two characters are not part of it.
        int32_t length;
    } cases[] = {
        {L"<a x='1/>'/>", true, 12},  // "/>" inside quotes ends nothing
        {L"<a/>", true, 4},
        {L"<a x=\"1\" />", true, 11},
        {L"<a b/>", false, 6},        // "/" straight after an attribute name
        {L"<a x=1/>", false, 8},      // the "/" belongs to the unquoted value
        {L"<a x= '>' >", false, 11},  // quotes after "=" and blanks still quote
        {L"<a x==\"y>\">", false, 9},  // a second "=" is plain, so the quote is too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        XmlTokenCursor cursor(c.text, static_cast<int32_t>(std::wcslen(c.text)), 0);
        XmlNodeInfo node;
        EXPECT_EQ(XmlDocument::NextNode(cursor, node), kXmlElement);
        EXPECT_EQ(node.length, c.length);
        EXPECT_EQ((node.nodeFlags & kXmlNodeEmpty) != 0, c.empty);
    }
}

TEST(XmlParseTest, TokenizerNodeKinds)
{
    // The ">" inside the quoted entity value and the one inside the comment must not end the
    // document type. The CDATA section ends at the first "]]>", so one "]" is left as its content.
    const std::wstring text = L"<?xml version='1.0'?><!DOCTYPE r [<!ENTITY e 'a>b'><!-- > -->]>"
                              L"<r>t &amp; u<![CDATA[x]]]>  <!--c--></r></z>";
    XmlTokenCursor cursor(text.data(), static_cast<int32_t>(text.size()), 0);
    XmlNodeInfo node;
    std::vector<std::pair<int32_t, std::wstring>> nodes;
    // At this level an end tag is just a node, so the unmatched z is reported like the one for r;
    // pairing them is left to the document parse.
    for (int32_t type; (type = XmlDocument::NextNode(cursor, node)) != kXmlEndOfText;)
        nodes.emplace_back(type, text.substr(static_cast<size_t>(node.start), static_cast<size_t>(node.length)));
    const std::vector<std::pair<int32_t, std::wstring>> want = {
        {kXmlProcessingInstruction, L"<?xml version='1.0'?>"},
        {kXmlDocumentType, L"<!DOCTYPE r [<!ENTITY e 'a>b'><!-- > -->]>"},
        {kXmlElement, L"<r>"},
        {kXmlText, L"t &amp; u"},
        {kXmlCdata, L"<![CDATA[x]]]>"},
        {kXmlWhitespace, L"  "},
        {kXmlComment, L"<!--c-->"},
        {kXmlEndTag, L"</r>"},
        {kXmlEndTag, L"</z>"},
    };
    EXPECT_EQ(nodes, want);
}

TEST(XmlParseTest, ShortProcessingInstructions)
{
    // The "?" of "<?" never closes the instruction it opens.
    const struct
    {
        const wchar_t* text;
        std::vector<std::pair<int32_t, std::wstring>> nodes;  // then the end of the text
    } cases[] = {
        {L"<?\?><r/>", {{kXmlProcessingInstruction, L"<?\?>"}, {kXmlElement, L"<r/>"}}},
        {L"<?a?><r/>", {{kXmlProcessingInstruction, L"<?a?>"}, {kXmlElement, L"<r/>"}}},
        {L"<?>?><r/>", {{kXmlProcessingInstruction, L"<?>?>"}, {kXmlElement, L"<r/>"}}},
        {L"<?><r/>", {{-1, L""}}},
        {L"<!DOCTYPE r [<?\?>]><r/>", {{kXmlDocumentType, L"<!DOCTYPE r [<?\?>]>"}, {kXmlElement, L"<r/>"}}},
        {L"<!DOCTYPE r [<?>]><r/>", {{-1, L""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        const std::wstring text = c.text;
        XmlTokenCursor cursor(text.data(), static_cast<int32_t>(text.size()), 0);
        XmlNodeInfo node;
        std::vector<std::pair<int32_t, std::wstring>> nodes;
        for (int32_t type; (type = XmlDocument::NextNode(cursor, node)) != kXmlEndOfText;) {
            nodes.emplace_back(type, type < 0 ? std::wstring() : text.substr(size_t(node.start), size_t(node.length)));
            // A negative type is an error and differs from kXmlEndOfText, so the loop condition
            // alone would not stop here. Its row is recorded with an empty string instead of a
            // slice of the text.
            if (type < 0)
                break;
        }
        EXPECT_EQ(nodes, c.nodes);
    }
    XmlDocument doc;
    // No later "?>" closes the instruction, so the r element behind it is never reached and the
    // document has no root.
    EXPECT_FALSE(doc.SetDocument(L"<?><r/>"));
    EXPECT_EQ(doc.GetResultText(), L"unterminated tag at offset 0 no root element");
}

TEST(XmlParseTest, AttributeScanner)
{
    const std::wstring tag = L"<input checked name='x' v = \"a b\" w=1/>";
    auto value = [&](const wchar_t* name, int32_t number) {
        // The cursor starts at 1, behind the "<", so the tag name comes first and has to be passed
        // over.
        XmlTokenCursor cursor(tag.data(), static_cast<int32_t>(tag.size()), 0, 1);
        return XmlDocument::FindAttribute(cursor, name, number) ? cursor.Token() : std::wstring(L"<absent>");
    };
    EXPECT_EQ(value(L"checked", 0), L"checked");
    EXPECT_EQ(value(L"name", 0), L"x");
    EXPECT_EQ(value(L"v", 0), L"a b");
    // An unquoted value runs up to a blank or ">", so the slash is part of it.
    EXPECT_EQ(value(L"w", 0), L"1/");
    EXPECT_EQ(value(L"input", 0), L"<absent>");  // the tag name is no attribute
    EXPECT_EQ(value(L"nam", 0), L"<absent>");
    // Without a name the number decides, counting from 0 and leaving out the tag name: checked,
    // name, v and w are 0 to 3, so 4 is absent.
    EXPECT_EQ(value(nullptr, 1), L"x");
    EXPECT_EQ(value(nullptr, 4), L"<absent>");
}

TEST(XmlParseTest, CaseBlindNamesStopAtTheFirstHighCharacter)
{
    EXPECT_TRUE(XmlNamesEqual(L"Meta", L"mETA", 4, true));
    EXPECT_FALSE(XmlNamesEqual(L"Meta", L"mETA", 4, false));
    // The A before the accented letter is still folded, and the B after it is the same in both
    // names. In the next line B and b come after that letter and no longer match.
    EXPECT_TRUE(XmlNamesEqual(L"A\u00e9B", L"a\u00e9B", 3, true));
    EXPECT_FALSE(XmlNamesEqual(L"\u00e9B", L"\u00e9b", 2, true));

    XmlDocument doc;
    // The flag has to be set before parsing, as it decides whether the ROOT end tag closes Root;
    // FindElement follows it too.
    doc.SetFlags(kXmlDocIgnoreCase);
    EXPECT_TRUE(doc.SetDocument(L"<Root><Item/></ROOT>"));
    EXPECT_TRUE(doc.FindElement(L"root"));
    doc.SetFlags(0);
    EXPECT_FALSE(doc.SetDocument(L"<Root><Item/></ROOT>"));
}

TEST(XmlParseTest, DeepNestingStaysLinearAndBounded)
{
    // Many unended elements are closed at once; levels saturate instead of spilling into flags.
    std::wstring text;
    for (int i = 0; i < 70000; ++i)
        text += L"<a>";
    XmlDocument doc;
    EXPECT_FALSE(doc.SetDocument(text));
    // Record 0 stands for the document, so 70000 elements use records 1 to 70000.
    EXPECT_EQ(doc.GetNextFreeRecord(), 70001);
    for (int32_t r = 1; r < doc.GetNextFreeRecord(); ++r) {
        const XmlElementRecord& rec = doc.GetRecord(r);
        // Each unended element hands its children up, so in the end all of them lie directly below
        // the document.
        ASSERT_EQ(rec.parent, 0);
        ASSERT_FALSE(rec.flags & kXmlRecDeleted);
    }
    // The level still tells how deep the element was opened, not its final place below the
    // document, and it stops at 65535.
    EXPECT_EQ(doc.GetRecord(70000).Level(), 0xFFFF);
}

TEST(XmlParseTest, IndexGrowsOneSegmentAtATime)
{
    XmlElementIndex index;
    index.Reserve(8);
    EXPECT_EQ(index.Size(), 8);
    // This is still one segment. The next call fills it to 65536 and puts the remaining 9464
    // records in a second one.
    index.Grow(50000);
    index.Grow(75000);  // the first segment is filled up before the second starts
    EXPECT_EQ(index.SegmentCount(), 2);
    EXPECT_EQ(index.SegmentLength(0), 65536);
    EXPECT_EQ(index.SegmentLength(1), 75000 - 65536);
    index.Grow(300000);  // one new segment per step at most
    // The request for 300000 is met only in part: the second segment is filled and a third added,
    // 196608 records in all. A caller must not take the requested size for granted.
    EXPECT_EQ(index.Size(), 3 * 65536);

    std::wstring text = L"<r>";
    for (int i = 0; i < 70000; ++i)
        text += L"<e/>";
    text += L"</r>";
    XmlDocument doc;
    // The document, r and 70000 children need 70002 records, so the sibling links cross from the
    // first segment into the second.
    ASSERT_TRUE(doc.SetDocument(text));
    EXPECT_EQ(doc.GetIndex().SegmentLength(0), 65536);
    XmlTest::CheckLinks(doc, 0);
}
