// Parallel stream input of a port.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyIOPARIN : public KvProxyBase<KvProxyType::IOPARIN>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
