// ASI receiver of a port.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyASIRX : public KvProxyBase<KvProxyType::ASIRX>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
