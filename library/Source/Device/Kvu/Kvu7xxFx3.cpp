/*
 * Reads two raw temperature fields and reads or clears a one-bit in-use flag, all through one
 * register block.
 */
#include "Device/Kvu/Kvu7xxFx3.h"

namespace Kvapi {

namespace {

constexpr RegField kTemperature[2] = {{32, 0, 16, 0, RegField::ReadOnly},
                                      {32, 16, 16, 0, RegField::ReadOnly}};
constexpr RegField kInUse{36, 0, 1, 1, RegField::WriteOneToClear};

} // namespace

KVAPI_RESULT Kvu7xxFx3::GetTemperature(int sensor, int* degrees)
{
    // The sensor number indexes kTemperature directly, so it is checked first.
    if (sensor < 0 || sensor > 1)
        return KVAPI_E_INVALID_ARG;
    return m_Block.ReadAs(kTemperature[sensor], degrees, [](uint32_t v) { return int(v); });
}

KVAPI_RESULT Kvu7xxFx3::IsInUse(bool* inUse)
{
    return m_Block.ReadAs(kInUse, inUse, [](uint32_t v) { return v != 0; });
}

// The flag is declared write-one-to-clear.
KVAPI_RESULT Kvu7xxFx3::ClearInUse()
{
    return RegResult(m_Block.ClearField(kInUse));
}

} // namespace Kvapi
