/*
 * Converts document text between the in-memory wide form and other encodings, and finds the
 * encoding that a name or a document's own markup declares. XmlTextConverter::Convert chooses by
 * code page: UTF-8 and UTF-16 go through the built-in codecs, other names through iconv. Codecs
 * and SystemConvert share a two-pass scheme, in which a call with a null target only counts and a
 * second call writes into a buffer of the counted size. Input that has no valid or representable
 * character is replaced by "?" and added to a lost count instead of stopping the conversion.
 */
#include "Xml/XmlEncoding.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Xml/XmlDocument.h"

namespace Kvapi {

namespace {

// Surrogate values are excluded because they have meaning only as halves of a UTF-16 pair; the
// encoders replace them and the UTF-8 decoder rejects them.
bool IsScalar(uint32_t c)
{
    return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

// Callers advance their index whether or not the unit is stored, so a codec returns the full
// length needed even when target is null or too short.
template <class Unit>
void Put(Unit* target, int32_t capacity, int32_t at, Unit value)
{
    if (target != nullptr && at < capacity)
        target[at] = value;
}

// Eight units that are all ASCII, read as one word: most of a markup file.
constexpr int32_t kAsciiRun = 8;

// Tests the top bits of eight bytes at once. The mask is the same for each byte, so byte order
// does not matter. The caller must make sure that eight bytes are readable.
bool AsciiRun(const uint8_t* p)
{
    uint64_t word;
    // Copying instead of casting the pointer lets p have any alignment.
    std::memcpy(&word, p, sizeof word);
    return (word & 0x8080808080808080ull) == 0;
}

bool AsciiRun(const wchar_t* p)
{
    // A bit above the low seven in one of the characters survives the OR and lifts the result to
    // 0x80 or more.
    uint32_t bits = 0;
    for (int32_t k = 0; k < kAsciiRun; ++k)
        bits |= static_cast<uint32_t>(p[k]);
    return bits < 0x80;
}

// Whether a whole run fits at out: counting needs no room, writing needs all of it.
bool RunFits(const void* target, int32_t capacity, int32_t out)
{
    return target == nullptr || out <= capacity - kAsciiRun;
}

// iconv takes a narrow name. Folding by hand touches only ASCII letters and does not depend on the
// locale.
std::string UpperNarrow(const std::wstring& name)
{
    std::string out;
    for (wchar_t c : name) {
        if (c >= L'a' && c <= L'z')
            out += static_cast<char>(c - 32);
        else if (c > 0 && c < 128)
            out += static_cast<char>(c);
        else
            out += '?';  // no converter has such a name
    }
    return out;
}

// The in-memory wide form, as the system converter names it on this machine.
const char* WideName()
{
    // The first byte of the 16-bit unit 0x0001 is 1 on a little-endian machine and 0 on a
    // big-endian one. Naming the byte order keeps the converter from adding a byte order mark,
    // which it may do for a plain UTF-32.
    return reinterpret_cast<const unsigned char*>(u"\x0001")[0] == 1 ? "UTF-32LE" : "UTF-32BE";
}

const char* Utf16Name()
{
    return reinterpret_cast<const unsigned char*>(u"\x0001")[0] == 1 ? "UTF-16LE" : "UTF-16BE";
}

// One pass of the system converter. Counts (null target) through a refilled scratch
// buffer or writes into target; returns the bytes made.
size_t SystemConvert(const char* to, const char* from, const char* source, size_t sourceBytes, size_t sourceUnit,
                     char* target, size_t capacity, size_t targetUnit, int32_t& lost, int& openError)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // Convert takes a zero openError as success, so an unset errno is replaced by EINVAL.
        openError = errno != 0 ? errno : EINVAL;
        return 0;
    }
    char scratch[2048];
    char* out = target != nullptr ? target : scratch;
    size_t outLeft = target != nullptr ? capacity : sizeof scratch;
    size_t counted = 0;
    // While counting, the output is thrown away: its size goes into counted and scratch starts
    // over once fewer than 16 bytes are left. That keeps room for the next character, a "?" or a
    // shift sequence. With a real target this does nothing.
    auto refill = [&]() {
        if (target == nullptr && outLeft < 16) {
            counted += static_cast<size_t>(out - scratch);
            out = scratch;
            outLeft = sizeof scratch;
        }
    };
    const bool wideSource = std::strcmp(from, WideName()) == 0;
    char* in = const_cast<char*>(source);
    size_t inLeft = sourceBytes;
    // iconv moves in and out and lowers both remaining counts itself, so the next turn resumes
    // where the last one stopped.
    while (inLeft > 0) {
        refill();
        if (iconv(cd, &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1))
            break;
        // A full target ends the pass with what fitted. A full scratch buffer only needs emptying,
        // which the refill of the next turn does.
        if (errno == E2BIG) {
            if (target != nullptr)
                break;
            continue;
        }
        if (errno != EILSEQ)
            break;  // EINVAL: an incomplete character ends the source
        // No representation: skip one source unit and write "?" as one target unit.
        refill();
        // The descriptor reads wide characters here, so the "?" can go through it and comes out in
        // the target encoding and current shift state. A descriptor for another source encoding
        // could not read it, hence the direct write.
        if (wideSource) {
            const char32_t question = U'?';
            char* q = const_cast<char*>(reinterpret_cast<const char*>(&question));
            size_t qLeft = sizeof question;
            iconv(cd, &q, &qLeft, &out, &outLeft);
        } else if (outLeft >= targetUnit) {
            std::memset(out, 0, targetUnit);
            out[0] = '?';
            out += targetUnit;
            outLeft -= targetUnit;
        }
        in += std::min(sourceUnit, inLeft);
        // The pointer has to move before this line, since both steps are computed from the old
        // inLeft.
        inLeft -= std::min(sourceUnit, inLeft);
        ++lost;
    }
    refill();
    // A stateful encoding such as ISO-2022-JP may need a closing escape sequence, whose bytes
    // belong to the length.
    iconv(cd, nullptr, nullptr, &out, &outLeft);  // back to the initial shift state
    iconv_close(cd);
    return target != nullptr ? static_cast<size_t>(out - target) : counted + static_cast<size_t>(out - scratch);
}

} // namespace

