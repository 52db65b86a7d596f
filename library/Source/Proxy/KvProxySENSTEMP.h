// Temperature sensor.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxySENSTEMP : public KvProxyBase<KvProxyType::SENSTEMP>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
