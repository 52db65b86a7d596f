// The key of a DVB-S2 modulation and coding scheme: a (modulation type, code rate) pair.
// The demodulation parameters key their per-MODCOD settings with it, and the
// multi-stream modulation parameters use the same key.
#pragma once

#include <cstdint>

namespace Kvapi {

struct KvDemodModCod
{
    int32_t m_ModType = -1;   ///< the type code, KVAPI_MOD_DVBS2_ or KVAPI_MOD_S2X_ (KvModTypes.h)
    int32_t m_CodeRate = -1;  ///< KVAPI_MOD_CR_

    KvDemodModCod() = default;
    KvDemodModCod(int32_t modType, int32_t codeRate) : m_ModType(modType), m_CodeRate(codeRate) {}

    /// Modulation type first, then code rate.
    bool operator<(const KvDemodModCod& other) const
    {
        return m_ModType < other.m_ModType ||
               (m_ModType == other.m_ModType && m_CodeRate < other.m_CodeRate);
    }
    bool operator==(const KvDemodModCod& other) const
    {
        return m_ModType == other.m_ModType && m_CodeRate == other.m_CodeRate;
    }
};

/// The multi-stream modulation parameters' name of the same key.
using KvDvbS2McsKey = KvDemodModCod;

} // namespace Kvapi
