// Pending: the four-value conversions of the demodulation parameter set come with the
// demodulator's per-type records, which replace this file.
#include "KvDemodPars.h"

namespace Kvapi {

KVAPI_RESULT KvDemodPars::SetModControl(int, int, int, int)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT KvDemodPars::GetModControl(int*, int*, int*, int*) const
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

} // namespace Kvapi
