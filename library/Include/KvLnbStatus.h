// The LNB supply status of a satellite demodulator port.
#pragma once

#include <cstdint>

namespace Kvapi {

struct LnbStatus
{
    int32_t m_MaxPower = 0;
    bool m_ExtPower = false;
    int32_t m_ErrorFlags = 0;
};

} // namespace Kvapi
