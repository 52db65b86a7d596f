// Element index of an XmlDocument: fixed-size records that point into the text by
// offset, kept in segments of 65536 so that growing never moves more than one segment.
#pragma once

#include <cstdint>
#include <memory>

namespace Kvapi {

/// Bits of XmlElementRecord::flags.
constexpr uint32_t kXmlRecLevelMask = 0xFFFF;
constexpr uint32_t kXmlRecDeleted = 0x20000;
constexpr uint32_t kXmlRecFirstChild = 0x80000;
constexpr uint32_t kXmlRecUnended = 0x100000;       // start tag never ended
constexpr uint32_t kXmlRecContentError = 0x200000;  // lone end tag or syntax error in the content
constexpr uint32_t kXmlRecParseError = 0x800000;    // the parse below this record met an error

/// The longest tags a record can describe; a document with a longer one is not indexed,
/// and an edit that would make one is refused.
constexpr int32_t kXmlMaxStartTag = 0x3FFFFF;
constexpr int32_t kXmlMaxEndTag = 0x3FF;

/// One element. Record 0 is the document record.
struct XmlElementRecord
{
    int32_t start = 0;       ///< offset of the element's "<"
    int32_t length = 0;      ///< "<" to the end of the end tag (start tag alone without one)
    /// Start-tag length in bits 0-21, end-tag length in bits 22-31.
    int32_t tagLengths = 0;
    uint32_t flags = 0;      ///< level in bits 0-15 and the kXmlRec... bits
    int32_t parent = 0;
    int32_t firstChild = 0;
    int32_t next = 0;
    int32_t prev = 0;  ///< for the first child: the last child of the parent

    int32_t StartTagLength() const { return tagLengths & 0x3FFFFF; }
    int32_t EndTagLength() const { return static_cast<int32_t>(static_cast<uint32_t>(tagLengths) >> 22); }
    void SetTagLengths(int32_t startTag, int32_t endTag)
    {
        tagLengths = static_cast<int32_t>((static_cast<uint32_t>(startTag) & 0x3FFFFF)
                                          | (static_cast<uint32_t>(endTag) << 22));
    }
    int32_t Level() const { return static_cast<int32_t>(flags & kXmlRecLevelMask); }
    void SetLevel(int32_t level)
    {
        const uint32_t clamped = level < 0 ? 0u : level > 0xFFFF ? 0xFFFFu : static_cast<uint32_t>(level);
        flags = (flags & ~kXmlRecLevelMask) | clamped;
    }
    int32_t End() const { return start + length; }
};

class XmlElementIndex
{
public:
    static constexpr int kSegmentShift = 16;
    static constexpr int kSegmentRecords = 1 << kSegmentShift;

    XmlElementIndex() = default;
    XmlElementIndex(const XmlElementIndex&) = delete;
    XmlElementIndex& operator=(const XmlElementIndex&) = delete;

    XmlElementRecord& operator[](int32_t i) { return m_segments[i >> kSegmentShift][i & (kSegmentRecords - 1)]; }
    const XmlElementRecord& operator[](int32_t i) const
    {
        return m_segments[i >> kSegmentShift][i & (kSegmentRecords - 1)];
    }

    /// Records allocated, the sum of the segment lengths.
    int32_t Size() const { return m_size; }
    int32_t SegmentCount() const { return m_size == 0 ? 0 : ((m_size - 1) >> kSegmentShift) + 1; }
    /// Records allocated in segment s.
    int32_t SegmentLength(int32_t s) const;

    /// One growth step towards n records; adds at most one segment.
    void Grow(int32_t n);
    /// Grows until at least n records exist.
    void Reserve(int32_t n);
    /// Frees every segment and the segment array.
    void Clear();

private:
    std::unique_ptr<std::unique_ptr<XmlElementRecord[]>[]> m_segments;
    int32_t m_size = 0;
    int32_t m_segmentCapacity = 0;
};

} // namespace Kvapi
