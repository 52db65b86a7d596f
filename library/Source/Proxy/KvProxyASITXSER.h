// ASI transmit serialiser of a port.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyASITXSER : public KvProxyBase<KvProxyType::ASITXSER>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
