// The host's network adapters with their link-layer identity, as the local-adapter device
// family lists them: one record per interface that has a hardware address, in the order of
// the interface indices.
#pragma once

#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

/// Adapter types (the values the adapter tables of other hosts use).
enum NicAdapterType : int32_t {
    NIC_TYPE_OTHER = 1,
    NIC_TYPE_ETHERNET = 6,
    NIC_TYPE_LOOPBACK = 24,
};

struct NicAdapterRecord
{
    uint8_t m_Mac[6];
    int32_t m_Type;      ///< NicAdapterType
    uint8_t m_Ipv4[4];   ///< the first IPv4 address; zero when none
    uint8_t m_Ipv6[16];  ///< the first IPv6 address; zero when none
    int32_t m_Index;     ///< interface index
    uint32_t m_Hash;     ///< StrHashDjb2 of the interface name
};

/// Up to capacity records; KVAPI_E_BUF_TOO_SMALL with the records that fit when there are
/// more; KVAPI_E_INTERNAL when the system refuses the query.
KVAPI_RESULT XpEnumNicAdapters(int capacity, int* count, NicAdapterRecord* records);

} // namespace Kvapi
