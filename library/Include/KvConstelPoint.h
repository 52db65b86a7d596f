// One constellation point of a demodulator, in the device's integer scale.
#pragma once

#include <cstdint>

namespace Kvapi {

struct KvConstelPoint
{
    int32_t m_X = 0;
    int32_t m_Y = 0;
};

} // namespace Kvapi
