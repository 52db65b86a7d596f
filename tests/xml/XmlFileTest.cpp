/*
 * Checks how an XmlDocument gets from bytes to text and back. The XmlEncodingTest cases call the
 * name lookup, the UTF-8 and UTF-16 codecs and the search for a declared encoding directly,
 * without files. The XmlFileTest cases load and save real files in a directory of their own and
 * compare the document, the written bytes and the result text, which names the encoding and the
 * length on both sides of the conversion. Several of them load, edit and save the same document,
 * because the encoding and byte order mark found by the load decide what the save writes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iconv.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "Xml/XmlDocument.h"
#include "Xml/XmlEncoding.h"
#include "XmlTestUtil.h"

using namespace Kvapi;

namespace {

// A file that cannot be opened reads as an empty string, without an error.
std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Widens char by char without decoding, so it fits ASCII text such as the paths used here.
std::wstring Wide(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

// Gives each test a new directory and removes it with its content afterwards, so tests can reuse
// file names and run side by side.
class XmlFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "xmlfileXXXXXX";
        // mkdtemp writes the chosen name over the six X characters, which is why it gets the
        // string's own buffer and why m_dir is set after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern + "/";
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string Path(const char* name) const { return m_dir + name; }
    std::wstring WPath(const char* name) const { return Wide(Path(name)); }
    void Write(const char* name, const std::string& bytes) const
    {
        // The stream is a temporary, so it is flushed and closed at the end of the statement and a
        // following Load sees the whole file. An existing file is replaced.
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }
    static std::string Data(const char* name) { return std::string(KV_TEST_DATA_DIR) + "/xml/" + name; }

    std::string m_dir;
};

} // namespace

TEST(XmlEncodingTest, EveryTableNameFindsItsCodePage)
{
    // Names are looked up as they are spelled in the table. The cases below add names where the
    // spelling matters: "UTF-32" and "utf-32" have different code pages. An empty name gives 0, an
    // unknown one -1.
    for (const XmlEncodingName& entry : kXmlEncodingNames)
        EXPECT_EQ(XmlDocument::EncodingCodePage(entry.name), entry.codePage) << testing::PrintToString(entry.name);
    const struct
    {
        const wchar_t* name;
        int32_t codePage;
    } cases[] = {
        {L"UTF-8", 65001},  {L"utf8", 65001},      {L"CP65001", 65001}, {L"UTF-32", 65005}, {L"UTF-32BE", 65005},
        {L"utf-32", 12000}, {L"UTF-16", 1200},     {L"UTF-16BE", 1201}, {L"", 0},           {L"CP1256 ", 1256},
        {L"Shift_JIS", 932}, {L"no-such-set", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(XmlDocument::EncodingCodePage(c.name), c.codePage) << testing::PrintToString(std::wstring(c.name));
    EXPECT_EQ(XmlDocument::EncodingCodePage(std::wstring(100, L'a')), -1);
}

// One malformed sequence gives one question mark, not one for each of its bytes: the three bytes
// of a surrogate become a single "?". A byte that breaks off a sequence is not swallowed, so the
// "z" after "\xe2\x82" is kept.
TEST(XmlEncodingTest, MalformedUtf8BecomesQuestionMarks)
{
    const struct
    {
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {"a\xc3\xa9z", L"a\u00e9z"},
        {"\xf0\x9d\x84\x9e", L"\U0001D11E"},
        {"\xc0\x80", L"?"},              // overlong NUL
        {"\xe0\x80\xaf", L"?"},          // overlong "/"
        {"\xed\xa0\x80", L"?"},          // a surrogate
        {"\xf4\x90\x80\x80", L"?"},      // beyond U+10FFFF
        {"\x80x", L"?x"},                // a continuation byte cannot lead
        {"\xe2\x82", L"?"},              // cut short at the end
        {"\xe2\x82z", L"?z"},            // the bad byte starts the next character
        {"\xff\xfe", L"??"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
        const int32_t n = static_cast<int32_t>(c.bytes.size());
        int32_t lost = 0;
        // The first call has no destination and returns the length needed, the second one fills
        // the string. The lost count is set back in between, so that it covers the second pass
        // alone.
        std::wstring text(static_cast<size_t>(XmlUtf8Decode(bytes, n, nullptr, 0, lost)), L'\0');
        lost = 0;
        XmlUtf8Decode(bytes, n, text.data(), static_cast<int32_t>(text.size()), lost);
        EXPECT_EQ(text, c.text);
        // No input holds a question mark of its own, so one in the result always stands for lost
        // bytes.
        EXPECT_EQ(lost != 0, text.find(L'?') != std::wstring::npos);
        EXPECT_EQ(XmlIsUtf8(bytes, n), lost == 0);
    }
}

// Long ASCII stretches go through faster paths than the characters between them: a
// character of two or four bytes at every offset, and destinations cut short anywhere.
TEST(XmlEncodingTest, Utf8AsciiRunsAroundOtherCharacters)
{
    const std::string ascii = "<kvstat id=\"12\" res=\"0\">text &amp; more</kvstat>";
    for (const std::string insert : {"\xc3\xa9", "\xf0\x9d\x84\x9e", "\xff"}) {
        // The end of the text is included, so the inserted bytes also come last, with no ASCII
        // behind them.
        for (size_t at = 0; at <= ascii.size(); ++at) {
            SCOPED_TRACE(testing::Message() << testing::PrintToString(insert) << " at " << at);
            const std::string bytes = ascii.substr(0, at) + insert + ascii.substr(at);
            std::wstring want(ascii.begin(), ascii.begin() + static_cast<std::ptrdiff_t>(at));
            want += insert == "\xc3\xa9" ? L"\u00e9" : insert == "\xff" ? L"?" : L"\U0001D11E";
            want.append(ascii.begin() + static_cast<std::ptrdiff_t>(at), ascii.end());
            const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
            const int32_t n = static_cast<int32_t>(bytes.size());
            // The return value is the full length needed, whatever the capacity: the text has 48
            // ASCII characters and one more, so 49 is expected even for a capacity of 0.
            for (const int32_t capacity : {0, 5, 17, 33, static_cast<int32_t>(want.size())}) {
                // The "#" characters do not occur in the input. Those from the capacity onward
                // must survive, which shows that nothing is written past it.
                std::wstring text(want.size() + 4, L'#');
                int32_t lost = 0;
                EXPECT_EQ(XmlUtf8Decode(in, n, text.data(), capacity, lost), static_cast<int32_t>(want.size()));
                EXPECT_EQ(lost, insert == "\xff" ? 1 : 0);
                EXPECT_EQ(text.substr(0, static_cast<size_t>(capacity)), want.substr(0, static_cast<size_t>(capacity)));
                EXPECT_EQ(text.find_first_not_of(L'#', static_cast<size_t>(capacity)), std::wstring::npos);
            }
            // The byte FF was decoded to "?", which encodes as a plain question mark, so there is
            // no way back to the input.
            if (insert == "\xff")
                continue;
            const std::string back = bytes;
            for (const int32_t capacity : {0, 7, 19, n}) {
                std::string out(back.size() + 4, '#');
                int32_t lost = 0;
                EXPECT_EQ(XmlUtf8Encode(want.data(), static_cast<int32_t>(want.size()),
                                        reinterpret_cast<uint8_t*>(out.data()), capacity, lost), n);
                EXPECT_EQ(lost, 0);
                // The output is filled up to the last byte, even if this cuts a character: with
                // the two-byte one at offset 6 and a capacity of 7, the seventh byte has to be its
                // lead byte C3.
                EXPECT_EQ(out.substr(0, static_cast<size_t>(capacity)), back.substr(0, static_cast<size_t>(capacity)));
            }
        }
    }
}

// A high surrogate counts only with a low one directly behind it. Otherwise it becomes "?" and the
// next unit is read afresh, so two high ones followed by a low one give "?" and one whole
// character.
TEST(XmlEncodingTest, Utf16PairsOnlyWhenWellFormed)
{
    const struct
    {
        std::u16string units;
        std::wstring text;
    } cases[] = {
        {u"\xd834\xdd1e", L"\U0001D11E"}, {u"\xd834" u"A", L"?A"}, {u"\xdd1e" u"A", L"?A"},
        {u"A\xd834", L"A?"},              {u"\xd834\xd834\xdd1e", L"?\U0001D11E"},
    };
    for (const auto& c : cases) {
        int32_t lost = 0;
        std::wstring text(8, L'\0');
        const auto* units = reinterpret_cast<const uint16_t*>(c.units.data());
        // The buffer of 8 is larger than the results need, and the string is then cut to the
        // returned length.
        text.resize(static_cast<size_t>(XmlUtf16Decode(units, static_cast<int32_t>(c.units.size()), text.data(), 8, lost)));
        EXPECT_EQ(text, c.text);
    }
    // Code points that no encoding can carry are written as "?" and counted.
    const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), L'\U0001D11E'};
    int32_t lost = 0;
    uint16_t units[8];
    // One unit for "a", one for each of the two question marks and a surrogate pair for the last
    // character make 5. In UTF-8 the same text takes 1 + 1 + 1 + 4 = 7 bytes.
    EXPECT_EQ(XmlUtf16Encode(bad, 4, units, 8, lost), 5);
    EXPECT_EQ(lost, 2);
    EXPECT_EQ(units[1], u'?');
    uint8_t bytes[16];
    lost = 0;
    EXPECT_EQ(XmlUtf8Encode(bad, 4, bytes, 16, lost), 7);
    EXPECT_EQ(lost, 2);
}

// The XML declaration counts only at the very start of the text, with its keywords in either case.
// For a document with the root html, a Content-Type meta element in the head is read instead;
// other meta elements are passed over. A meta after the closed head or under another root gives no
// encoding.
TEST(XmlEncodingTest, DeclaredEncoding)
{
    const struct
    {
        const wchar_t* text;
        const wchar_t* encoding;
    } cases[] = {
        {L"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", L"ISO-8859-1"},
        {L"<?XML version='1.0' ENCODING='koi8-r'?>", L"koi8-r"},
        {L"<?xml version=\"1.0\"?><a/>", L""},
        {L" <?xml encoding=\"x\"?>", L""},  // not at the start
        {L"<!-- c --><html><HEAD><meta name='a' content='charset=no'>"
         L"<META HTTP-EQUIV=\"content-type\" content=\"text/html; charset=windows-1252\"></head></html>",
         L"windows-1252"},
        {L"<html><head></head><meta http-equiv='Content-Type' content='text/html; charset=x'></html>", L""},
        {L"<root><meta http-equiv='Content-Type' content='charset=x'/></root>", L""},
        {L"<html><meta http-equiv='Content-Type' content='text/html'><meta http-equiv='Content-Type' "
         L"content='charset=late'></html>",
         L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(XmlDocument::GetDeclaredEncoding(c.text), c.encoding) << testing::PrintToString(std::wstring(c.text));
}

TEST_F(XmlFileTest, Utf16BigEndianWithMarkLoadsEditsAndSavesAsTheGoldenFile)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.Load(Wide(Data("params_utf16be.xml")).c_str()));
    // The lengths are in code units: the character U+1D11E takes two in UTF-16 and one in UTF-32,
    // which makes 82 against 81.
    EXPECT_EQ(doc.GetResultText(), L"BOM + UTF-16BE length 82 endian swap to UTF-32 length 81");
    // The load keeps the mark as a flag, and exactly one of the three may be set. The save below
    // relies on it to write the mark and the byte order again.
    EXPECT_EQ(doc.GetFlags() & (kXmlDocBomUtf16Be | kXmlDocBomUtf16Le | kXmlDocBomUtf8), kXmlDocBomUtf16Be);
    ASSERT_TRUE(doc.FindElement(L"pars"));
    EXPECT_EQ(doc.GetAttribute(doc.GetMainPos(), L"name"), L"Zo\u00eb \U0001D11E");
    ASSERT_TRUE(doc.SetAttributeInt(doc.GetMainPos(), L"n", 2));
    ASSERT_TRUE(doc.FindChildElement(L"f"));
    ASSERT_TRUE(doc.AddElement(L"g", L"\u00fc", kXmlAddChild));

    ASSERT_TRUE(doc.Save(WPath("out.xml").c_str()));
    EXPECT_EQ(doc.GetResultText(), L"BOM + UTF-32 length 97 to endian swap UTF-16BE length 98");
    // Comparing bytes also covers the mark and the byte order, which a second load through the
    // same code could not show independently.
    EXPECT_EQ(ReadBytes(Path("out.xml")), ReadBytes(Data("params_utf16be_edited.xml")));

    // The same text read from a little-endian file gives the same document.
    std::string little = ReadBytes(Data("params_utf16be.xml"));
    // Swapping each pair of bytes turns the mark around too, so the new file announces itself as
    // little-endian. The result text then has no "endian swap", as the units already have the
    // order of the machine.
    for (size_t i = 0; i + 1 < little.size(); i += 2)
        std::swap(little[i], little[i + 1]);
    Write("le.xml", little);
    XmlDocument le;
    ASSERT_TRUE(le.Load(WPath("le.xml").c_str()));
    EXPECT_EQ(le.GetResultText(), L"BOM + UTF-16LE length 82 to UTF-32 length 81");
    XmlDocument be;
    be.Load(Wide(Data("params_utf16be.xml")).c_str());
    EXPECT_EQ(le.GetDocument(), be.GetDocument());
}

TEST_F(XmlFileTest, LegacyCodePageRoundTripsThroughTheSystemConverter)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.Load(Wide(Data("cyrillic_cp1251.xml")).c_str()));
    // In this code page a character is one byte, so both lengths are equal although the text is
    // Cyrillic.
    EXPECT_EQ(doc.GetResultText(), L"windows-1251 length 81 to UTF-32 length 81");
    ASSERT_TRUE(doc.FindElement(L"doc"));
    EXPECT_EQ(doc.GetElementText(doc.GetMainPos()), L"\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440");
    EXPECT_EQ(doc.GetAttribute(doc.GetMainPos(), L"lang"), L"\u0440\u0443");
    ASSERT_TRUE(doc.Save(WPath("out.xml").c_str()));
    EXPECT_EQ(doc.GetResultText(), L"UTF-32 length 81 to windows-1251 length 81");
    // Without an edit in between, the saved file has to match the loaded one byte for byte.
    EXPECT_EQ(ReadBytes(Path("out.xml")), ReadBytes(Data("cyrillic_cp1251.xml")));
}

TEST_F(XmlFileTest, EveryNameTheSystemKnowsSavesAndLoads)
{
    // Every table name with a built-in codec or a system converter round-trips a document.
    int converted = 0;
    int unknownToSystem = 0;
    int notSelfDescribing = 0;
    for (const XmlEncodingName& entry : kXmlEncodingNames) {
        const std::wstring name = entry.name;
        // CanEncode returns 0 for a name that can be written. What the system lacks is counted and
        // skipped, since the set of converters differs between systems.
        if (XmlTextConverter::CanEncode(name) != 0) {
            ++unknownToSystem;
            continue;
        }
        SCOPED_TRACE(testing::PrintToString(name));
        XmlDocument doc;
        doc.AddNode(kXmlProcessingInstruction, (L"xml version=\"1.0\" encoding=\"" + name + L"\"").c_str());
        // Starts from the top and selects the instruction, so that the root element is added
        // behind it; a declaration counts only at the start of the text.
        doc.SetPosition(0, 0, 0);
        doc.FindNode(kXmlProcessingInstruction);
        doc.AddElement(L"r", L"value 42");
        doc.SetAttribute(doc.GetMainPos(), L"k", L"v");
        ASSERT_TRUE(doc.Save(WPath("any.xml").c_str())) << testing::PrintToString(doc.GetResultText());
        std::string bytes = ReadBytes(Path("any.xml"));
        // In UTF-16 and UTF-32 an ASCII character is its own byte plus zero bytes. Without the
        // zeros the declaration shows up in plain form. This changes the copy in memory, while the
        // load below reads the file as written.
        std::erase(bytes, '\0');
        if (bytes.find("<?xml") == std::string::npos) {
            // EBCDIC, UTF-7 and ISO-2022-KR do not write the declaration in ASCII, so no
            // reader can find it; the wide forms are read through their ASCII bytes.
            ++notSelfDescribing;
            std::printf("not self-describing: %ls\n", name.c_str());
            continue;
        }
        XmlDocument back;
        EXPECT_TRUE(back.Load(WPath("any.xml").c_str())) << testing::PrintToString(back.GetResultText());
        back.FindElement(L"r");
        EXPECT_EQ(back.GetElementText(back.GetMainPos()), L"value 42");
        EXPECT_EQ(back.GetAttribute(back.GetMainPos(), L"k"), L"v");
        ++converted;
    }
    std::printf("%d of %d encoding names round-trip here; %d are unknown to the system converter, %d do not "
                "write their declaration in ASCII\n",
                converted, kXmlEncodingNameCount, unknownToSystem, notSelfDescribing);
    // Without this bound the test would pass even if each name had been skipped in the loop.
    EXPECT_GT(converted, 200);
    EXPECT_LE(notSelfDescribing, 8);
}

TEST_F(XmlFileTest, MarkWinsOverTheDeclarationAndIsWrittenAgain)
{
    // The mark and the declaration contradict each other. Read as ISO-8859-1, the bytes C3 A9
    // would be two characters; as UTF-8 they are one, hence 52 bytes and 51 characters.
    const std::string bytes = "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xc3\xa9</r>";
    Write("bom.xml", bytes);
    XmlDocument doc;
    ASSERT_TRUE(doc.Load(WPath("bom.xml").c_str()));
    EXPECT_EQ(doc.GetResultText(), L"BOM + UTF-8 length 52 to UTF-32 length 51");
    doc.FindElement(L"r");
    EXPECT_EQ(doc.GetElementText(doc.GetMainPos()), L"\u00e9");
    ASSERT_TRUE(doc.Save(WPath("again.xml").c_str()));
    // The save writes UTF-8 with the mark, as found by the load, and leaves the declaration as it
    // is.
    EXPECT_EQ(ReadBytes(Path("again.xml")), bytes);

    // A later load of a file without mark forgets it.
    Write("plain.xml", "<r/>");
    // Sets a mark by hand that the next file does not have. If the load left it in place, a later
    // save would write a plain file as UTF-16.
    doc.SetFlags(doc.GetFlags() | kXmlDocBomUtf16Be);
    ASSERT_TRUE(doc.Load(WPath("plain.xml").c_str()));
    EXPECT_EQ(doc.GetFlags(), 0u);
}

TEST_F(XmlFileTest, ByteFilesWithoutMark)
{
    const struct
    {
        // A std::string rather than a literal pointer, because one case has a zero byte in the
        // middle and needs its length given.
        std::string bytes;
        // The beginning of the expected result text. More may follow it, so the loop compares just
        // this many characters.
        const wchar_t* log;
        // Left empty where the document is not compared.
        std::wstring text;
    } cases[] = {
        {"<root>\xc3\xa9</root>", L"UTF-8 length 15 to UTF-32 length 14", L"<root>\u00e9</root>"},
        {" <root>\xc3\xa9</root>", L"UTF-8 length 16 (used UTF-8 detection) to UTF-32 length 15",
         L" <root>\u00e9</root>"},
        {std::string("<r>a\0b</r>", 10), L"UTF-8 length 10 removed 1 nulls to UTF-32 length 9", L"<r>ab</r>"},
        {"<r>\xe9</r>", L"UTF-8 length 8 to UTF-32 length 8 (chars lost in conversion!)", L"<r>?</r>"},
        {"<html><head><meta http-equiv='Content-Type' content='text/html; charset=windows-1252'></head>"
         "<body>\xe9</body></html>",
         L"windows-1252 length 114 to UTF-32 length 114", L""},
        {"", L" length 0", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        Write("in.xml", c.bytes);
        XmlDocument doc;
        doc.Load(WPath("in.xml").c_str());
        EXPECT_EQ(doc.GetResultText().substr(0, std::wcslen(c.log)), c.log);
        if (!c.text.empty()) {
            EXPECT_EQ(doc.GetDocument(), c.text);
        }
    }
    // Not UTF-8 and nothing declared: the system's default set, detection still logged.
    Write("latin.xml", " <r>\xe9</r>");
    XmlDocument doc;
    doc.Load(WPath("latin.xml").c_str());
    EXPECT_NE(doc.GetResultText().find(L"(used UTF-8 detection)"), std::wstring::npos);
    // The name of the encoding would stand before " length", and here there is none. The leading
    // space of the file matters: the same bytes without it are taken as UTF-8 above, with one
    // character lost, while here detection runs and rejects UTF-8.
    EXPECT_EQ(doc.GetResultText().rfind(L" length 9 (used UTF-8 detection)", 0), 0u);
}

TEST_F(XmlFileTest, SavingLosesWhatTheEncodingCannotHold)
{
    XmlDocument doc;
    doc.SetDocument(L"<?xml version=\"1.0\" encoding=\"us-ascii\"?><r>caf\u00e9</r>");
    // Loss is not a failure: the character becomes "?", the save returns true and the result text
    // reports it.
    ASSERT_TRUE(doc.Save(WPath("ascii.xml").c_str()));
    EXPECT_EQ(doc.GetResultText(), L"UTF-32 length 52 to (chars lost in conversion!) us-ascii length 52");
    EXPECT_EQ(ReadBytes(Path("ascii.xml")), "<?xml version=\"1.0\" encoding=\"us-ascii\"?><r>caf?</r>");
}

TEST_F(XmlFileTest, EncodingTheSystemCannotWriteLeavesTheFileAlone)
{
    Write("keep.xml", "<old/>");
    XmlDocument doc;
    doc.SetDocument(L"<?xml version=\"1.0\" encoding=\"x-no-such-set\"?><r/>");
    EXPECT_FALSE(doc.Save(WPath("keep.xml").c_str()));
    EXPECT_NE(doc.GetResultLog().find(L"<file_error msg="), std::wstring::npos);
    // The encoding has to be settled before the file is opened for writing, or the old content
    // would be gone by the time the save fails.
    EXPECT_EQ(ReadBytes(Path("keep.xml")), "<old/>");

    Write("unknown.xml", "<?xml version=\"1.0\" encoding=\"x-no-such-set\"?><r/>");
    EXPECT_FALSE(doc.Load(WPath("unknown.xml").c_str()));
    EXPECT_NE(doc.GetResultLog().find(L"<file_error msg="), std::wstring::npos);
}

TEST_F(XmlFileTest, MissingFileLeavesNoStaleIndex)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.SetDocument(L"<old><child/></old>"));
    ASSERT_TRUE(doc.FindElement(L"old"));
    // A failed load also drops the document held before. The checks below go through the text, the
    // position and the root record, since an index that outlived its text would point into
    // nothing.
    EXPECT_FALSE(doc.Load(WPath("missing.xml").c_str()));
    EXPECT_EQ(doc.GetResultText(), Wide(std::strerror(ENOENT)));
    // The log holds the system's message and the error number, so both are built from ENOENT here
    // and not spelled out.
    EXPECT_EQ(doc.GetResultLog(), L"<file_error msg=\"" + Wide(std::strerror(ENOENT)) + L"\" n=\"" +
                                      std::to_wstring(ENOENT) + L"\"/>");
    EXPECT_TRUE(doc.GetDocument().empty());
    EXPECT_EQ(doc.GetMainPos(), 0);
    EXPECT_FALSE(doc.FindElement(L"old"));
    EXPECT_EQ(doc.GetRecord(0).firstChild, 0);
    EXPECT_FALSE(doc.Save(WPath("no/such/dir.xml").c_str()));
}

TEST_F(XmlFileTest, EmptyDocumentWritesAnEmptyFile)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.Save(WPath("empty.xml").c_str()));
    EXPECT_EQ(doc.GetResultText(), L" length 0");
    EXPECT_EQ(ReadBytes(Path("empty.xml")), "");
    // The load itself works, as the result text shows, but a document without an element counts as
    // false.
    EXPECT_FALSE(doc.Load(WPath("empty.xml").c_str()));
    EXPECT_EQ(doc.GetResultText(), L" length 0");
}

TEST_F(XmlFileTest, OnlyRegularFilesAreLoadedAndSaved)
{
    const std::string fifo = Path("fifo.xml");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Should a load open the FIFO after all, a writer comes along late and ends it.
    std::thread unblock([&] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        // Without a reader a nonblocking open for writing fails at once, so the thread ends
        // quietly if the load never opened the FIFO. If a load is stuck in its open, this one
        // succeeds, and closing it gives the reader its end of file.
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
    });
    // A FIFO, a directory and a character device, three kinds of path that exist but are not
    // regular files.
    for (const std::string& path : {fifo, m_dir, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        XmlDocument doc;
        ASSERT_TRUE(doc.SetDocument(L"<old/>"));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(doc.Load(Wide(path).c_str()));
        // The limit is well below the 3 seconds of the thread, so a load that waits on the FIFO
        // fails the test instead of hanging it.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        EXPECT_EQ(doc.GetResultText(), L"Not a regular file");
        EXPECT_TRUE(doc.GetDocument().empty());
    }
    // The thread has to be done before the read end is opened below, or its open would succeed and
    // mix with the save under test.
    unblock.join();

    // A save is refused too, even where a reader would take the bytes.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const std::string& path : {fifo, m_dir, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        XmlDocument doc;
        ASSERT_TRUE(doc.SetDocument(L"<r/>"));
        EXPECT_FALSE(doc.Save(Wide(path).c_str()));
        EXPECT_EQ(doc.GetResultText(), L"Not a regular file");
    }
    char byte;
    // The result is 0 at the end of file and -1 on an error; a positive count would mean that the
    // save had written something.
    EXPECT_LE(read(reader, &byte, 1), 0) << "nothing written into the FIFO";
    close(reader);
}

TEST_F(XmlFileTest, FilesThatDoNotKnowTheirLengthAreReadToTheEnd)
{
    const std::string proc = "/proc/version";  // reports a length of 0
    const std::string bytes = ReadBytes(proc);
    // Some systems have no such file or do not let it be read, and then there is nothing to
    // compare with.
    if (bytes.empty())
        GTEST_SKIP() << proc << " cannot be read here";
    XmlDocument doc;
    // The load returns false because the text holds no element, yet the document keeps what was
    // read. A reader that trusted the reported length would stop at 0 bytes and leave it empty.
    EXPECT_FALSE(doc.Load(Wide(proc).c_str())) << "no XML in it";
    EXPECT_EQ(doc.GetDocument(), Wide(bytes));
}
