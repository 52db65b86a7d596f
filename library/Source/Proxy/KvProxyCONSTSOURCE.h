// Constant-data source of the DMA throughput test: produces test data towards the host.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyCONSTSOURCE : public KvProxyBase<KvProxyType::CONSTSOURCE>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
