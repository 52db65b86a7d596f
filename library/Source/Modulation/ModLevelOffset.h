// The level backoff of a modulation type on a symbol/sample-generator design: how far below
// the port's highest level (0.1 dB) the signal of these settings may go out.
#pragma once

#include "Modulation/ModPars.h"

namespace Kvapi {

/// Generator designs named by type number that change the backoff.
inline constexpr int kModGen742 = 742;
inline constexpr int kModGen934 = 934;
inline constexpr int kModGen5238 = 5238;
inline constexpr int kModGen5394 = 5394;

/// 0 or a negative offset in 0.1 dB for the settings on generator design g.
int ModLevelOffset(const ModParsData& pars, int g);

} // namespace Kvapi
