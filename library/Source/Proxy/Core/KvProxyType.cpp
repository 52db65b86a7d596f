/*
 * Looks up the rows of KvProxyTypeRows, one by its type or the whole table with its count, over an
 * array whose order and ioctl codes are checked while compiling.
 */
#include "Proxy/Core/KvProxyType.h"

#include <iterator>


namespace Kvapi {

namespace {

// Strictly rising, so a duplicate type fails as well.
constexpr bool TypeRowsInTypeOrder()
{
    for (size_t i = 1; i < std::size(KvProxyTypeRows); ++i)
        if (KvProxyTypeRows[i - 1].m_type >= KvProxyTypeRows[i].m_type)
            return false;
    return true;
}
// Every command of a type uses one read-write code of the function-block type whose
// number is the row's.
constexpr bool CodesMatchNumbers()
{
    // The size comes from the code itself, so the comparison tests the remaining fields; the event
    // ioctl type passes too.
    for (const KvProxyTypeInfo& row : KvProxyTypeRows)
        if (row.m_code != KvIoctlCode(KvFbIoctlType, row.m_nr, KvWire::IoctlSize(row.m_code)) &&
            row.m_code != KvIoctlCode(KvEventIoctlType, row.m_nr, KvWire::IoctlSize(row.m_code)))
            return false;
    return true;
}
static_assert(TypeRowsInTypeOrder() && CodesMatchNumbers() && std::size(KvProxyTypeRows) == 81);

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
