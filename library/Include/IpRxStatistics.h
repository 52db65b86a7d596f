// Counters and timings of an IP receive channel, as the classic card driver reports them
// (its 54 MHz ticks turned into microseconds and milliseconds); KvInpChannel::GetIpStat
// hands them out.
#pragma once

#include <cstdint>

namespace Kvapi {

struct IpRxStatistics
{
    int32_t m_Counters[7] = {};
    double m_Ratios1[3] = {};
    double m_TimesUs1[2] = {};
    double m_TimesMs1[2] = {};
    double m_TimesMs2[4] = {};
    double m_Ratios2[3] = {};
    double m_TimesUs2[2] = {};
    double m_TimesMs3[2] = {};
    double m_TimesMs4[4] = {};
};

} // namespace Kvapi
