// Scanning state and node kinds of the XmlDocument tokenizer and attribute scanner.
#pragma once

#include <cstdint>
#include <string>

namespace Kvapi {

/// Node type codes; the tokenizer also returns kXmlSyntaxError and kXmlEndOfText.
constexpr int32_t kXmlEndTag = 0;
constexpr int32_t kXmlElement = 1;
constexpr int32_t kXmlText = 2;
constexpr int32_t kXmlWhitespace = 4;
constexpr int32_t kXmlCdata = 8;
constexpr int32_t kXmlProcessingInstruction = 16;
constexpr int32_t kXmlComment = 32;
constexpr int32_t kXmlDocumentType = 64;
constexpr int32_t kXmlLoneEndTag = 128;
constexpr int32_t kXmlNodeError = 0x8000;
constexpr int32_t kXmlSyntaxError = -1;
constexpr int32_t kXmlEndOfText = -2;

/// Node flag of a start tag written as <name/>.
constexpr uint32_t kXmlNodeEmpty = 0x10000;
/// Token flag: the current token was written in quotes.
constexpr uint32_t kXmlTokenQuoted = 0x8000;

struct XmlTokenCursor
{
    int32_t tokenStart = 0;
    int32_t tokenEnd = -1;  ///< last character of the token; tokenStart - 1 when empty
    int32_t scanPos = 0;
    const wchar_t* text = nullptr;  ///< not owned
    int32_t textLength = 0;         ///< scanning never reads at or past this offset
    uint32_t tokenFlags = 0;        ///< document flags, plus kXmlTokenQuoted
    int32_t preSpaceStart = 0;
    int32_t preSpaceLength = 0;

    XmlTokenCursor() = default;
    XmlTokenCursor(const wchar_t* t, int32_t length, uint32_t flags, int32_t pos = 0)
        : scanPos(pos), text(t), textLength(length), tokenFlags(flags)
    {
    }
    int32_t TokenLength() const { return tokenEnd - tokenStart + 1; }
    std::wstring Token() const
    {
        return TokenLength() > 0 ? std::wstring(text + tokenStart, static_cast<size_t>(TokenLength()))
                                 : std::wstring();
    }
};

struct XmlNodeInfo
{
    int32_t type = kXmlEndOfText;
    int32_t start = 0;
    int32_t length = 0;
    uint32_t nodeFlags = 0;
    std::wstring entries;  ///< syntax-error entries not yet taken over by the parse
};

/// Whitespace of XML text: " \t\n\r".
inline bool XmlIsSpace(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r';
}

/// Name comparison over length characters; with ignoreCase ASCII letters match in
/// either case until a character of 128 or more has matched.
bool XmlNamesEqual(const wchar_t* a, const wchar_t* b, int32_t length, bool ignoreCase);

/// Whether the attribute-name token at tokenStart is the name asked for (of nameLength).
bool XmlAttributeNameMatches(const wchar_t* text, int32_t tokenStart, int32_t tokenLength, uint32_t tokenFlags,
                             const wchar_t* name, size_t nameLength);

/// One attribute of a scanned tag: its name token and the cursor a search for it leaves.
struct XmlAttributeEntry
{
    int32_t nameStart = 0;
    int32_t nameLength = 0;
    uint32_t nameFlags = 0;
    XmlTokenCursor found;
};

} // namespace Kvapi
