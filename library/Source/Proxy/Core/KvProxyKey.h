#pragma once

#include <string>

#include "Proxy/Core/KvProxyType.h"

namespace Kvapi {

/// The key of a proxy in a collection: type first, then the block's name byte by byte.
struct KvProxyKey
{
    KvProxyType m_type = KvProxyType::None;
    std::string m_name;

    friend bool operator==(const KvProxyKey& a, const KvProxyKey& b)
    {
        return a.m_type == b.m_type && a.m_name == b.m_name;
    }
    friend bool operator<(const KvProxyKey& a, const KvProxyKey& b)
    {
        if (a.m_type != b.m_type)
            return static_cast<int32_t>(a.m_type) < static_cast<int32_t>(b.m_type);
        return a.m_name < b.m_name;  // byte-wise; a prefix orders first
    }
};

} // namespace Kvapi
