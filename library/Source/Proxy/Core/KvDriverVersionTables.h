// Minimum driver versions of the application functions and the function-block types,
// and the comparison the driver-version gates apply.
#pragma once

#include <cstdint>

#include "Proxy/Core/KvProxyType.h"

namespace Kvapi {

/// A version the driver did not deliver is -1.-1.-1.-1.
struct DriverVersion
{
    int32_t m_major = -1;
    int32_t m_minor = -1;
    int32_t m_bugfix = -1;
    int32_t m_build = -1;
};

struct AfTableRow
{
    int32_t m_afId;
    const char* m_afName;
    DriverVersion m_minimum;
};

struct ProxyVersionRow
{
    KvProxyType m_type;
    DriverVersion m_minimum;
};

/// The first row of the id in table order; null for an id the table does not list.
const AfTableRow* FindAfRow(int afId);
const ProxyVersionRow* FindProxyVersionRow(int type);

/// Field by field, major first, each a signed 32-bit comparison; equal versions pass.
bool DriverVersionAtLeast(const DriverVersion& version, const DriverVersion& minimum);

} // namespace Kvapi
