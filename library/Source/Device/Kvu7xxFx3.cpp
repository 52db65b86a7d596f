/*
 * Reads two temperature sensors and an in-use flag from the device's register block, and clears
 * that flag. Each read goes into a local first, so the caller's output changes only when the read
 * succeeds.
 */
#include "Device/Kvu7xxFx3.h"

namespace Kvapi {

namespace {

constexpr RegField kTemperature[2] = {{32, 0, 16, 0, RegField::ReadOnly},
                                      {32, 16, 16, 0, RegField::ReadOnly}};
constexpr RegField kInUse{36, 0, 1, 1, RegField::WriteOneToClear};

} // namespace

KVAPI_RESULT Kvu7xxFx3::GetTemperature(int sensor, int* degrees)
{
    // The range check keeps sensor a valid index into the two entries of kTemperature.
    if (sensor < 0 || sensor > 1 || degrees == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t v = 0;
    if (auto r = m_Block.ReadField(kTemperature[sensor], &v); r != KVAPI_OK)
        return r;
    *degrees = int(v);
    return KVAPI_OK;
}

KVAPI_RESULT Kvu7xxFx3::IsInUse(bool* inUse)
{
    if (inUse == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t v = 0;
    if (auto r = m_Block.ReadField(kInUse, &v); r != KVAPI_OK)
        return r;
    *inUse = v != 0;
    return KVAPI_OK;
}

KVAPI_RESULT Kvu7xxFx3::ClearInUse()
{
    return RegResult(m_Block.ClearField(kInUse));
}

} // namespace Kvapi
