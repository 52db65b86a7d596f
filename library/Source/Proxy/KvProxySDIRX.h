// SDI receiver with its measurement of the incoming signal.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxySDIRX : public KvProxyBase<KvProxyType::SDIRX>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
