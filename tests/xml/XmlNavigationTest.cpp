/*
 * Exercises how a parsed document is walked and read. A document keeps a current position made of
 * a parent, a main and a child; finds move forward along a level, while IntoElement and
 * OutOfElement shift that position down or up. A find therefore depends on where the one before it
 * stopped, and the tests call SetPosition to start a level again. Other tests cover positions
 * saved by name, decoding of text and attributes, nodes that are not elements, and copies that
 * carry the position along.
 */
#include <gtest/gtest.h>

#include "Xml/XmlDocument.h"

using namespace Kvapi;

TEST(XmlNavigationTest, FreshDocumentHasNoRoot)
{
    XmlDocument doc;
    // A null name accepts any element, so this fails only because there is none.
    EXPECT_FALSE(doc.FindElement(nullptr));
    EXPECT_FALSE(doc.IsWellFormed());
    EXPECT_TRUE(doc.GetDocument().empty());

    XmlDocument bare;
    bare.InitIndex();  // no records until it is given a text
    EXPECT_FALSE(bare.FindElement(nullptr));
    EXPECT_FALSE(bare.AddElement(L"a"));
    EXPECT_FALSE(bare.IsWellFormed());
}

TEST(XmlNavigationTest, FindIntoOutAndPaths)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.SetDocument(L"<a><b/><c/><b/></a>"));
    ASSERT_TRUE(doc.FindElement(L"a"));
    const int32_t a = doc.GetMainPos();
    // Entering a makes it the parent and clears main, so the next find begins at the first child.
    ASSERT_TRUE(doc.IntoElement());
    EXPECT_EQ(doc.GetMainPos(), 0);
    EXPECT_EQ(doc.GetNodeType(), 0);
    ASSERT_TRUE(doc.FindElement(L"b"));
    const int32_t b1 = doc.GetMainPos();
    ASSERT_TRUE(doc.FindElement(L"b"));
    const int32_t b2 = doc.GetMainPos();
    EXPECT_NE(b1, b2);
    EXPECT_FALSE(doc.FindElement(L"b"));
    EXPECT_EQ(doc.GetMainPos(), b2);  // a failed find keeps the position
    // The index counts siblings of the same name only. The second b is the third child, because c
    // lies between, yet its path ends in b[2]; the first b gets no index, and position 0 has no
    // path.
    EXPECT_EQ(doc.GetElementPath(b2), L"/a/b[2]");
    EXPECT_EQ(doc.GetElementPath(b1), L"/a/b");
    EXPECT_EQ(doc.GetElementPath(0), L"");

    // The parent becomes main and the old main becomes the child. That remembered child is what
    // lets IntoElement return to b2 instead of starting the level over.
    ASSERT_TRUE(doc.OutOfElement());
    EXPECT_EQ(doc.GetMainPos(), a);
    EXPECT_EQ(doc.GetChildPos(), b2);
    ASSERT_TRUE(doc.IntoElement());  // back to the same element
    EXPECT_EQ(doc.GetMainPos(), b2);
    ASSERT_TRUE(doc.OutOfElement());
    // Main is a at the document level by now, so there is no parent left to step out to.
    EXPECT_FALSE(doc.OutOfElement());

    // Only the leading name of a path takes part; absolute paths find nothing.
    const struct
    {
        const wchar_t* path;
        bool found;
    } paths[] = {
        {L"b[2]", true}, {L"b[@x='1']", true}, {L"b[@x]", true}, {L"b/c", true}, {L"b/@x", true},
        {L"b[c]", true}, {L"/a", false},       {L"//b", false},  {L"b[", false},  {L"b[1]x", false},
        {L"bb", false},  {L"", true},          {L"c", true},
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(p.path)));
        // Parent a with no main puts the search before the first child. Without this, a row would
        // continue from the match of the row before.
        doc.SetPosition(a, 0, 0);
        EXPECT_EQ(doc.FindElement(p.path), p.found);
        // Even b[2] must land on the first b: a predicate has to be closed properly, but it does
        // not select. The empty path matches any element.
        if (p.found && std::wstring(p.path).rfind(L"b", 0) == 0) {
            EXPECT_EQ(doc.GetMainPos(), b1);
        }
    }
}

TEST(XmlNavigationTest, FindChildElement)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.SetDocument(L"<a><x/><y/></a>"));
    ASSERT_TRUE(doc.FindChildElement(L"y"));  // first selects a at the document level
    EXPECT_EQ(doc.GetTagName(), L"a");
    const int32_t y = doc.GetChildPos();
    EXPECT_EQ(doc.GetElementPath(y), L"/a/y");
    // The search resumes after the current child, and a failure leaves that child in place.
    EXPECT_FALSE(doc.FindChildElement(L"x"));  // x lies before y
    EXPECT_EQ(doc.GetChildPos(), y);
}

