// Checks of a video standard together with the link index it travels on.
#pragma once

#include "KvapiResult.h"
#include "KvapiVidStd.h"

namespace Kvapi {

/// -1 to 3 pass; anything else is KVAPI_E_INVALID_LINKSTD.
KVAPI_RESULT CheckLinkIndex(int linkIndex);

/// The pair check of KvVideoStandard first; then the link index passes for code -1, for
/// index -1, or for 0..3 with a 2160-line standard. KVAPI_E_INVALID_LINKSTD otherwise.
KVAPI_RESULT CheckVidStdLink(const KvVideoStandard& standard, int linkIndex);

} // namespace Kvapi
