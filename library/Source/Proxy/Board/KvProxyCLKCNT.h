// Clock counter of the board.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyCLKCNT : public KvProxyBase<KvProxyType::CLKCNT>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::CLKCNT::Command;

    /// Both counters; both 0 when the request fails.
    KVAPI_RESULT GetCounters(int32_t* a, int32_t* b);
};

} // namespace Kvapi
