// The named form of IO configuration that the drivers exchange, identical in 32- and
// 64-bit builds. A read sends a count and the queries, and gets one reply per query; a write
// sends a count and the items. Where the queries and items start depends on the driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Xp/Wire/FbTypes.h"

namespace KvWire {

inline constexpr size_t IoConfigNameSize = FbNameFieldSize;

/// One setting (200 bytes).
struct IoConfigItem
{
    int32_t m_PortIndex;  ///< 0-based
    char m_Group[IoConfigNameSize];
    char m_Value[IoConfigNameSize];
    char m_SubValue[IoConfigNameSize];
    uint8_t m_Reserved0[6];
    int64_t m_ParXtra0;
    int64_t m_ParXtra1;
    int32_t m_Trailing[4];  ///< always -1
    uint8_t m_OwnPort;      ///< 1 when the item's port is the sender's own port
    uint8_t m_Reserved1[7];
};

/// The question of one read (56 bytes).
struct IoConfigQuery
{
    int32_t m_PortIndex;
    char m_Group[IoConfigNameSize];
    uint8_t m_Reserved[2];
};

/// The answer to one read (136 bytes).
struct IoConfigReply
{
    char m_Value[IoConfigNameSize];
    char m_SubValue[IoConfigNameSize];
    uint8_t m_Reserved0[4];
    int64_t m_ParXtra0;
    int64_t m_ParXtra1;
    uint8_t m_Reserved1[16];
};

static_assert(sizeof(IoConfigItem) == 200 && offsetof(IoConfigItem, m_ParXtra0) == 160 &&
              offsetof(IoConfigItem, m_Trailing) == 176 && offsetof(IoConfigItem, m_OwnPort) == 192);
static_assert(sizeof(IoConfigQuery) == 56);
static_assert(sizeof(IoConfigReply) == 136 && offsetof(IoConfigReply, m_ParXtra0) == 104);

/// The classic and USB drivers: the 32-bit count first, then the queries or the items.
inline constexpr size_t IoConfigQueriesAt = 4;
inline constexpr size_t IoConfigItemsAt = 8;

/// The function-block core: the 32-bit count at 16 of the request, the queries at 20 or the
/// items at 24; the replies at 8 of the answer.
inline constexpr size_t FbIoConfigCountAt = 16;
inline constexpr size_t FbIoConfigQueriesAt = 20;
inline constexpr size_t FbIoConfigItemsAt = 24;
inline constexpr size_t FbIoConfigRepliesAt = 8;

} // namespace KvWire