// Returns the number of characters the source needs, which can exceed capacity. A malformed
// sequence gives one "?" and one lost count, and decoding resumes at the first byte that was not
// part of it.
int32_t XmlUtf8Decode(const uint8_t* source, int32_t length, wchar_t* target, int32_t capacity, int32_t& lost)
{
    int32_t out = 0;
    int32_t i = 0;
    while (i < length) {
#if defined(__SSE2__)
        // The stores below write 32-bit lanes, which match target only where wchar_t has four
        // bytes.
        if constexpr (sizeof(wchar_t) == 4) {
            // 16 ASCII bytes widened at once
            if (target != nullptr && i <= length - 16 && out <= capacity - 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
                // The mask collects the top bit of each byte, so zero means that all 16 are ASCII.
                if (_mm_movemask_epi8(v) == 0) {
                    const __m128i zero = _mm_setzero_si128();
                    // Interleaving with zero widens bytes to 16-bit units, and the second
                    // interleaving widens those to 32 bits. Storing low halves before high halves
                    // keeps the text order.
                    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
                    auto* to = reinterpret_cast<__m128i*>(target + out);
                    _mm_storeu_si128(to, _mm_unpacklo_epi16(lo, zero));
                    _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(lo, zero));
                    _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(hi, zero));
                    _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(hi, zero));
                    i += 16;
                    out += 16;
                    continue;
                }
            }
        }
