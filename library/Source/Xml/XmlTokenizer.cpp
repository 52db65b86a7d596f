/*
 * Splits XML text into nodes, attributes and names without copying it. The methods work on an
 * XmlTokenCursor: scanPos says where to go on, and tokenStart to tokenEnd, both inclusive, mark
 * the last token read. NextNode delivers one node per call for the parser. FindAttribute and
 * ListAttributes share ScanAttributes, which walks through a single tag and hands each attribute
 * name to a callback, and TakeAttribute then moves the cursor from name to value. NextName and
 * TokenEquals read and compare plain names.
 */
#include "Xml/XmlDocument.h"

#include <cwchar>

namespace Kvapi {

namespace {

bool TokenIsAsciiLetter(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

wchar_t TokenFoldAscii(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
}

// A tag or target name read by the tokenizer ends at one of these.
bool EndsNodeName(wchar_t c)
{
    return XmlIsSpace(c) || c == L'/' || c == L'>';
}

// Tag-name delimiters of the name reader.
bool IsNameDelimiter(wchar_t c)
{
    switch (c) {
    case L' ': case L'\t': case L'\n': case L'\r': case L'<': case L'>': case L'=': case L'\\':
    case L'/': case L'?': case L'!': case L'"': case L'\'': case L';':
        return true;
    default:
        return false;
    }
}

// Attribute-scanner token ends.
bool EndsAttributeToken(wchar_t c)
{
    return c == L'=' || XmlIsSpace(c) || c == L'>' || c == L'/' || c == L'?';
}

// Fewer characters end a value than a name: "/", "=" and "?" belong to it, so a=b/c has the value
// b/c.
bool EndsValueToken(wchar_t c)
{
    return XmlIsSpace(c) || c == L'>';
}

// The name looked for may be the start of a longer string; its end or one of these characters
// shows that the name stops there.
bool IsNameContinuation(wchar_t c)
{
    return c == 0 || c == L' ' || c == L'=' || c == L'/' || c == L'[' || c == L']';
}

} // namespace

// Both sides must have length characters to read. Only ASCII letters are compared without case,
// and no longer once an equal character of 128 or above has gone by: with ignoreCase "Bé" equals
// "bé", but "éB" differs from "éb".
bool XmlNamesEqual(const wchar_t* a, const wchar_t* b, int32_t length, bool ignoreCase)
{
    bool highMatched = false;
    for (int32_t i = 0; i < length; ++i) {
        const wchar_t ca = a[i];
        const wchar_t cb = b[i];
        if (ca == cb) {
            if (ca >= 128)
                highMatched = true;
            continue;
        }
        if (!ignoreCase || highMatched || !TokenIsAsciiLetter(ca) || !TokenIsAsciiLetter(cb) || TokenFoldAscii(ca) != TokenFoldAscii(cb))
            return false;
    }
    return true;
}

// Reads one node at scanPos and moves scanPos behind it, so nodes follow each other without gaps.
// For elements, end tags and instructions the token is left on the name. At the end of the text
// further calls keep returning kXmlEndOfText with length 0.
int32_t XmlDocument::NextNode(XmlTokenCursor& c, XmlNodeInfo& node)
{
    const wchar_t* t = c.text;
    const int32_t n = c.textLength;
    const int32_t start = c.scanPos;
    int32_t p = start;
    node.start = start;
    node.nodeFlags = 0;
    auto finish = [&](int32_t type, int32_t end) {
        c.scanPos = end;
        node.type = type;
        node.length = end - start;
        return type;
    };
    if (p >= n)
        return finish(kXmlEndOfText, p);

    if (t[p] != L'<') {
        while (p < n && XmlIsSpace(t[p]))
            ++p;
        // Only spaces up to a tag or the end make a whitespace node. Otherwise the node is text
        // and includes the spaces it began with.
        if (p == n || t[p] == L'<')
            return finish(kXmlWhitespace, p);
        const wchar_t* open = std::wmemchr(t + p, L'<', static_cast<size_t>(n - p));
        return finish(kXmlText, open != nullptr ? static_cast<int32_t>(open - t) : n);
    }

    // Takes the rest of the text as one error node, so the next call reports the end of the text.
    auto unterminated = [&](const wchar_t* what) {
        AddResult(node.entries, L"unterminated_tag_syntax", what, kXmlResultType, start);
        return finish(kXmlSyntaxError, n);
    };
    // A tag that cannot be read ends at the next ">" or before the next "<".
    auto errorNode = [&](const wchar_t* word, int32_t from) {
        AddResult(node.entries, word, nullptr, 0, start);
        for (int32_t q = from; q < n; ++q) {
            if (t[q] == L'>')
                return finish(kXmlSyntaxError, q + 1);
            // Stopping before "<" lets the next call read it as a fresh tag: "<<a>" gives an error
            // node of length 1 and then the element a.
            if (t[q] == L'<')
                return finish(kXmlSyntaxError, q);
        }
        // Neither character came, so a second entry joins the one for word.
        return unterminated(L"tag");
    };
    auto readName = [&](int32_t from) {
        int32_t q = from;
        while (q < n && !EndsNodeName(t[q]))
            ++q;
        // tokenEnd is the last character of the name, so an empty name, as in "</>", has tokenEnd
        // one below tokenStart.
        c.tokenStart = from;
        c.tokenEnd = q - 1;
        return q;
    };

    ++p;
    if (p >= n)
        return unterminated(L"tag");
    const wchar_t first = t[p];

    // Above 96 lie the small letters and every character outside ASCII, so these can start a name;
    // a digit cannot.
    if (TokenIsAsciiLetter(first) || first == L'_' || first == L':' || first > 96) {
        const int32_t nameEnd = readName(p);
        p = nameEnd;
        for (; p < n; ++p) {
            const wchar_t ch = t[p];
            if (ch == L'>') {
                if (t[p - 1] == L'/') {
                    const int32_t slash = p - 1;
                    // The slash makes an empty element only right behind the tag name, a space or
                    // a quote. In "<a b=c/>" it belongs to the unquoted value, as
                    // ReadAttributeToken reads it too, and the element stays open.
                    if (slash == nameEnd || XmlIsSpace(t[slash - 1]) || t[slash - 1] == L'"' || t[slash - 1] == L'\'')
                        node.nodeFlags |= kXmlNodeEmpty;
                }
                return finish(kXmlElement, p + 1);
            }
            if (ch != L'=')
                continue;
            // After "=": spaces, then one character that is taken as it is ("=" too),
            // or a quoted value skipped whole; a ">" still ends the tag.
            do
                ++p;
            while (p < n && XmlIsSpace(t[p]));
            if (p >= n)
                break;
            const wchar_t quote = t[p];
            if (quote == L'>') {
                // One step back, so that the loop's increment lands on the ">" again and the tag
                // ends there.
                --p;
            } else if (quote == L'"' || quote == L'\'') {
                // Stops on the closing quote. Without one p reaches n, and the tag counts as
                // unterminated.
                for (++p; p < n && t[p] != quote; ++p) {
                }
            }
        }
        return unterminated(L"start_tag");
    }

    if (first == L'/') {
        // Anything between the name and the ">" is passed over.
        for (p = readName(p + 1); p < n; ++p) {
            if (t[p] == L'>')
                return finish(kXmlEndTag, p + 1);
        }
        return unterminated(L"end_tag");
    }

    if (first == L'?') {
        for (p = readName(p + 1); p < n; ++p) {
            if (t[p] == L'>' && t[p - 1] == L'?' && p - 1 >= start + 2)
                return finish(kXmlProcessingInstruction, p + 1);
        }
        return unterminated(L"processing_instruction");
    }

    if (first != L'!')
        return errorNode(L"first_tag_syntax", p);

    // "<!"
    ++p;
    if (p >= n)
        return unterminated(L"tag");
    // A dash, a bracket or a D behind "<!" chooses the kind of node; another character gives an
    // error node.
    if (t[p] == L'-') {
        ++p;
        if (p >= n)
            return unterminated(L"tag");
        if (t[p] != L'-')
            return errorNode(L"comment_tag_syntax", p);
        for (++p; p < n; ++p) {
            // The closing dashes must lie behind the four opening characters: "<!-->" and "<!--->"
            // go on, and "<!---->" is the shortest comment.
            if (t[p] == L'>' && p - 2 >= start + 4 && t[p - 1] == L'-' && t[p - 2] == L'-')
                return finish(kXmlComment, p + 1);
        }
        return unterminated(L"comment");
    }
    if (t[p] == L'[') {
        ++p;
        if (p >= n)
            return unterminated(L"tag");
        if (t[p] != L'C')
            return errorNode(L"cdata_section_syntax", p);
        for (++p; p < n; ++p) {
            // Any "<" or ">" inside the section is content; only a ">" behind two closing brackets
            // ends it.
            if (t[p] == L'>' && p - 2 >= start + 3 && t[p - 1] == L']' && t[p - 2] == L']')
                return finish(kXmlCdata, p + 1);
        }
        return unterminated(L"cdata_section");
    }
    if (t[p] != L'D')
        return errorNode(L"exclamation_tag_syntax", p);

    // Document type: declarations, comments, instructions and tags inside it end without
    // ending it; it ends at the first ">" outside them.
    for (++p; p < n; ++p) {
        // The inner parts below leave p on their own ">", and the loop steps over it, so one seen
        // here ends the document type.
        if (t[p] == L'>')
            return finish(kXmlDocumentType, p + 1);
        if (t[p] != L'<')
            continue;
        const int32_t inner = p;
        if (p + 1 >= n)
            break;
        if (t[p + 1] == L'!' && p + 2 < n && t[p + 2] == L'-') {
            for (p += 3; p < n; ++p) {
                if (t[p] == L'>' && p - 2 >= inner + 4 && t[p - 1] == L'-' && t[p - 2] == L'-')
                    break;
            }
        } else if (t[p + 1] == L'!' && p + 2 < n && (t[p + 2] == L'E' || t[p + 2] == L'A' || t[p + 2] == L'N')) {
            // A quoted ">" must not end the declaration. In <!DOCTYPE a [<!ENTITY b "1>2">]> the
            // first ">" is passed over, the second ends the declaration and the third the document
            // type.
            wchar_t quote = 0;
            for (p += 3; p < n; ++p) {
                if (quote != 0) {
                    if (t[p] == quote)
                        quote = 0;
                } else if (t[p] == L'"' || t[p] == L'\'') {
                    quote = t[p];
                } else if (t[p] == L'>') {
                    break;
                }
            }
        } else if (t[p + 1] == L'?') {
            for (p += 2; p < n; ++p) {
                if (t[p] == L'>' && t[p - 1] == L'?' && p - 1 >= inner + 2)
                    break;
            }
        } else {
            // Another kind of "<!" is noted at its own offset and then skipped to its ">" like a
            // tag; the scan goes on.
            if (t[p + 1] == L'!' && p + 2 < n)
                AddResult(node.entries, L"doctype_tag_syntax", nullptr, 0, inner);
            for (p += 1; p < n && t[p] != L'>'; ++p) {
            }
        }
        if (p >= n)
            break;
    }
    return unterminated(L"document_type");
}

namespace {

// Reads one attribute-scanner token at p; false at the end of the text.
bool ReadAttributeToken(XmlTokenCursor& c, int32_t& p, bool asValue)
{
    const wchar_t* t = c.text;
    const int32_t n = c.textLength;
    while (p < n && XmlIsSpace(t[p]))
        ++p;
    if (p >= n) {
        c.scanPos = p;
        return false;
    }
    // Only this flag describes a single token. The others, such as ignoring case, must last for
    // the whole scan.
    c.tokenFlags &= ~kXmlTokenQuoted;
    const wchar_t ch = t[p];
    if (ch == L'"' || ch == L'\'') {
        int32_t q = p + 1;
        while (q < n && t[q] != ch)
            ++q;
        // The token is the text between the quotes, so an empty pair gives length 0. An unclosed
        // quote runs to the end of the text.
        c.tokenStart = p + 1;
        c.tokenEnd = q - 1;
        c.tokenFlags |= kXmlTokenQuoted;
        p = q < n ? q + 1 : q;
    } else if (asValue) {
        // The value can be empty: in "<x a=>" it stops at once and leaves the ">" for the next
        // read, which ends the scan.
        int32_t q = p;
        while (q < n && !EndsValueToken(t[q]))
            ++q;
        c.tokenStart = p;
        c.tokenEnd = q - 1;
        p = q;
    } else if (EndsAttributeToken(ch)) {
        // Such a character is a token by itself, which lets ScanAttributes see the "=" and the end
        // of the tag.
        c.tokenStart = p;
        c.tokenEnd = p;
        ++p;
    } else {
        int32_t q = p;
        while (q < n && !EndsAttributeToken(t[q]))
            ++q;
        c.tokenStart = p;
        c.tokenEnd = q - 1;
        p = q;
    }
    c.scanPos = p;
    return true;
}

// One pass over a tag's attributes from c.scanPos. At each attribute name (the cursor on
// its token, p behind it) atName(c, p, spaceStart) decides: true ends the scan there.
template <class AtName>
bool ScanAttributes(XmlTokenCursor& c, AtName atName)
{
    const wchar_t* t = c.text;
    bool valueNext = false;
    bool tagNameSeen = false;
    int32_t p = c.scanPos;
    // A quoted "=" or ">" is content and must not act as punctuation.
    auto tokenIs = [&](wchar_t ch) {
        return !(c.tokenFlags & kXmlTokenQuoted) && c.TokenLength() == 1 && t[c.tokenStart] == ch;
    };
    for (;;) {
        // Taken before the read skips spaces, so it marks where the gap before the token begins.
        const int32_t spaceStart = p;
        if (!ReadAttributeToken(c, p, valueNext))
            return false;
        // This token was read by the rules for values and is stepped over, whatever it holds.
        if (valueNext) {
            valueNext = false;
            continue;
        }
        if (tokenIs(L'=')) {
            valueNext = true;
            continue;
        }
        if (tokenIs(L'>') || tokenIs(L'?') || tokenIs(L'/')) {
            // The cursor goes back onto the closing character instead of staying behind it.
            c.scanPos = c.tokenStart;
            return false;
        }
        // The first token that is not punctuation counts as the tag name, so a scan must not start
        // among the attributes.
        if (!tagNameSeen) {
            tagNameSeen = true;
            continue;
        }
        if (atName(c, p, spaceStart))
            return true;
    }
}

// At an attribute's name token: leaves the cursor on its value, or on the name when it
// has none, with the space before the name recorded.
void TakeAttribute(XmlTokenCursor& c, int32_t p, int32_t spaceStart)
{
    const wchar_t* t = c.text;
    const int32_t n = c.textLength;
    // The token of a quoted name starts behind the quote, but the gap ends in front of it.
    const int32_t nameStart = (c.tokenFlags & kXmlTokenQuoted) ? c.tokenStart - 1 : c.tokenStart;
    c.preSpaceStart = spaceStart;
    c.preSpaceLength = nameStart - spaceStart;
    const XmlTokenCursor atName = c;
    int32_t q = p;
    while (q < n && XmlIsSpace(t[q]))
        ++q;
    // Spaces around the "=" make no difference: "a=1" and "a = 1" both leave the token on 1.
    if (q < n && t[q] == L'=') {
        p = q + 1;
        if (!ReadAttributeToken(c, p, true)) {
            // "=" at the very end: an empty value
            c.tokenStart = n;
            c.tokenEnd = n - 1;
            c.tokenFlags &= ~kXmlTokenQuoted;
        }
        return;
    }
    // No value: the attribute reads as its own name.
    c = atName;
}

} // namespace

// name may go on behind the attribute name: the token id matches "id" and "id=7" but not "idx".
// The length test comes first, so that name[tokenLength] is at most the terminating null.
bool XmlAttributeNameMatches(const wchar_t* text, int32_t tokenStart, int32_t tokenLength, uint32_t tokenFlags,
                             const wchar_t* name, size_t nameLength)
{
    return nameLength >= static_cast<size_t>(tokenLength)
           && XmlNamesEqual(text + tokenStart, name, tokenLength, tokenFlags & kXmlDocIgnoreCase)
           && IsNameContinuation(name[tokenLength]);
}

// Searches by name or, if name is null, by position counted from 0; number has no effect when a
// name is given.
bool XmlDocument::FindAttribute(XmlTokenCursor& c, const wchar_t* name, int32_t number)
{
    const size_t nameLength = name != nullptr ? std::wcslen(name) : 0;
    int32_t counted = 0;
    return ScanAttributes(c, [&](XmlTokenCursor& at, int32_t p, int32_t spaceStart) {
        const bool match = name != nullptr ? XmlAttributeNameMatches(at.text, at.tokenStart, at.TokenLength(),
                                                                     at.tokenFlags, name, nameLength)
                                           : counted++ == number;
        if (match)
            TakeAttribute(at, p, spaceStart);
        return match;
    });
}

void XmlDocument::ListAttributes(XmlTokenCursor& c, std::vector<XmlAttributeEntry>& entries)
{
    entries.clear();
    ScanAttributes(c, [&](XmlTokenCursor& at, int32_t p, int32_t spaceStart) {
        XmlAttributeEntry entry;
        entry.nameStart = at.tokenStart;
        entry.nameLength = at.TokenLength();
        entry.nameFlags = at.tokenFlags;
        // TakeAttribute moves a copy. The scan's own cursor stays on the name and then passes the
        // "=" and the value itself.
        entry.found = at;
        TakeAttribute(entry.found, p, spaceStart);
        entries.push_back(entry);
        return false;
    });
}

// A delimiter is a token of its own, and other characters run up to the next delimiter or space:
// "item=3" gives item, = and 3. At the end of the text it returns false and leaves the old token
// in place.
bool XmlDocument::NextName(XmlTokenCursor& c)
{
    const wchar_t* t = c.text;
    const int32_t n = c.textLength;
    int32_t p = c.scanPos;
    while (p < n && XmlIsSpace(t[p]))
        ++p;
    if (p >= n) {
        c.scanPos = p;
        return false;
    }
    int32_t q = p + 1;
    if (!IsNameDelimiter(t[p])) {
        while (q < n && !IsNameDelimiter(t[q]))
            ++q;
    }
    c.tokenStart = p;
    c.tokenEnd = q - 1;
    c.scanPos = q;
    return true;
}

// The whole name must match, unlike in XmlAttributeNameMatches. Lengths are compared first, since
// XmlNamesEqual does not look for the end of either string. A null name matches nothing, not even
// an empty token.
bool XmlDocument::TokenEquals(const XmlTokenCursor& c, const wchar_t* name)
{
    if (name == nullptr)
        return false;
    const int32_t length = c.TokenLength();
    if (length < 0 || std::wcslen(name) != static_cast<size_t>(length))
        return false;
    return XmlNamesEqual(c.text + c.tokenStart, name, length, c.tokenFlags & kXmlDocIgnoreCase);
}

} // namespace Kvapi
