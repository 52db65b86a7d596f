// The demodulation parameter set: a modulation type code and the record of that code's
// parameters. The per-type records and the conversions from and to the four-value form
// (modulation type and three extra parameters) come with the demodulator; until then the
// conversions answer KVAPI_E_NOT_IMPLEMENTED.
#pragma once

#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

class KvDemodPars
{
public:
    static constexpr int32_t NoParameters = -1;

    KvDemodPars() = default;
    KvDemodPars(const KvDemodPars&) = delete;
    KvDemodPars& operator=(const KvDemodPars&) = delete;

    int32_t ModType() const { return m_ModType; }
    KVAPI_RESULT SetModControl(int modType, int parXtra0, int parXtra1, int parXtra2);
    KVAPI_RESULT GetModControl(int* modType, int* parXtra0, int* parXtra1, int* parXtra2) const;

private:
    int32_t m_ModType = NoParameters;
};

} // namespace Kvapi
