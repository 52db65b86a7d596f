// Character encodings of XML files: the encoding-name table, the built-in UTF-8, UTF-16
// and UTF-32 codecs, and the converter that hands every other encoding to the system's
// character-set converter.
#pragma once

#include <cstdint>
#include <string>

namespace Kvapi {

struct XmlEncodingName
{
    const wchar_t* name;  ///< lower case, as looked up
    int32_t codePage;
};

constexpr int kXmlEncodingNameCount = 365;
constexpr int kXmlEncodingBuckets = 155;
extern const XmlEncodingName kXmlEncodingNames[kXmlEncodingNameCount];
extern const int16_t kXmlEncodingBucketStart[kXmlEncodingBuckets + 1];

/// Code pages with a built-in codec.
constexpr int32_t kXmlCodePageUtf32 = 65005;  ///< the in-memory form
constexpr int32_t kXmlCodePageUtf16 = 1200;   ///< 16-bit units, little-endian
constexpr int32_t kXmlCodePageUtf8 = 65001;

// Built-in codecs. Each returns the number of target units; with a null destination it
// only counts, otherwise it writes at most capacity units. Characters that cannot be
// decoded or encoded become "?" and are counted in lost.
int32_t XmlUtf8Decode(const uint8_t* source, int32_t length, wchar_t* target, int32_t capacity, int32_t& lost);
int32_t XmlUtf8Encode(const wchar_t* source, int32_t length, uint8_t* target, int32_t capacity, int32_t& lost);
int32_t XmlUtf16Decode(const uint16_t* source, int32_t length, wchar_t* target, int32_t capacity, int32_t& lost);
int32_t XmlUtf16Encode(const wchar_t* source, int32_t length, uint16_t* target, int32_t capacity, int32_t& lost);
/// True when the bytes up to the end or a zero byte are valid UTF-8 (pure ASCII is).
bool XmlIsUtf8(const uint8_t* source, int32_t length);

/// One conversion between an encoding and UTF-32.
class XmlTextConverter
{
public:
    std::wstring m_toEncoding;
    std::wstring m_fromEncoding;
    const void* m_source = nullptr;  ///< not owned
    int32_t m_sourceLength = 0;      ///< in units of the source encoding
    int32_t m_targetCapacity = 0;    ///< room at the destination in target units; then units made
    int32_t m_lostCount = 0;
    int m_openError = 0;  ///< errno of a system converter that could not be opened, else 0

    /// Converts the source; with a null destination only counts. Returns the target units.
    int32_t Convert(void* destination, const wchar_t* toEncoding = nullptr);

    /// Bytes per unit of an encoding: 2 or 4 for the wide ones, else 1.
    static int32_t UnitSize(const std::wstring& encoding);
    /// Whether the system converter can convert from UTF-32 to the encoding (errno when not).
    static int CanEncode(const std::wstring& encoding);
};

} // namespace Kvapi
