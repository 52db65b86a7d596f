// The capability set of a new-generation port from the traits its description lists: a
// fixed table of rules over flags ("RX_ASI"), values and ranges ("RX_RFFREQ"), and the
// I/Q profiles from which a broadcast standard can be demodulated in software.
#pragma once

#include "KvCaps.h"

namespace Kvapi {

class KvBb2Description;

class Bb2Traits2Caps
{
public:
    static constexpr int TraitCount = 39;
    /// The trait names in trait-number order.
    static const char* const TraitNames[TraitCount];

    /// The capabilities the traits of the port (1-based, the traits' namespace) imply;
    /// the empty set for a port without traits.
    static KvCaps GetPortCaps(int port, const KvBb2Description& description);
};

} // namespace Kvapi
