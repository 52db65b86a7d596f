// Constant-data sink of the DMA throughput test: consumes test data from the host.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyCONSTSINK : public KvProxyBase<KvProxyType::CONSTSINK>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