TEST(XmlNavigationTest, SavedPositions)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.SetDocument(L"<a><b/><c/></a>"));
    doc.FindElement(L"a");
    doc.FindChildElement(L"c");
    const int32_t c = doc.GetChildPos();
    // With a child selected, it is the child that gets saved, so restoring brings back c as child
    // and its parent a as main.
    EXPECT_TRUE(doc.SavePosition(L"child"));
    doc.IntoElement();
    doc.SetPosition(0, 0, 0);
    // Saving with nothing selected also succeeds; restoring it later sets main back to 0.
    EXPECT_TRUE(doc.SavePosition(L"top", 3));
    EXPECT_FALSE(doc.SavePosition(nullptr));

    ASSERT_TRUE(doc.RestorePosition(L"child"));
    EXPECT_EQ(doc.GetChildPos(), c);
    EXPECT_EQ(doc.GetTagName(), L"a");
    ASSERT_TRUE(doc.RestorePosition(L"top", 3));
    EXPECT_EQ(doc.GetMainPos(), 0);
    EXPECT_FALSE(doc.RestorePosition(L"top"));  // another map
    EXPECT_FALSE(doc.RestorePosition(L"nothing"));

    // Names of one bucket: the same name twice keeps one entry, the third name grows it.
    doc.SetPosition(0, 0, 0);
    doc.FindElement(L"a");
    for (const wchar_t* name : {L"a", L"a", L"h"})
        doc.SavePosition(name, 1);
    // The copy takes the saved positions with it, so h has to lead to a there too.
    XmlDocument copy(doc);
    copy.SetPosition(0, 0, 0);
    ASSERT_TRUE(copy.RestorePosition(L"h", 1));
    EXPECT_EQ(copy.GetTagName(), L"a");
    doc.IntoElement();
    doc.FindElement(L"b");
    // This name shares its bucket with a and h, so the bucket grows here, and the older entry a
    // must still be found afterwards.
    doc.SavePosition(L"o", 1);
    const int32_t b = doc.GetMainPos();
    doc.SetPosition(0, 0, 0);
    ASSERT_TRUE(doc.RestorePosition(L"o", 1));
    EXPECT_EQ(doc.GetMainPos(), b);
    ASSERT_TRUE(doc.RestorePosition(L"a", 1));
    EXPECT_EQ(doc.GetTagName(), L"a");

    // A removed element takes its saved positions with it.
    doc.RestorePosition(L"o", 1);
    // Restoring o made b the main element, so b is what goes. The name h refers to a, which stays,
    // and so survives.
    ASSERT_TRUE(doc.RemoveElement());
    EXPECT_FALSE(doc.RestorePosition(L"o", 1));
    EXPECT_TRUE(doc.RestorePosition(L"h", 1));
    // A new parse discards them all.
    doc.SetDocument(L"<a/>");
    EXPECT_FALSE(doc.RestorePosition(L"h", 1));
}

TEST(XmlNavigationTest, SavedPositionBucketGrowth)
{
    XmlSavedPositionMap map;
    // The three names have to collide, or the capacities checked below would not belong to one
    // bucket.
    EXPECT_EQ(XmlSavedPositionMap::Bucket(L"a"), XmlSavedPositionMap::Bucket(L"h"));
    EXPECT_EQ(XmlSavedPositionMap::Bucket(L"a"), XmlSavedPositionMap::Bucket(L"o"));
    map.Save(L"a", 1, kXmlSavedMain);
    map.Save(L"h", 2, kXmlSavedMain);
    EXPECT_EQ(map.BucketCapacity(L"a"), 2u);
    map.Save(L"o", 3, kXmlSavedMain);
    EXPECT_EQ(map.BucketCapacity(L"a"), 14u);
    // The predicate is given the saved position, and true drops the entry: h was saved with 2 and
    // goes, o with 3 stays.
    map.Compact([](int32_t r) { return r == 2; });
    EXPECT_EQ(map.Find(L"h"), nullptr);
    ASSERT_NE(map.Find(L"o"), nullptr);
    EXPECT_EQ(map.Find(L"o")->position, 3);
}

