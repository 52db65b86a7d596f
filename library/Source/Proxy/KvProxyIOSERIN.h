// Serial stream input of a port.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyIOSERIN : public KvProxyBase<KvProxyType::IOSERIN>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
