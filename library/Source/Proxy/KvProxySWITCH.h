// Data-path switch.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxySWITCH : public KvProxyBase<KvProxyType::SWITCH>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
