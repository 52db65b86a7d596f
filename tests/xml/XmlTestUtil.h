// Checks shared by the XML document tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Xml/XmlDocument.h"

namespace Kvapi::XmlTest {

// Links of the children of p: parents, first-child flags, the last child behind the
// first child's prev, and every range inside its parent's content.
inline void CheckLinks(const XmlDocument& doc, int32_t p)
{
    const XmlElementRecord& up = doc.GetRecord(p);
    int32_t last = 0;
    for (int32_t c = up.firstChild; c != 0; c = doc.GetRecord(c).next) {
        const XmlElementRecord& rec = doc.GetRecord(c);
        SCOPED_TRACE("record " + std::to_string(c));
        ASSERT_FALSE(rec.flags & kXmlRecDeleted);
        EXPECT_EQ(rec.parent, p);
        EXPECT_EQ((rec.flags & kXmlRecFirstChild) != 0, c == up.firstChild);
        if (c != up.firstChild) {
            EXPECT_EQ(rec.prev, last);
        }
        EXPECT_GE(rec.start, p == 0 ? 0 : up.start + up.StartTagLength());
        EXPECT_LE(rec.End(), p == 0 ? up.length : up.End() - up.EndTagLength());
        EXPECT_EQ(doc.GetDocument()[static_cast<size_t>(rec.start)], L'<');
        CheckLinks(doc, c);
        last = c;
    }
    if (up.firstChild != 0) {
        EXPECT_EQ(doc.GetRecord(up.firstChild).prev, last);
    }
}

inline void CompareTrees(const XmlDocument& a, int32_t ra, const XmlDocument& b, int32_t rb)
{
    int32_t ca = a.GetRecord(ra).firstChild;
    int32_t cb = b.GetRecord(rb).firstChild;
    for (; ca != 0 && cb != 0; ca = a.GetRecord(ca).next, cb = b.GetRecord(cb).next) {
        const XmlElementRecord& x = a.GetRecord(ca);
        const XmlElementRecord& y = b.GetRecord(cb);
        SCOPED_TRACE("element at " + std::to_string(y.start));
        EXPECT_EQ(x.start, y.start);
        EXPECT_EQ(x.length, y.length);
        EXPECT_EQ(x.StartTagLength(), y.StartTagLength());
        EXPECT_EQ(x.EndTagLength(), y.EndTagLength());
        EXPECT_EQ(x.Level(), y.Level());
        EXPECT_EQ(x.flags & kXmlRecUnended, y.flags & kXmlRecUnended);
        CompareTrees(a, ca, b, cb);
    }
    EXPECT_EQ(ca == 0, cb == 0) << "different numbers of children";
}

/// After edits, the index must describe the text exactly as a fresh parse of it does.
inline void ExpectIndexMatchesText(const XmlDocument& doc)
{
    EXPECT_EQ(doc.GetRecord(0).length, static_cast<int32_t>(doc.GetDocument().size()));
    CheckLinks(doc, 0);
    XmlDocument fresh;
    fresh.SetDocument(doc.GetDocument());
    CompareTrees(doc, 0, fresh, 0);
}

} // namespace Kvapi::XmlTest
