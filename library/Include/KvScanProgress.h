// Progress reports of a blind scan and of a spectrum scan, as the demodulation service
// sends them in its events.
#pragma once

#include <cstdint>
#include <string>

#include "KvDemodPars.h"
#include "KvapiResult.h"

namespace Kvapi {

/// The event codes of the progress reports (m_Event, "evnt").
enum : int32_t {
    KVAPI_SCAN_EVENT_STEP = 0,       ///< one frequency scanned; a blind scan tells whether it found a channel
    KVAPI_SCAN_EVENT_CANCELLED = 1,  ///< the scan was cancelled and ends
    KVAPI_SCAN_EVENT_DONE = 2,       ///< the scan ended; m_Result says how
};

struct KvBlindScanProgress
{
    int64_t m_FrequencyHz = -1;
    KvDemodPars m_DemodPars;  ///< of the channel found
    int32_t m_Event = KVAPI_SCAN_EVENT_DONE;  ///< KVAPI_SCAN_EVENT_
    bool m_ChannelFound = false;
    KVAPI_RESULT m_Result = KVAPI_OK;

    /// Reads one "BSprog" element with its "KvDemodPars" child.
    KVAPI_RESULT FromXml(const std::wstring& text);
};

struct KvSpectrumScanProgress
{
    int64_t m_FrequencyHz = -1;
    int32_t m_Level = 0;                      ///< the level measured at m_FrequencyHz
    int32_t m_Event = KVAPI_SCAN_EVENT_DONE;  ///< KVAPI_SCAN_EVENT_
    KVAPI_RESULT m_Result = KVAPI_OK;

    /// Reads one "SPSprog" element.
    KVAPI_RESULT FromXml(const std::wstring& text);
};

} // namespace Kvapi