#endif
        // Serves the counting pass too, which the 16-byte block leaves out. A run with a non-ASCII
        // byte falls through to the single-character code. For a length below 8 the limit is
        // negative and the test fails.
        if (i <= length - kAsciiRun && RunFits(target, capacity, out) && AsciiRun(source + i)) {
            if (target != nullptr) {
                uint8_t run[kAsciiRun];
                std::memcpy(run, source + i, sizeof run);
                for (int32_t k = 0; k < kAsciiRun; ++k)
                    target[out + k] = static_cast<wchar_t>(run[k]);
            }
            out += kAsciiRun;
            i += kAsciiRun;
            continue;
        }
        const uint8_t lead = source[i];
        if (lead < 0x80) {
            Put<wchar_t>(target, capacity, out++, lead);
            ++i;
            continue;
        }
        int32_t size;
        uint32_t c;
        // The smallest value that needs this many bytes; a lower result is an overlong form. C0 80
        // decodes to 0, which is below 0x80, and is rejected.
        uint32_t least;
        if ((lead & 0xE0) == 0xC0)
            size = 2, c = lead & 0x1F, least = 0x80;
        else if ((lead & 0xF0) == 0xE0)
            size = 3, c = lead & 0x0F, least = 0x800;
        else if ((lead & 0xF8) == 0xF0)
            size = 4, c = lead & 0x07, least = 0x10000;
        else
            size = 0, c = 0, least = 0;  // a continuation byte or 0xF8..0xFF cannot lead
        // E2 82 AC takes c from 2 to 0x82 and then to 0x20AC. The loop stops at the first byte
        // that is no continuation or at the end of the source, so k counts the bytes that belong
        // together.
        int32_t k = 1;
        for (; k < size && i + k < length && (source[i + k] & 0xC0) == 0x80; ++k)
            c = (c << 6) | (source[i + k] & 0x3F);
        if (size == 0 || k < size || c < least || !IsScalar(c)) {
            // overlong forms, surrogates and values beyond Unicode are malformed too
            Put<wchar_t>(target, capacity, out++, L'?');
            ++lost;
            // E2 82 41 stops with k = 2, so one "?" stands for two bytes and 41 is read next as
            // "A". A byte that cannot lead has k = 1, so the scan still moves on.
            i += k;
            continue;
        }
        Put<wchar_t>(target, capacity, out++, static_cast<wchar_t>(c));
        i += size;
    }
    return out;
}

// Runs the decoder in counting mode and accepts the text if nothing was lost. Only the bytes
// before the first zero byte are judged, and empty text passes.
bool XmlIsUtf8(const uint8_t* source, int32_t length)
{
    int32_t end = 0;
    while (end < length && source[end] != 0)
        ++end;
    int32_t lost = 0;
    XmlUtf8Decode(source, end, nullptr, 0, lost);
    return lost == 0;
}

int32_t XmlUtf8Encode(const wchar_t* source, int32_t length, uint8_t* target, int32_t capacity, int32_t& lost)
{
    int32_t out = 0;
    for (int32_t i = 0; i < length; ++i) {
#if defined(__SSE2__)
        if constexpr (sizeof(wchar_t) == 4) {
            // 16 ASCII characters narrowed at once
            if (i <= length - 16 && (target == nullptr || out <= capacity - 16)) {
                const auto* from = reinterpret_cast<const __m128i*>(source + i);
                const __m128i a = _mm_loadu_si128(from), b = _mm_loadu_si128(from + 1);
                const __m128i c = _mm_loadu_si128(from + 2), d = _mm_loadu_si128(from + 3);
                // One OR of all 16 characters shows whether one of them has a bit above the low
                // seven.
                const __m128i high = _mm_and_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)),
                                                   _mm_set1_epi32(~0x7F));
                // The mask is 0xFFFF only if all four lanes are zero. The saturating packs then
                // leave the values unchanged, since each is below 0x80.
                if (_mm_movemask_epi8(_mm_cmpeq_epi32(high, _mm_setzero_si128())) == 0xFFFF) {
                    if (target != nullptr)
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + out),
                                         _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
                    out += 16;
                    // The loop header adds the sixteenth step; the eight-character run below
                    // leaves out one step for the same reason.
                    i += 15;
                    continue;
                }
            }
        }
