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

/// The standard one link carries when a standard travels with a link standard: a
/// 2160-line standard on one 12G (3) or 6G (2) link is itself, on any other link standard
/// each link carries the 1080-line standard of the same rate; with link standard -1 every
/// standard is itself. Both outputs are -1 first; the errors are those of CheckVidStdLink.
KVAPI_RESULT VideoStandardToLinkStandard(const KvVideoStandard& standard, int linkStd,
                                         int* vidStd, int* linkVidStd);

} // namespace Kvapi
