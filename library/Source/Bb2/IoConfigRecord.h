// One IO-configuration item as it travels through the library.
#pragma once

#include <cstdint>

namespace Kvapi {

/// Group, value and sub-value are indices of the IO-configuration table; a sub-value of
/// -1 means none. Ports count from 1.
struct IoConfigRecord
{
    int32_t m_Port = 0;
    int32_t m_Group = -1;
    int32_t m_Value = -1;
    int32_t m_SubValue = -1;
    int64_t m_ParXtra0 = -1;
    int64_t m_ParXtra1 = -1;
};
static_assert(sizeof(IoConfigRecord) == 32);

} // namespace Kvapi
