// One port of a multi-device card as its sub-device sees it.
#pragma once

#include <cstdint>

namespace Kvapi {

struct SubDvcPortMapEntry
{
    int32_t m_Port = 0;         ///< the card's port, 0-based
    int32_t m_SubDvcPort = 0;   ///< the sub-device's own port, 0-based
    int32_t m_SubDvcIndex = 0;  ///< -1 for a port no sub-device serves
};
static_assert(sizeof(SubDvcPortMapEntry) == 12);

} // namespace Kvapi