#endif
        if (i <= length - kAsciiRun && RunFits(target, capacity, out) && AsciiRun(source + i)) {
            if (target != nullptr) {
                uint8_t run[kAsciiRun];
                for (int32_t k = 0; k < kAsciiRun; ++k)
                    run[k] = static_cast<uint8_t>(source[i + k]);
                std::memcpy(target + out, run, sizeof run);
            }
            out += kAsciiRun;
            i += kAsciiRun - 1;
            continue;
        }
        // A negative wchar_t turns into a huge unsigned value here, which IsScalar refuses like a
        // surrogate.
        uint32_t c = static_cast<uint32_t>(source[i]);
        if (!IsScalar(c)) {
            c = '?';
            ++lost;
        }
        // The number of bytes follows from the value. U+20AC takes the three-byte branch: 0xE0 |
        // 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
        if (c < 0x80) {
            Put<uint8_t>(target, capacity, out++, static_cast<uint8_t>(c));
        } else if (c < 0x800) {
            Put<uint8_t>(target, capacity, out++, static_cast<uint8_t>(0xC0 | (c >> 6)));
            Put<uint8_t>(target, capacity, out++, static_cast<uint8_t>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            Put<uint8_t>(target, capacity, out++, static_cast<uint8_t>(0xE0 | (c >> 12)));
            Put<uint8_t>(target, capacity, out++, static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
            Put<uint8_t>(target, capacity, out++, static_cast<uint8_t>(0x80 | (c & 0x3F)));
        } else {
            Put<uint8_t>(target, capacity, out++, static_cast<uint8_t>(0xF0 | (c >> 18)));
            Put<uint8_t>(target, capacity, out++, static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)));
            Put<uint8_t>(target, capacity, out++, static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
            Put<uint8_t>(target, capacity, out++, static_cast<uint8_t>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// An unpaired surrogate becomes "?" and uses up one unit only, so an ordinary unit after it is
// still decoded by itself.
int32_t XmlUtf16Decode(const uint16_t* source, int32_t length, wchar_t* target, int32_t capacity, int32_t& lost)
{
    int32_t out = 0;
    for (int32_t i = 0; i < length; ++i) {
        const uint32_t unit = source[i];
        if (unit < 0xD800 || unit > 0xDFFF) {
            Put<wchar_t>(target, capacity, out++, static_cast<wchar_t>(unit));
            continue;
        }
        // Only a high surrogate followed by a low one makes a character.
        if (unit <= 0xDBFF && i + 1 < length && source[i + 1] >= 0xDC00 && source[i + 1] <= 0xDFFF) {
            // For D83D DE00 the shift and mask leave 0xF400, the low unit adds 0x200, and 0xF600 +
            // 0x10000 is U+1F600. The mask removes the surrogate marker bits.
            const uint32_t c = (((unit << 10) & 0xFFFFF) | (source[i + 1] & 0x3FFu)) + 0x10000;
            Put<wchar_t>(target, capacity, out++, static_cast<wchar_t>(c));
            ++i;
            continue;
        }
        Put<wchar_t>(target, capacity, out++, L'?');
        ++lost;
    }
    return out;
}

// The result counts 16-bit units, so a character above 0xFFFF adds two.
int32_t XmlUtf16Encode(const wchar_t* source, int32_t length, uint16_t* target, int32_t capacity, int32_t& lost)
{
    int32_t out = 0;
    for (int32_t i = 0; i < length; ++i) {
        uint32_t c = static_cast<uint32_t>(source[i]);
        if (!IsScalar(c)) {
            c = '?';
            ++lost;
        }
        if (c < 0x10000) {
            Put<uint16_t>(target, capacity, out++, static_cast<uint16_t>(c));
        } else {
            // U+1F600 less 0x10000 is 0xF600, whose upper ten bits, 0x3D, give D83D. The
            // subtraction does not touch the low ten bits, so the next line takes them straight
            // from c: 0x200 gives DE00.
            Put<uint16_t>(target, capacity, out++, static_cast<uint16_t>(0xD800 | (((c - 0x10000) >> 10) & 0x3FF)));
            Put<uint16_t>(target, capacity, out++, static_cast<uint16_t>(0xDC00 | (c & 0x3FF)));
        }
    }
    return out;
}

int32_t XmlTextConverter::UnitSize(const std::wstring& encoding)
{
    // Convert uses the size to turn unit counts into bytes for iconv. An unknown name (-1) and an
    // empty one (0) fall to the default of one byte.
    switch (XmlDocument::EncodingCodePage(encoding)) {
    case kXmlCodePageUtf16:
    case 1201:
        return 2;
    case kXmlCodePageUtf32:
    case 12000:
    case 12001:
        return 4;
    default:
        return 1;
    }
}

// Returns 0 if the encoding can be written, otherwise the error number of the failed iconv_open.
int XmlTextConverter::CanEncode(const std::wstring& encoding)
{
    const int32_t codePage = XmlDocument::EncodingCodePage(encoding);
    // The built-in code writes these three, so iconv is not asked about them.
    if (codePage == kXmlCodePageUtf8 || codePage == kXmlCodePageUtf16 || codePage == kXmlCodePageUtf32)
        return 0;
    iconv_t cd = iconv_open(UpperNarrow(encoding).c_str(), WideName());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return errno != 0 ? errno : EINVAL;
    iconv_close(cd);
    return 0;
}

// One side must be UTF-32, the in-memory form; for another pair nothing is converted and the
// result is 0. A call with a null destination leaves the needed number of units in
// m_targetCapacity, which the writing call then takes as its limit. A null toEncoding keeps the
// target encoding set earlier.
int32_t XmlTextConverter::Convert(void* destination, const wchar_t* toEncoding)
{
    if (toEncoding != nullptr)
        m_toEncoding = toEncoding;
    m_lostCount = 0;
    m_openError = 0;
    const int32_t from = XmlDocument::EncodingCodePage(m_fromEncoding);
    const int32_t to = XmlDocument::EncodingCodePage(m_toEncoding);
    const int32_t capacity = destination != nullptr ? m_targetCapacity : 0;
    // The length counts units of the source encoding, not bytes. A null source or a length that is
    // not positive is converted as empty text.
    const int32_t length = m_source != nullptr && m_sourceLength > 0 ? m_sourceLength : 0;
    int32_t made = 0;

    if (from == kXmlCodePageUtf32) {
        const auto* wide = static_cast<const wchar_t*>(m_source);
        if (to == kXmlCodePageUtf8) {
            made = XmlUtf8Encode(wide, length, static_cast<uint8_t*>(destination), capacity, m_lostCount);
        } else if (to == kXmlCodePageUtf16) {
            made = XmlUtf16Encode(wide, length, static_cast<uint16_t*>(destination), capacity, m_lostCount);
        } else if (to == kXmlCodePageUtf32) {
            // The full length is reported even if the copy below is cut to capacity.
            made = length;
            if (destination != nullptr)
                std::memcpy(destination, wide, sizeof(wchar_t) * static_cast<size_t>(std::min(length, capacity)));
        } else {
            // SystemConvert works in bytes, so the capacity is multiplied by the unit size and the
            // result divided by it.
            const size_t unit = static_cast<size_t>(UnitSize(m_toEncoding));
            const size_t bytes = SystemConvert(UpperNarrow(m_toEncoding).c_str(), WideName(),
                                               reinterpret_cast<const char*>(wide), sizeof(wchar_t) * length,
                                               sizeof(wchar_t), static_cast<char*>(destination), capacity * unit, unit,
                                               m_lostCount, m_openError);
            made = static_cast<int32_t>(bytes / unit);
        }
    } else if (to == kXmlCodePageUtf32) {
        auto* wide = static_cast<wchar_t*>(destination);
        if (from == kXmlCodePageUtf8) {
            made = XmlUtf8Decode(static_cast<const uint8_t*>(m_source), length, wide, capacity, m_lostCount);
        } else if (from == kXmlCodePageUtf16) {
            made = XmlUtf16Decode(static_cast<const uint16_t*>(m_source), length, wide, capacity, m_lostCount);
        } else {
            // Through the system converter into 16-bit units, then the built-in decoder.
            const size_t unit = static_cast<size_t>(UnitSize(m_fromEncoding));
            const char* bytes = static_cast<const char*>(m_source);
            const std::string name = UpperNarrow(m_fromEncoding);
            // This pass only counts, to size the 16-bit buffer. Its losses go into m_lostCount.
            const size_t units = SystemConvert(Utf16Name(), name.c_str(), bytes, unit * length, unit, nullptr, 0, 2,
                                               m_lostCount, m_openError)
                                 / 2;
            if (m_openError == 0) {
                std::vector<uint16_t> utf16(units);
                // The writing pass meets the same losses again; they go into a separate counter so
                // that they are not added twice.
                int32_t ignored = 0;
                const size_t produced =
                    SystemConvert(Utf16Name(), name.c_str(), bytes, unit * length, unit,
                                  reinterpret_cast<char*>(utf16.data()), units * 2, 2, ignored, m_openError)
                    / 2;
                made = XmlUtf16Decode(utf16.data(), static_cast<int32_t>(produced), wide, capacity, m_lostCount);
            }
        }
    }
    // Replaces the capacity the caller set, so it must be set anew before a later conversion
    // writes into a buffer of another size.
    m_targetCapacity = made;
    return made;
}

// Returns 0 for an empty name and -1 for one that is too long or not in the table.
int32_t XmlDocument::EncodingCodePage(const std::wstring& name)
{
    // Only the first six characters are compared, so UTF-32LE and UTF-32BE end here as well. The
    // test is case-sensitive; a lower-case spelling goes on to the table.
    if (name.compare(0, 6, L"UTF-32") == 0)
        return kXmlCodePageUtf32;
    if (name.empty())
        return 0;
    if (name.size() > 99)
        return -1;
    std::wstring folded(name);
    uint32_t sum = 0;
    for (wchar_t& c : folded) {
        // Folding comes before summing so that UTF-8 and utf-8 reach the same bucket. The table
        // must hold its names in lower case and be sorted into buckets by this same sum.
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c + 32);
        sum += static_cast<uint32_t>(c);
    }
    const int bucket = static_cast<int>(sum % kXmlEncodingBuckets);
    // A bucket ends where the next one starts, so the start table needs one entry beyond the last
    // bucket.
    for (int i = kXmlEncodingBucketStart[bucket]; i < kXmlEncodingBucketStart[bucket + 1]; ++i) {
        if (folded == kXmlEncodingNames[i].name)
            return kXmlEncodingNames[i].codePage;
    }
    return -1;
}

// Looks in two places: an xml declaration at the very start, and a Content-Type meta tag in the
// head of an HTML document. The result is empty if neither names an encoding.
std::wstring XmlDocument::GetDeclaredEncoding(const std::wstring& text)
{
    const int32_t length = static_cast<int32_t>(text.size());
    XmlTokenCursor cursor(text.data(), length, kXmlDocIgnoreCase, 0);
    XmlNodeInfo node;
    bool elementSeen = false;
    // Reads an attribute through a cursor of its own, so the main cursor keeps its place for
    // NextNode. The scan is limited to the end of the tag, and skip passes over "<" or "<?". If
    // the attribute is not found, value stays as it was.
    auto attribute = [&](const XmlNodeInfo& tag, int32_t skip, const wchar_t* name, std::wstring& value) {
        XmlTokenCursor scan(text.data(), tag.start + tag.length, kXmlDocIgnoreCase, tag.start + skip);
        if (!FindAttribute(scan, name, 0))
            return false;
        value = UnescapeText(text.data() + scan.tokenStart, std::max(scan.TokenLength(), 0));
        return true;
    };
    for (;;) {
        const int32_t type = NextNode(cursor, node);
        if (type == kXmlEndOfText || type == kXmlSyntaxError)
            return std::wstring();
        if (type == kXmlProcessingInstruction) {
            // An xml instruction counts only at offset 0; other instructions are passed over.
            if (node.start != 0 || !TokenEquals(cursor, L"xml"))
                continue;
            std::wstring encoding;
            attribute(node, 2, L"encoding", encoding);
            // The declaration settles the search, even if it has no encoding attribute and the
            // string is still empty.
            return encoding;
        }
        if (type == kXmlEndTag) {
            // The end of the head ends the search, so the body is not scanned for meta tags.
            if (TokenEquals(cursor, L"head"))
                return std::wstring();
            continue;
        }
        if (type != kXmlElement)
            continue;
        // Only a document whose first element is html is searched further; for others the scan
        // stops at that element.
        if (!elementSeen) {
            elementSeen = true;
            if (!TokenEquals(cursor, L"html"))
                return std::wstring();
            continue;
        }
        // The length is tested before the comparison, which reads 12 characters of httpEquiv.
        std::wstring httpEquiv;
        if (!TokenEquals(cursor, L"meta") || !attribute(node, 1, L"http-equiv", httpEquiv)
            || httpEquiv.size() != 12 || !XmlNamesEqual(httpEquiv.data(), L"Content-Type", 12, true))
            continue;
        std::wstring content;
        attribute(node, 1, L"content", content);
        XmlTokenCursor tokens(content.data(), static_cast<int32_t>(content.size()), kXmlDocIgnoreCase, 0);
        // In "text/html; charset=utf-8" the tokens before charset are skipped, "=" must come next,
        // and the token after it is the result.
        while (NextName(tokens)) {
            if (!TokenEquals(tokens, L"charset"))
                continue;
            if (NextName(tokens) && TokenEquals(tokens, L"=") && NextName(tokens))
                return tokens.Token();
            break;
        }
        // The first Content-Type tag decides: without a usable charset the result is empty and
        // later tags are not tried.
        return std::wstring();
    }
}

} // namespace Kvapi
