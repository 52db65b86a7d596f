// Named general-purpose IO of the board.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyGPIO : public KvProxyBase<KvProxyType::GPIO>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
