/*
 * Fills the id and FEC block count arrays with kKvUnset, so entries start as unset.
 */
#include "KvStatisticRecords.h"

namespace Kvapi {

KvAtsc3Plp::KvAtsc3Plp()
{
    for (int32_t& id : m_BondedRfIds)
        id = kKvUnset;
    for (int32_t& n : m_HtiNumFecBlocks)
        n = kKvUnset;
}

KvAtsc3L1Detail::KvAtsc3L1Detail()
{
    for (int32_t& id : m_BondedBsids)
        id = kKvUnset;
}

} // namespace Kvapi
