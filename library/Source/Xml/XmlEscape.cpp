/*
 * Turns document text into its escaped form and back. Escaping goes through the text once,
 * rewriting the characters that XML reserves, leaving quotes alone outside attribute values and,
 * on request, letting existing references through. Unescaping collects what stands between an
 * ampersand and a semicolon, parses it as a number or looks it up in a hashed name table, and
 * accepts the result only if it is a Unicode character. CDATA sections and the markup of single
 * nodes are built from plain values too. No state is kept between calls.
 */
#include "Xml/XmlCharRefs.h"
#include "Xml/XmlDocument.h"

namespace Kvapi {

namespace {

bool IsAsciiLetter(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

bool IsDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

wchar_t FoldAscii(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
}

// Length of a well-formed reference starting at the "&" at i, 0 when there is none.
size_t ReferenceLength(const wchar_t* text, size_t size, size_t i)
{
    // Judges the shape only, not whether the name is known. For "&lt;" at i = 0 the result is 4,
    // counting both the ampersand and the semicolon; a digit right after the ampersand gives 0.
    size_t p = i + 1;
    if (p >= size)
        return 0;
    const wchar_t first = text[p];
    if (!(IsAsciiLetter(first) || first == L'#' || first == L'_' || first == L':' || first >= 128))
        return 0;
    for (++p; p < size; ++p) {
        const wchar_t c = text[p];
        if (c == L';')
            return p - i + 1;
        if (!(IsAsciiLetter(c) || IsDigit(c) || c == L'-' || c == L'.' || c == L'_' || c == L':' || c >= 128))
            return 0;
    }
    return 0;
}

bool IsUnicodeScalar(int64_t c)
{
    // Zero is refused, so the 0 that ParseNumber and XmlLookupCharRef return for a failure never
    // passes as a character. Surrogates are refused as well.
    return c > 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

// Digits of a numeric reference as far as they go; a value beyond Unicode gives 0.
int64_t ParseNumber(const wchar_t* digits, int32_t count, int base)
{
    // Hex digits must arrive folded to lower case, since an upper-case one ends the loop. "41" in
    // base 16 goes from 4 to 4 * 16 + 1 = 65.
    int64_t value = 0;
    for (int32_t i = 0; i < count; ++i) {
        const wchar_t c = digits[i];
        int digit;
        if (IsDigit(c))
            digit = c - L'0';
        else if (base == 16 && c >= L'a' && c <= L'f')
            digit = c - L'a' + 10;
        else
            break;
        value = value * base + digit;
        // Tested after each digit, so a long run of digits cannot overflow the value.
        if (value > 0x10FFFF)
            return 0;
    }
    return value;
}

} // namespace

int32_t XmlLookupCharRef(const wchar_t* name, int32_t length)
{
    // The hash adds up folded characters, so spellings that differ only in case share a bucket and
    // both passes below can search the same one. The table has to be laid out by this same sum.
    uint32_t sum = 0;
    for (int32_t i = 0; i < length; ++i)
        sum += static_cast<uint32_t>(FoldAscii(name[i]));
    const int bucket = static_cast<int>(sum % kXmlCharRefBuckets);
    const XmlCharRef* begin = kXmlCharRefs + kXmlCharRefBucketStart[bucket];
    // The start of the next bucket is the end of this one; equal starts mean an empty bucket.
    const XmlCharRef* end = kXmlCharRefs + kXmlCharRefBucketStart[bucket + 1];
    auto equal = [&](const wchar_t* entry, bool fold) {
        int32_t i = 0;
        for (; i < length && entry[i] != 0; ++i) {
            if (fold ? FoldAscii(entry[i]) != FoldAscii(name[i]) : entry[i] != name[i])
                return false;
        }
        // Both strings must end together, or a mere prefix would count as a match.
        return i == length && entry[i] == 0;
    };
    // The exact spelling is tried first so that entries differing only in case keep their own code
    // points.
    for (const XmlCharRef* e = begin; e != end; ++e) {
        if (equal(e->name, false))
            return e->codePoint;
    }
    for (const XmlCharRef* e = begin; e != end; ++e) {
        if (equal(e->name, true))
            return e->codePoint;
    }
    return 0;
}

std::wstring XmlDocument::EscapeText(const std::wstring& text, int options)
{
    std::wstring out;
    AppendEscapedText(out, text.data(), text.size(), options);
    return out;
}

void XmlDocument::AppendEscapedText(std::wstring& out, const wchar_t* text, size_t size, int options)
{
    const bool attribute = options & kXmlAttributeValue;
    const bool keepReferences = options & kXmlKeepReferences;
    size_t plain = 0;  // characters before the first one to escape
    while (plain < size && text[plain] != L'<' && text[plain] != L'>' && text[plain] != L'&' && text[plain] != L'\''
           && text[plain] != L'"')
        ++plain;
    // An estimate, not a limit: 100 characters with something to escape reserve 100 + 10 + 7 = 117
    // beyond what out already holds.
    out.reserve(out.size() + (plain == size ? size : size + size / 10 + 7));
    out.append(text, plain);
    for (size_t i = plain; i < size; ++i) {
        const wchar_t c = text[i];
        switch (c) {
        case L'<':
            out += L"&lt;";
            break;
        case L'>':
            out += L"&gt;";
            break;
        case L'&':
            if (keepReferences) {
                if (const size_t length = ReferenceLength(text, size, i); length != 0) {
                    out.append(text + i, length);
                    // The loop's own increment takes the last step, past the semicolon.
                    i += length - 1;
                    break;
                }
            }
            out += L"&amp;";
            break;
        case L'\'':
            out += attribute ? L"&apos;" : L"'";
            break;
        case L'"':
            out += attribute ? L"&quot;" : L"\"";
            break;
        default:
            out += c;
            break;
        }
    }
}

std::wstring XmlDocument::UnescapeText(const wchar_t* text, int32_t length)
{
    std::wstring out;
    out.reserve(static_cast<size_t>(length > 0 ? length : 0));
    for (int32_t i = 0; i < length; ++i) {
        const wchar_t c = text[i];
        if (c != L'&') {
            out += c;
            continue;
        }
        wchar_t name[9];
        wchar_t folded[9];
        int32_t count = 0;
        int32_t j = i + 1;
        bool terminated = false;
        for (; j < length; ++j) {
            const wchar_t ch = text[j];
            if (ch == L';') {
                terminated = true;
                break;
            }
            // The semicolon is tested first, so a name of nine characters still ends properly,
            // while a tenth stops the scan before the arrays are overrun.
            if (ch >= 128 || count == 9)
                break;
            name[count] = ch;
            folded[count] = FoldAscii(ch);
            ++count;
        }
        int64_t codePoint = 0;
        if (terminated) {
            if (count >= 2 && folded[0] == L'#' && folded[1] == L'x')
                codePoint = ParseNumber(folded + 2, count - 2, 16);
            else if (count >= 1 && folded[0] == L'#')
                codePoint = ParseNumber(folded + 1, count - 1, 10);
            else
                codePoint = XmlLookupCharRef(name, count);
        }
        // Only a reference to a Unicode character is decoded; anything else stays as written.
        if (!IsUnicodeScalar(codePoint)) {
            // Since i has not moved, the characters after the ampersand are copied by the
            // following rounds.
            out += L'&';
            continue;
        }
        out += static_cast<wchar_t>(codePoint);
        // Decoded text is not scanned again: "&#38;lt;" becomes "&lt;" and stays that way.
        i = j;
    }
    return out;
}

std::wstring XmlDocument::EncodeCdata(const std::wstring& text)
{
    std::wstring out = L"<![CDATA[";
    size_t from = 0;
    for (size_t at; (at = text.find(L"]]>", from)) != std::wstring::npos; from = at + 3) {
        out.append(text, from, at - from);
        // Splits the terminator over two sections: the first ends with the two brackets as
        // content, the next begins with the angle bracket.
        out += L"]]]]><![CDATA[>";
    }
    out.append(text, from, std::wstring::npos);
    out += L"]]>";
    return out;
}

bool XmlDocument::NodeText(int32_t nodeType, const std::wstring& value, std::wstring& out)
{
    switch (nodeType) {
    case kXmlElement:
        out = L"<" + value + L"/>";
        return true;
    case kXmlText:
    case kXmlWhitespace:
        out = EscapeText(value);
        return true;
    case kXmlCdata:
        // One section cannot hold its own terminator. Unlike EncodeCdata this does not split, and
        // out stays untouched.
        if (value.find(L"]]>") != std::wstring::npos)
            return false;
        out = L"<![CDATA[" + value + L"]]>";
        return true;
    case kXmlProcessingInstruction:
        out = L"<?" + value + L"?>";
        return true;
    case kXmlComment:
        out = L"<!--" + value + L"-->";
        return true;
    case kXmlDocumentType:
        out = value;
        return true;
    case kXmlLoneEndTag:
        out = L"</" + value + L">";
        return true;
    default:
        return false;
    }
}

} // namespace Kvapi
