// Data-path converter block of a port.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyDATAC : public KvProxyBase<KvProxyType::DATAC>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
