// The scan-progress elements "BSprog" and "SPSprog".
#pragma once

#include <string>

#include "KvScanProgress.h"
#include "KvapiResult.h"

namespace Kvapi {

/// The parameter writer's failure is returned with the text untouched.
KVAPI_RESULT BlindScanProgressToXml(const KvBlindScanProgress& record, std::wstring& text);
KVAPI_RESULT SpectrumScanProgressToXml(const KvSpectrumScanProgress& record, std::wstring& text);

} // namespace Kvapi
