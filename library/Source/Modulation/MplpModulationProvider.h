// The modulation side of the multi-PLP output channel: the parameter model, the software
// multi-PLP modulator, the T2-MI rate gauge and the record figures, behind the channel's
// interfaces.
#pragma once

#include "Channel/Mplp/MplpModulation.h"

namespace Kvapi {

/// The process-wide provider; never null.
IMplpModulation* SwMplpModulation();

} // namespace Kvapi
