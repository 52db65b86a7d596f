// Interface to the Si2166 demodulator chip.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxySI2166ITF : public KvProxyBase<KvProxyType::SI2166ITF>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
