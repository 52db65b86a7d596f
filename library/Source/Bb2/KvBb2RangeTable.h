// Revision-dependent value ranges of a new-generation device (description item 48): named
// lists of ranges, each valid from a minimum revision of the device on.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Bb2/KvBb2DescRecords.h"
#include "Bb2/KvBb2Description.h"
#include "KvapiResult.h"

namespace Kvapi {

class IKvDal;

struct KvBb2RangeEntry
{
    int m_Namespace = 0;
    std::string m_Name;
    int m_MinRevision = -1;  ///< -1: every revision
    std::vector<KvBb2Range> m_Ranges;
    bool operator==(const KvBb2RangeEntry&) const = default;
};

struct KvBb2RangeTable
{
    bool m_Loaded = false;
    std::vector<KvBb2RangeEntry> m_Table;
    /// Per key, the first entry in item order that applies to the selector's revision.
    std::map<KvBb2NameKey, int> m_Map;

    /// Reads item 48 through the layer and selects by the device's revision.
    KVAPI_RESULT Load(IKvDal& dal, int selector);
    /// The same from the item's bytes.
    KVAPI_RESULT LoadItem(std::span<const uint8_t> item, int selector);

    bool FindIndex(int ns, const std::string& name, int* position) const;
    bool Find(int ns, const std::string& name, KvBb2RangeEntry* entry) const;
};

/// The range table of one device object, loaded on the first query. Concurrent first
/// queries load it once, under a lock; a failed load is tried again by the next query.
class KvBb2LazyRangeTable
{
public:
    KvBb2LazyRangeTable() = default;
    /// A copy that is loaded when the original was.
    KvBb2LazyRangeTable(const KvBb2LazyRangeTable& other);
    KvBb2LazyRangeTable& operator=(const KvBb2LazyRangeTable& other);

    /// KVAPI_E_NOT_FOUND when the table has no entry for the key, or could not be loaded.
    KVAPI_RESULT GetRange(IKvDal& dal, int selector, int ns, const std::string& name,
                          KvBb2RangeEntry* entry);
    /// The table; read it only after a query returned.
    const KvBb2RangeTable& Table() const { return m_table; }

private:
    mutable std::mutex m_mutex;
    std::atomic<bool> m_loaded{false};  ///< set, with release, once m_table is complete
    KvBb2RangeTable m_table;
};

} // namespace Kvapi
