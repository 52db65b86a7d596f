// The LNB supply status of a satellite demodulator port.
#pragma once

#include <cstdint>

namespace Kvapi {

/// As the demodulation service reports it; all zero before a report.
struct LnbStatus
{
    int32_t m_MaxPower = 0;    ///< the service's "MaxPower" figure
    bool m_ExtPower = false;   ///< the LNB is powered from outside
    int32_t m_ErrorFlags = 0;  ///< the service's "ErrorFlags" bits; 0 no error
};

} // namespace Kvapi
