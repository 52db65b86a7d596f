/*
 * Keeps a log of parsing and transfer events as a string of small XML elements and turns it into
 * readable phrases. AddResult writes an entry whose element name is the event word and whose
 * attributes are chosen by selector bits. ResultText reads such a log back through a second
 * XmlDocument and makes a phrase for each word it knows. A new word therefore needs a branch there
 * as well, or it stays out of the readable text.
 */
#include "Xml/XmlDocument.h"

#include <cwchar>
#include <string_view>

namespace Kvapi {

namespace {

constexpr size_t kResultLogLimit = 1000;

// Chooses the attribute that takes the text argument. The first bit that is set wins; without one
// it is tagname, as the parser's entries for lone and unended tags expect.
const wchar_t* TextAttribute(int selector)
{
    if (selector & kXmlResultType)
        return L"type";
    if (selector & kXmlResultEncoding)
        return L"encoding";
    if (selector & kXmlResultMsg)
        return L"msg";
    return L"tagname";
}

// The same choice for the number, in the order n, count, length. With none of these bits the
// number is an offset.
const wchar_t* NumberAttribute(int selector)
{
    if (selector & kXmlResultN)
        return L"n";
    if (selector & kXmlResultCount)
        return L"count";
    if (selector & kXmlResultLength)
        return L"length";
    return L"offset";
}

} // namespace

// Adds an entry, or with kXmlResultUpdate changes one that is already there. A number of -1 means
// none and is left out, unless n, count or length is asked for: these are written with whatever
// value they have.
void XmlDocument::AddResult(std::wstring& log, const wchar_t* word, const wchar_t* text, int selector,
                            int64_t number, int64_t number2)
{
    // Tested before writing, so a log of 999 characters still takes a whole entry and ends beyond
    // the limit. Once the limit is reached, updates are dropped too.
    if (log.size() >= kResultLogLimit || word == nullptr)
        return;
    const bool numberAlways = selector & (kXmlResultN | kXmlResultCount | kXmlResultLength);
    if (selector & kXmlResultUpdate) {
        // The log is XML itself, so a scratch document finds the entry, changes its attributes and
        // gives back the whole text. If no entry has that name, the log stays as it was and none
        // is added.
        XmlDocument scratch;
        scratch.SetDocument(log);
        if (!scratch.FindElement(word))
            return;
        const int32_t pos = scratch.GetMainPos();
        if (text != nullptr)
            scratch.SetAttribute(pos, TextAttribute(selector), text);
        if (numberAlways || number != -1)
            scratch.SetAttributeInt64(pos, NumberAttribute(selector), number);
        if (number2 != -1)
            scratch.SetAttributeInt64(pos, L"offset2", number2);
        log = scratch.GetDocument();
        return;
    }
    // A new entry goes at the end as an empty element without line break; built in place,
    // it is the text that adding the element and its attributes would give.
    auto attribute = [&log](const wchar_t* name, const std::wstring& value) {
        log += L' ';
        log += name;
        log += L"=\"";
        // Tag names come straight from the parsed text and may hold a quote or an ampersand;
        // unescaped, they would spoil the log for ResultText.
        log += EscapeText(value, kXmlAttributeValue);
        log += L'"';
    };
    // An unended b at offset 3 with its end tag expected at 7 becomes <unended_start_tag
    // tagname="b" offset="3" offset2="7"/>.
    log += L'<';
    log += word;
    if (text != nullptr)
        attribute(TextAttribute(selector), text);
    if (numberAlways || number != -1)
        attribute(NumberAttribute(selector), std::to_wstring(number));
    if (number2 != -1)
        attribute(L"offset2", std::to_wstring(number2));
    log += L"/>";
}

std::wstring XmlDocument::GetResultText() const
{
    return ResultText(m_resultLog);
}

// Works on the log passed in, which need not be that of a document. Phrases come out in log order.
std::wstring XmlDocument::ResultText(const std::wstring& log)
{
    XmlDocument entries;
    entries.SetDocument(log);
    std::wstring result;
    while (entries.FindElement(nullptr)) {
        const int32_t pos = entries.GetMainPos();
        const std::wstring word = entries.GetTagName();
        auto attr = [&](const wchar_t* name) { return entries.GetAttribute(pos, name); };
        // Shared by the syntax words that name what was expected. With offset 12, first_tag_syntax
        // reads "tag syntax error at offset 12 expecting tag name / ! or ?". Unterminated tags
        // have a phrase of their own, which leaves out their type.
        auto syntax = [&](const wchar_t* expecting) {
            return L"tag syntax error at offset " + attr(L"offset") + L" expecting " + expecting;
        };
        // Shared by reads, writes and conversions. With UTF-8 and 12, read gives "UTF-8 length 12"
        // and converted_to "to UTF-8 length 12", while converted_from puts the "to" at the end.
        auto transfer = [&]() { return attr(L"encoding") + L" length " + attr(L"length"); };
        std::wstring phrase;
        if (word == L"root_has_sibling")
            phrase = L"root element has sibling";
        else if (word == L"no_root_element")
            phrase = L"no root element";
        else if (word == L"lone_end_tag")
            phrase = L"lone end tag '" + attr(L"tagname") + L"' at offset " + attr(L"offset");
        else if (word == L"unended_start_tag")
            phrase = L"start tag '" + attr(L"tagname") + L"' at offset " + attr(L"offset")
                     + L" expecting end tag at offset " + attr(L"offset2");
        else if (word == L"first_tag_syntax")
            phrase = syntax(L"tag name / ! or ?");
        else if (word == L"exclamation_tag_syntax")
            phrase = syntax(L"'DOCTYPE' [ or -");
        else if (word == L"doctype_tag_syntax")
            phrase = syntax(L"markup declaration");
        else if (word == L"comment_tag_syntax")
            phrase = syntax(L"- to begin comment");
        else if (word == L"cdata_section_syntax")
            phrase = syntax(L"'CDATA'");
        else if (word == L"unterminated_tag_syntax")
            phrase = L"unterminated tag at offset " + attr(L"offset");
        else if (word == L"tag_too_long")
            phrase = L"tag too long to index at offset " + attr(L"offset");
        else if (word == L"file_error")
            phrase = attr(L"msg");
        else if (word == L"bom")
            phrase = L"BOM +";
        else if (word == L"read" || word == L"write")
            phrase = transfer();
        else if (word == L"converted_to")
            phrase = L"to " + transfer();
        else if (word == L"converted_from")
            phrase = transfer() + L" to";
        else if (word == L"nulls_removed")
            phrase = L"removed " + attr(L"count") + L" nulls";
        else if (word == L"conversion_loss")
            phrase = L"(chars lost in conversion!)";
        else if (word == L"utf8_detection")
            phrase = L"(used UTF-8 detection)";
        else if (word == L"endian_swap")
            phrase = L"endian swap";
        else
            continue;
        // An unknown word has already gone on to the next entry, so it leaves no stray space
        // behind.
        if (!result.empty())
            result += L' ';
        result += phrase;
    }
    return result;
}

} // namespace Kvapi
