/*
 * Turns the range item of a device into a table of entries plus a map from namespace and name to
 * one position in that table, chosen by the selector. Load fetches the bytes and LoadItem decodes
 * and selects; both turn decoder exceptions and failed allocations into result codes. The lazy
 * wrapper runs Load on the first query under its mutex, and later queries read the finished table
 * without locking.
 */
#include "Bb2/KvBb2RangeTable.h"

#include <new>

#include "Bb2/KvBb2DescLists.h"

namespace Kvapi {

namespace {

void DecodeRangeEntry(KvBb2DescReader& r, KvBb2RangeEntry& e)
{
    e.m_Namespace = r.ReadInt32();
    e.m_Name = r.ReadString();
    e.m_MinRevision = r.ReadInt32();
    const int32_t count = r.ReadCount(2);
    e.m_Ranges.resize(size_t(count));
    for (KvBb2Range& range : e.m_Ranges) {
        range.m_Low = r.ReadVarint();
        range.m_High = r.ReadVarint();
    }
}

} // namespace

KVAPI_RESULT KvBb2RangeTable::LoadItem(std::span<const uint8_t> item, int selector)
{
    try {
        if (!item.empty())
            KvBb2DecodeList(item, BB2_ITEM_RANGES, m_Table, DecodeRangeEntry);
        // Not cleared first: keys chosen by an earlier load stay.
        for (size_t i = 0; i < m_Table.size(); ++i) {
            const KvBb2RangeEntry& e = m_Table[i];
            KvBb2NameKey key{e.m_Namespace, e.m_Name};
            if (m_Map.count(key) != 0)
                continue;
            // A minimum of -1 fits any selector; other negative minimums fit none. With entries
            // for one key at minimums 3 and 5 in that order, selector 4 or 6 picks the first, and
            // selector 2 leaves the key out of the map.
            if (e.m_MinRevision == -1 || (e.m_MinRevision >= 0 && selector >= e.m_MinRevision))
                m_Map.emplace(std::move(key), int(i));
        }
    } catch (const KvExc& e) {
        return e.m_Code;
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
    m_Loaded = true;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2RangeTable::Load(IKvDal& dal, int selector)
{
    std::vector<uint8_t> item;
    try {
        item = FetchItem(dal, BB2_ITEM_RANGES);
    } catch (const KvExc& e) {
        return e.m_Code;
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
    return LoadItem(item, selector);
}

bool KvBb2RangeTable::FindIndex(int ns, const std::string& name, int* position) const
{
    const auto it = m_Map.find(KvBb2NameKey{ns, name});
    if (it == m_Map.end())
        return false;
    if (position != nullptr)
        *position = it->second;
    return true;
}

bool KvBb2RangeTable::Find(int ns, const std::string& name, KvBb2RangeEntry* entry) const
{
    // Left unset on purpose: FindIndex writes it whenever it returns true, and the false path
    // returns before it is read.
    int position;
    if (!FindIndex(ns, name, &position))
        return false;
    if (entry != nullptr)
        *entry = m_Table[size_t(position)];
    return true;
}

KvBb2LazyRangeTable::KvBb2LazyRangeTable(const KvBb2LazyRangeTable& other)
{
    *this = other;
}

KvBb2LazyRangeTable& KvBb2LazyRangeTable::operator=(const KvBb2LazyRangeTable& other)
{
    // Self-assignment has to skip the lock, since scoped_lock would be handed the same mutex
    // twice.
    if (this != &other) {
        // The other table may be in its first load on another thread.
        std::scoped_lock lock(m_mutex, other.m_mutex);
        m_table = other.m_table;
        m_loaded.store(other.m_loaded.load(std::memory_order_acquire), std::memory_order_release);
    }
    return *this;
}

KVAPI_RESULT KvBb2LazyRangeTable::GetRange(IKvDal& dal, int selector, int ns,
                                           const std::string& name, KvBb2RangeEntry* entry)
{
    // Not std::call_once: a failed load must leave the table to the next query, and a
    // once-flag reset by an exception is not dependable everywhere (it hangs under
    // ThreadSanitizer).
    if (!m_loaded.load(std::memory_order_acquire)) {
        std::lock_guard lock(m_mutex);
        // A thread that waited for the mutex may find the load already done by the one before it.
        // Relaxed order is enough here because the mutex itself orders the two.
        if (!m_loaded.load(std::memory_order_relaxed)) {
            if (m_table.Load(dal, selector) != KVAPI_OK)
                return KVAPI_E_NOT_FOUND;  // a failed load selected nothing
            m_loaded.store(true, std::memory_order_release);
        }
    }
    return m_table.Find(ns, name, entry) ? KVAPI_OK : KVAPI_E_NOT_FOUND;
}

} // namespace Kvapi
