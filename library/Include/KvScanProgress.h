// Progress reports of a blind scan and of a spectrum scan, as the demodulation service
// sends them in its events.
#pragma once

#include <cstdint>
#include <string>

#include "KvDemodPars.h"
#include "KvapiResult.h"

namespace Kvapi {

struct KvBlindScanProgress
{
    int64_t m_FrequencyHz = -1;
    KvDemodPars m_DemodPars;  ///< of the channel found
    int32_t m_Event = 2;
    bool m_ChannelFound = false;
    KVAPI_RESULT m_Result = KVAPI_OK;

    /// Reads one "BSprog" element with its "KvDemodPars" child.
    KVAPI_RESULT FromXml(const std::wstring& text);
};

struct KvSpectrumScanProgress
{
    int64_t m_FrequencyHz = -1;
    int32_t m_Level = 0;
    int32_t m_Event = 2;
    KVAPI_RESULT m_Result = KVAPI_OK;

    /// Reads one "SPSprog" element.
    KVAPI_RESULT FromXml(const std::wstring& text);
};

} // namespace Kvapi
