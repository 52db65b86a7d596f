// Named positions of an XmlDocument, kept in numbered maps of hashed buckets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Kvapi {

constexpr uint32_t kXmlSavedMain = 1;
constexpr uint32_t kXmlSavedChild = 2;
constexpr uint32_t kXmlSavedInUse = 4;
constexpr uint32_t kXmlSavedLast = 8;

struct XmlSavedEntry
{
    std::wstring name;
    int32_t position = 0;
    uint32_t flags = 0;
};

/// One map: 7 buckets, each an entry array whose last entry carries kXmlSavedLast.
class XmlSavedPositionMap
{
public:
    static constexpr int32_t kBucketCount = 7;

    void Save(const std::wstring& name, int32_t position, uint32_t flags);
    /// The first entry in use with that name, or null.
    const XmlSavedEntry* Find(const std::wstring& name) const;
    /// Drops entries whose record is gone; later entries move up in order.
    void Compact(const std::function<bool(int32_t)>& isDeleted);
    /// Length of the entry array of the bucket that name falls into.
    size_t BucketCapacity(const std::wstring& name) const { return m_buckets[Bucket(name)].size(); }

    static int32_t Bucket(const std::wstring& name);

private:
    std::vector<XmlSavedEntry> m_buckets[kBucketCount];
};

/// The list of maps, numbered from 0 and made on first use.
class XmlSavedPositions
{
public:
    XmlSavedPositions() = default;
    XmlSavedPositions(const XmlSavedPositions& other) { *this = other; }
    XmlSavedPositions& operator=(const XmlSavedPositions& other);

    XmlSavedPositionMap& Map(int32_t k);
    const XmlSavedPositionMap* FindMap(int32_t k) const;
    bool Empty() const { return m_maps.empty(); }
    void Clear() { m_maps.clear(); }
    void Compact(const std::function<bool(int32_t)>& isDeleted);

private:
    std::vector<std::unique_ptr<XmlSavedPositionMap>> m_maps;
};

} // namespace Kvapi