TEST(XmlNavigationTest, ReadingContentAndAttributes)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.SetDocument(L"<r><a k=\"x &amp; &lt;y&gt;\" j='2' flag>x &amp; y</a><b>1<![CDATA[<2>]]>3</b>"
                                L"<c>p<d>q &#65;</d><!--no--> <?pi?></c><e/>  <f/><g/> x</r>"));
    doc.FindElement(L"r");
    doc.IntoElement();
    doc.FindElement(L"a");
    const int32_t a = doc.GetMainPos();
    // GetData returns the content as written, entities included, while GetElementText decodes it.
    EXPECT_EQ(doc.GetData(a), L"x &amp; y");
    EXPECT_EQ(doc.GetElementText(a), L"x & y");
    EXPECT_EQ(doc.GetAttribute(a, L"k"), L"x & <y>");
    // An attribute without a value reads as its own name; an absent one and a null name read as
    // empty.
    EXPECT_EQ(doc.GetAttribute(a, L"flag"), L"flag");
    EXPECT_EQ(doc.GetAttribute(a, L"none"), L"");
    EXPECT_EQ(doc.GetAttribute(a, nullptr), L"");
    // Attributes are numbered from 0, so 3 is already past k, j and flag.
    EXPECT_EQ(doc.GetAttributeName(0), L"k");
    EXPECT_EQ(doc.GetAttributeName(2), L"flag");
    EXPECT_EQ(doc.GetAttributeName(3), L"");

    doc.FindElement(L"b");
    EXPECT_EQ(doc.GetElementText(doc.GetMainPos()), L"1<2>3");
    doc.FindElement(L"c");
    EXPECT_EQ(doc.GetElementText(doc.GetMainPos()), L"pq A");  // child text counts, markup does not
    doc.FindElement(L"e");
    EXPECT_EQ(doc.GetData(doc.GetMainPos()), L"");
    EXPECT_EQ(doc.GetSubDocument(doc.GetMainPos()), L"<e/>  ");
    doc.FindElement(L"g");
    EXPECT_EQ(doc.GetSubDocument(doc.GetMainPos()), L"<g/>");  // text follows, not markup
    EXPECT_EQ(doc.GetSubDocument(0), L"");
}

TEST(XmlNavigationTest, FindNodeWalksEveryNodeOfALevel)
{
    XmlDocument doc;
    doc.SetDocument(L"<?xml version=\"1.0\"?><!DOCTYPE r><r>t<a><x/></a><!--c--><![CDATA[d]]></z><?p q=\"1\"?> </r>");
    std::vector<std::pair<int32_t, std::wstring>> seen;
    // FindNode returns the type of the next node and 0 once the level is used up. An element is
    // one step, and its content is not entered.
    for (int32_t type; (type = doc.FindNode()) != 0;)
        seen.emplace_back(type, doc.GetTagName());
    const std::vector<std::pair<int32_t, std::wstring>> top = {
        {kXmlProcessingInstruction, L"xml"}, {kXmlDocumentType, L"r"}, {kXmlElement, L"r"}};
    EXPECT_EQ(seen, top);

    // The closing 0 left r as main, so this goes into r.
    doc.IntoElement();
    seen.clear();
    std::vector<std::wstring> texts;
    for (int32_t type; (type = doc.FindNode()) != 0;) {
        seen.emplace_back(type, doc.GetTagName());
        texts.push_back(doc.GetElementText(doc.GetMainPos()));
    }
    const std::vector<std::pair<int32_t, std::wstring>> inner = {
        {kXmlText, L"#text"},          {kXmlElement, L"a"},       {kXmlComment, L"#comment"},
        {kXmlCdata, L"#cdata-section"}, {kXmlLoneEndTag, L"z"},    {kXmlProcessingInstruction, L"p"},
        {kXmlWhitespace, L"#text"},
    };
    EXPECT_EQ(seen, inner);
    EXPECT_EQ(texts[2], L"c");
    EXPECT_EQ(texts[3], L"d");
    EXPECT_EQ(texts[4], L"z");
    // The text of an instruction includes its target p, whereas that of a comment or CDATA section
    // leaves out the delimiters.
    EXPECT_EQ(texts[5], L"p q=\"1\"");

    // Only the wanted kinds; a non-element node keeps the element before it as main.
    doc.SetPosition(doc.GetParentPos(), 0, 0);
    EXPECT_EQ(doc.FindNode(kXmlComment | kXmlProcessingInstruction), kXmlComment);
    EXPECT_EQ(doc.GetTagName(), L"#comment");
    const int32_t a = doc.GetMainPos();
    EXPECT_EQ(doc.GetElementPath(a), L"/r/a");
    EXPECT_EQ(doc.FindNode(kXmlProcessingInstruction), kXmlProcessingInstruction);
    EXPECT_EQ(doc.GetAttribute(a, L"q"), L"1");  // a pseudo-attribute of the instruction
    EXPECT_EQ(doc.GetAttributeName(0), L"q");
}

TEST(XmlNavigationTest, CopyIsIndependent)
{
    XmlDocument doc;
    doc.SetDocument(L"<a><b/></a>");
    doc.FindElement(L"a");
    XmlDocument copy;
    copy.CopyFrom(doc);
    // The position is copied as well, so a is main in the copy and the child below is added to it.
    EXPECT_EQ(copy.GetMainPos(), doc.GetMainPos());
    ASSERT_TRUE(copy.AddElement(L"c", nullptr, kXmlAddChild | kXmlNoLineBreak));
    EXPECT_EQ(copy.GetDocument(), L"<a><b/><c/></a>");
    EXPECT_EQ(doc.GetDocument(), L"<a><b/></a>");
    ASSERT_TRUE(doc.FindChildElement(L"b"));
    EXPECT_FALSE(doc.FindChildElement(L"c"));
}
