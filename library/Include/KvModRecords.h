// The modulation parameter records an output channel hands to its modulator. The records
// themselves are defined with the modulation parameters; an output channel only passes
// them on, so declaring them is enough here.
#pragma once

#include <cstdint>

namespace Kvapi {

class KvAtsc3Pars;
class KvAtsc3StltpPars;
class KvCidPars;
class KvCmmbPars;
class KvCmPars;
class KvDrmPars;
class KvDvbC2Pars;
class KvDvbS2MisPars;
class KvDvbS2ModPars;
class KvDvbT2Pars;
class KvDvbTPars;
class KvIqDirectPars;
class KvIsdbs3Pars;
class KvIsdbsPars;
class KvIsdbTmmPars;
class KvIsdbtPars;
/// The settings of a modulation (type, extra parameters, record) that a limit is asked for.
class ModParsData;

/// One tap of a custom roll-off filter; a filter has at most 64.
struct KvRollOffCoef
{
    int32_t m_Tap;
    double m_Coef;
};

} // namespace Kvapi
