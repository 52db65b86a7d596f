// Quad-link mapping block of the SDI receivers.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyST425LR : public KvProxyBase<KvProxyType::ST425LR>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
