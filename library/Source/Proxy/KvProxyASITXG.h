// ASI transmitter of a port.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyASITXG : public KvProxyBase<KvProxyType::ASITXG>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
