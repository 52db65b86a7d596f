// SPI PROM.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxySPIPROM : public KvProxyBase<KvProxyType::SPIPROM>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
