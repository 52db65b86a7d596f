// SPI master of the firmware flash.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxySPIMF : public KvProxyBase<KvProxyType::SPIMF>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
