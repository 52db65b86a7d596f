// The USB bridge block of the USB-3 devices: temperature sensors and the device's
// in-use flag.
#pragma once

#include <cstdint>

#include "Device/Hal/RegBlock.h"

namespace Kvapi {

class Kvu7xxFx3
{
public:
    static constexpr uint32_t Base = 0x1000000;

    explicit Kvu7xxFx3(IKvHal* hal, uint32_t base = Base) : m_Block(base, hal) {}
    virtual ~Kvu7xxFx3() = default;

    /// The raw 16-bit field of sensor 0 or 1.
    KVAPI_RESULT GetTemperature(int sensor, int* degrees);
    KVAPI_RESULT IsInUse(bool* inUse);
    KVAPI_RESULT ClearInUse();

private:
    RegBlock m_Block;
};

} // namespace Kvapi
