// Golden texts and well-formedness checks shared by the XML form tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#if __has_include(<libxml/parser.h>)
#include <libxml/parser.h>
// Defined where the libxml2 header is found. Elsewhere ExpectWellFormed does nothing and the
// golden comparison is the whole check.
#define KV_XMLFORMS_CHECK_WELL_FORMED 1
#endif

namespace Kvapi::XmlFormsTest {

// Turns each byte into one wide character without decoding, which is right for ASCII. A multi-byte
// UTF-8 character would become several.
inline std::wstring Widen(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

inline std::string Narrow(const std::wstring& s)
{
    std::string out;
    for (wchar_t c : s)
        out += static_cast<char>(c);
    return out;
}

// KV_TEST_DATA_DIR has to be a string defined by the build.
inline std::string GoldenPath(const std::string& name)
{
    return std::string(KV_TEST_DATA_DIR) + "/xmlforms/" + name + ".xml";
}

inline std::wstring Golden(const std::string& name)
{
    // Binary mode keeps the \r\n line ends that the writer produces. A file that cannot be opened
    // reads as an empty text, so the comparison fails.
    std::ifstream in(GoldenPath(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return Widen(text.str());
}

// The texts are ASCII; a list of top-level elements is checked inside a wrapper.
inline void ExpectWellFormed(const std::wstring& text)
{
#ifdef KV_XMLFORMS_CHECK_WELL_FORMED
    const std::string doc = "<list>" + Narrow(text) + "</list>";
    xmlDocPtr parsed = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "form.xml", nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    EXPECT_NE(parsed, nullptr) << Narrow(text);
    xmlFreeDoc(parsed);
#else
    (void)text;
#endif
}

// Compares exactly, line ends included.
inline void ExpectGolden(const std::string& name, const std::wstring& text)
{
    SCOPED_TRACE(name);
    EXPECT_EQ(Narrow(text), Narrow(Golden(name)));
    ExpectWellFormed(text);
}

} // namespace Kvapi::XmlFormsTest
