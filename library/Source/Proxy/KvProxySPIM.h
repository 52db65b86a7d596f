// SPI master.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxySPIM : public KvProxyBase<KvProxyType::SPIM>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
