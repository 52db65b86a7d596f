/*
 * Allocates and frees the record storage in steps. Reserve repeats Grow, which either replaces the
 * last segment with a longer one or opens one more, and SegmentLength works out from m_size how
 * much of a segment exists. Grow therefore changes m_size last, after the copies that depend on
 * the old lengths.
 */
#include "Xml/XmlElementIndex.h"

#include <algorithm>

namespace Kvapi {

int32_t XmlElementIndex::SegmentLength(int32_t s) const
{
    const int32_t count = SegmentCount();
    if (s < 0 || s >= count)
        return 0;
    // With m_size 70000 there are two segments, and segment 1 holds 70000 - 65536 = 4464 records.
    return s < count - 1 ? kSegmentRecords : m_size - (s << kSegmentShift);
}

void XmlElementIndex::Grow(int32_t n)
{
    if (n <= m_size)
        return;
    // -1 stands for an empty index, so that the first growth opens segment 0.
    const int32_t last = m_size == 0 ? -1 : (m_size - 1) >> kSegmentShift;
    int32_t newLast = (n - 1) >> kSegmentShift;
    if (newLast > last + 1) {
        // never more than one new segment at a time
        newLast = last + 1;
        // From an empty index, n = 200000 asks for segment 3 but is cut to segment 0 and 65536
        // records; Reserve then calls again.
        n = (newLast + 1) << kSegmentShift;
    }
    if (newLast >= m_segmentCapacity) {
        // Opening segment 0 makes room for 4 pointers and opening segment 4 for 12, so the pointer
        // array is seldom replaced.
        const int32_t capacity = 2 * newLast + 4;
        auto segments = std::make_unique<std::unique_ptr<XmlElementRecord[]>[]>(static_cast<size_t>(capacity));
        for (int32_t s = 0; s < m_segmentCapacity; ++s)
            segments[s] = std::move(m_segments[s]);
        m_segments = std::move(segments);
        m_segmentCapacity = capacity;
    }
    auto resize = [this](int32_t s, int32_t oldLength, int32_t newLength) {
        auto records = std::make_unique<XmlElementRecord[]>(static_cast<size_t>(newLength));
        std::copy_n(m_segments[s].get(), oldLength, records.get());
        m_segments[s] = std::move(records);
    };
    if (newLast > last) {
        // segments before the last are always full
        if (last >= 0 && SegmentLength(last) < kSegmentRecords)
            resize(last, SegmentLength(last), kSegmentRecords);
        m_segments[newLast] = std::make_unique<XmlElementRecord[]>(static_cast<size_t>(n - (newLast << kSegmentShift)));
    } else {
        resize(last, SegmentLength(last), n - (last << kSegmentShift));
    }
    m_size = n;
}

void XmlElementIndex::Reserve(int32_t n)
{
    while (m_size < n)
        Grow(n);
}

void XmlElementIndex::Clear()
{
    m_segments.reset();
    m_size = 0;
    m_segmentCapacity = 0;
}

} // namespace Kvapi
