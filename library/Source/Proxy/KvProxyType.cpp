/*
 * Looks up function-block types in a constant table whose order and row count are checked at
 * compile time.
 */
#include "Proxy/KvProxyType.h"

#include <iterator>

#include "Proxy/KvProxyTypeTable.h"

namespace Kvapi {

namespace {

constexpr bool InTypeOrder()
{
    // Strict ascent also rules out two rows for one type.
    for (size_t i = 1; i < std::size(KvProxyTypeRows); ++i)
        if (KvProxyTypeRows[i - 1].m_type >= KvProxyTypeRows[i].m_type)
            return false;
    return true;
}
// Types run from 1 to 82 without 31, hence 81 rows.
static_assert(InTypeOrder() && std::size(KvProxyTypeRows) == 81);

} // namespace

const KvProxyTypeInfo* KvProxyTypeFind(KvProxyType type)
{
    for (const KvProxyTypeInfo& row : KvProxyTypeRows)
        if (row.m_type == type)
            return &row;
    return nullptr;
}

const KvProxyTypeInfo* KvProxyTypeTable(int* count)
{
    if (count != nullptr)
        *count = static_cast<int>(std::size(KvProxyTypeRows));
    return KvProxyTypeRows;
}

} // namespace Kvapi
