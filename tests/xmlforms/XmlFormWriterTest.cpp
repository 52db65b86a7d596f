// The form writer's own rules: numbers as the C library prints them, an attribute given
// twice written once, attributes on an element the writer came back to.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cwchar>
#include <limits>
#include <string>
#include <vector>

#include "XmlForms/XmlFormIo.h"

using namespace Kvapi;

namespace {

std::wstring Printed(const wchar_t* format, double value)
{
    wchar_t text[64];
    std::swprintf(text, 64, format, value);
    return text;
}

std::wstring AttributeOf(XmlFormWriter& w, const wchar_t* name)
{
    XmlDocument doc;
    EXPECT_TRUE(XmlFormOpen(doc, w.Text(), L"r"));
    return doc.GetAttribute(doc.GetMainPos(), name);
}

} // namespace

TEST(XmlFormWriterTest, NumbersReadAsTheCLibraryPrintsThem)
{
    const double doubles[] = {0.0, -0.0, 1.0, 0.1, 1.0 / 3, 123456.0, 1234567.0, 1e-5, 0.0001, -2.5e-300, 1e300,
                              std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::denorm_min()};
    for (const double v : doubles) {
        XmlFormWriter w(L"r");
        w.Double(L"v", v);
        EXPECT_EQ(AttributeOf(w, L"v"), Printed(L"%g", v)) << v;
    }
    XmlFormWriter w(L"r");
    w.Int(L"i", INT32_MIN);
    w.Int64(L"l", INT64_MIN);
    w.Unsigned(L"u", UINT32_MAX);
    w.Bool(L"b", true);
    EXPECT_EQ(w.Text(), L"<r i=\"-2147483648\" l=\"-9223372036854775808\" u=\"4294967295\" b=\"1\"/>\r\n");
}

TEST(XmlFormWriterTest, AttributesAreWrittenOncePerName)
{
    XmlFormWriter w(L"r");
    w.Int(L"a", 1);
    w.Int(L"ab", 2);
    w.Int(L"a", 3);  // replaces, in its place
    w.Add(L"s");     // a sibling: a fresh element
    w.Int(L"a", 4);
    w.Into();
    w.Add(L"c");
    w.OutOf();       // back on s, which already has a
    w.Int(L"a", 5);
    w.Int(L"z", 6);
    EXPECT_EQ(w.Text(), L"<r a=\"3\" ab=\"2\"/>\r\n<s a=\"5\" z=\"6\">\r\n<c/>\r\n</s>\r\n");
}

// A form of one element is written without a document of its own: the text must be the
// document's, whatever comes after the attributes.
TEST(XmlFormWriterTest, OneElementFormsAreWhatTheDocumentWrites)
{
    struct Step
    {
        const wchar_t* name;
        int32_t value;
    };
    const std::vector<std::vector<Step>> cases = {
        {},
        {{L"res", 0}},
        {{L"res", 0}, {L"sid", -5}, {L"xid0", 2147483647}, {L"vt", 3}},
        {{L"a", 1}, {L"", 2}, {L"b", 3}},
        {{L"a", 1}, {L"b", 2}, {L"a", 7}},
    };
    for (size_t k = 0; k < cases.size(); k++) {
        for (const bool child : {false, true}) {
            XmlFormWriter w(L"kvstat");
            XmlDocument d;
            d.AddElement(L"kvstat");
            for (const Step& s : cases[k]) {
                w.Int(s.name, s.value);
                d.SetAttributeInt(d.GetMainPos(), s.name, s.value);
            }
            if (child) {
                w.Into();
                w.Add(L"c");
                d.IntoElement();
                d.AddElement(L"c");
            }
            EXPECT_EQ(w.Text(), d.GetDocument()) << k << " " << child;
        }
    }
}
