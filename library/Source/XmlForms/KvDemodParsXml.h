// The "KvDemodPars" element of a demodulation parameter set, as the scan progress carries
// it.
#pragma once

#include <string>

#include "KvDemodPars.h"
#include "KvapiResult.h"

namespace Kvapi {

/// Text untouched on a failure.
KVAPI_RESULT KvDemodParsToXml(const KvDemodPars& pars, std::wstring& text);
/// KVAPI_E_INTERNAL when the element or its "mod" is missing.
KVAPI_RESULT KvDemodParsFromXml(KvDemodPars& pars, const std::wstring& text);

} // namespace Kvapi
