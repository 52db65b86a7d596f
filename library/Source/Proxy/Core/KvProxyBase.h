#pragma once

#include "Proxy/Core/KvProxy.h"
#include "Proxy/Core/KvProxyType.h"
#include "Xp/Wire/FbCommands.h"

namespace Kvapi {

/// The layer that fixes a proxy class's type.
template <KvProxyType N>
class KvProxyBase : public KvProxy
{
public:
    static constexpr KvProxyType Type = N;
    /// The ioctl code every command of the type uses.
    static constexpr uint32_t IoctlCode = KvProxyTypeCode(N);
    static_assert(IoctlCode != 0, "not a function-block type");

    KvProxyBase(IXpDriver* driver, const std::string& fbName, int32_t portIndex, uint32_t fbId)
        : KvProxy(driver, N, fbName, portIndex, fbId)
    {
    }

    KvProxyType GetType() const override { return N; }
};

} // namespace Kvapi
