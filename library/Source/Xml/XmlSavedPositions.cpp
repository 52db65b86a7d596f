/*
 * Stores record numbers under names, in several numbered maps. A map picks one of its buckets by a
 * simple hash of the name and searches that bucket's slots in order; flag bits tell which slots
 * are in use. Save overwrites, fills a free slot or grows the bucket, and Compact frees the slots
 * whose record a callback reports as deleted. XmlSavedPositions owns the maps and copies them
 * whole.
 */
#include "Xml/XmlSavedPositions.h"

namespace Kvapi {

// Sums the character codes modulo 7, so names with the same letters in another order share a
// bucket: "ab" and "ba" both sum to 195 and fall into bucket 6. The unsigned sum keeps the result
// from 0 to 6.
int32_t XmlSavedPositionMap::Bucket(const std::wstring& name)
{
    uint32_t sum = 0;
    for (wchar_t c : name)
        sum += static_cast<uint32_t>(c);
    return static_cast<int32_t>(sum % kBucketCount);
}

void XmlSavedPositionMap::Save(const std::wstring& name, int32_t position, uint32_t flags)
{
    std::vector<XmlSavedEntry>& entries = m_buckets[Bucket(name)];
    if (entries.empty()) {
        entries.resize(2);
        entries[1].flags = kXmlSavedLast;
    }
    XmlSavedEntry* chosen = nullptr;
    // The whole array is searched for the name before a free slot is taken, so a bucket holds a
    // name only once.
    for (XmlSavedEntry& e : entries) {
        if ((e.flags & kXmlSavedInUse) && e.name == name) {
            chosen = &e;
            break;
        }
    }
    if (chosen == nullptr) {
        for (XmlSavedEntry& e : entries) {
            if (!(e.flags & kXmlSavedInUse)) {
                chosen = &e;
                break;
            }
        }
    }
    if (chosen == nullptr) {
        const size_t count = entries.size();
        entries.back().flags &= ~kXmlSavedLast;
        // Grows from 2 slots to 14, then to 38. chosen is set after the resize, which may move the
        // entries.
        entries.resize(2 * (count + 5));
        entries.back().flags = kXmlSavedLast;
        chosen = &entries[count];
    }
    chosen->name = name;
    chosen->position = position;
    // The last mark belongs to the slot and stays; of the caller's flags only main and child are
    // taken.
    chosen->flags = (chosen->flags & kXmlSavedLast) | kXmlSavedInUse | (flags & (kXmlSavedMain | kXmlSavedChild));
}

// The result points into the bucket's array, so a later Save that grows the bucket makes it
// invalid.
const XmlSavedEntry* XmlSavedPositionMap::Find(const std::wstring& name) const
{
    for (const XmlSavedEntry& e : m_buckets[Bucket(name)]) {
        if ((e.flags & kXmlSavedInUse) && e.name == name)
            return &e;
    }
    return nullptr;
}

void XmlSavedPositionMap::Compact(const std::function<bool(int32_t)>& isDeleted)
{
    for (std::vector<XmlSavedEntry>& entries : m_buckets) {
        size_t kept = 0;
        // Kept entries slide down over the gaps: if the middle one of three is deleted, the third
        // moves to slot 1 and slot 2 is freed.
        for (size_t i = 0; i < entries.size(); ++i) {
            XmlSavedEntry& e = entries[i];
            if (!(e.flags & kXmlSavedInUse) || isDeleted(e.position))
                continue;
            if (kept != i) {
                entries[kept].name = std::move(e.name);
                entries[kept].position = e.position;
                entries[kept].flags = (entries[kept].flags & kXmlSavedLast) | (e.flags & ~kXmlSavedLast);
            }
            ++kept;
        }
        // The array keeps its size, and the freed slots are ready for Save.
        for (size_t i = kept; i < entries.size(); ++i) {
            entries[i].flags &= kXmlSavedLast;
            entries[i].name.clear();
        }
    }
}

XmlSavedPositions& XmlSavedPositions::operator=(const XmlSavedPositions& other)
{
    // Without this test the clear below would empty the source too.
    if (this == &other)
        return *this;
    m_maps.clear();
    for (const auto& map : other.m_maps)
        m_maps.push_back(std::make_unique<XmlSavedPositionMap>(*map));
    return *this;
}

// Fills the list up to k: asking an empty list for 3 makes four maps. k must not be negative. Maps
// are held by pointer, so a reference stays valid while the list grows.
XmlSavedPositionMap& XmlSavedPositions::Map(int32_t k)
{
    while (static_cast<int32_t>(m_maps.size()) <= k)
        m_maps.push_back(std::make_unique<XmlSavedPositionMap>());
    return *m_maps[static_cast<size_t>(k)];
}

// Makes no map: a number that has none yet gives null.
const XmlSavedPositionMap* XmlSavedPositions::FindMap(int32_t k) const
{
    if (k < 0 || k >= static_cast<int32_t>(m_maps.size()))
        return nullptr;
    return m_maps[static_cast<size_t>(k)].get();
}

void XmlSavedPositions::Compact(const std::function<bool(int32_t)>& isDeleted)
{
    for (auto& map : m_maps)
        map->Compact(isDeleted);
}

} // namespace Kvapi
