// Register fields whose raw values stand for other values: the lookup both ways.
#pragma once

#include <cstdint>
#include <span>

#include "KvapiResult.h"

namespace Kvapi {

struct RegValue
{
    uint32_t m_Reg;
    int32_t m_Value;
};

using RegValueMap = std::span<const RegValue>;

/// The value a raw value stands for; KVAPI_E_INTERNAL when the map has none.
inline KVAPI_RESULT ValueOfReg(RegValueMap map, uint32_t reg, int32_t* value)
{
    for (const RegValue& entry : map)
        if (entry.m_Reg == reg) {
            *value = entry.m_Value;
            return KVAPI_OK;
        }
    return KVAPI_E_INTERNAL;
}

/// The first raw value that stands for the value; KVAPI_E_INTERNAL when none does.
inline KVAPI_RESULT RegOfValue(RegValueMap map, int32_t value, uint32_t* reg)
{
    for (const RegValue& entry : map)
        if (entry.m_Value == value) {
            *reg = entry.m_Reg;
            return KVAPI_OK;
        }
    return KVAPI_E_INTERNAL;
}

} // namespace Kvapi
