// Access to the parameter words of IpPars by their public indices (KvapiIpPars.h).
#pragma once

#include <cstdint>

#include "KvapiIpPars.h"

namespace Kvapi::IpParsField {

inline int32_t& Word(IpPars& p, int index) { return p.m_Pars[index]; }
inline int32_t Word(const IpPars& p, int index) { return p.m_Pars[index]; }
inline int32_t& Extra(IpPars& p, int index) { return p.m_ExtraPars[index]; }
inline int32_t Extra(const IpPars& p, int index) { return p.m_ExtraPars[index]; }

} // namespace Kvapi::IpParsField
