// Sync separator of the reference input.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyLMH1981 : public KvProxyBase<KvProxyType::LMH1981>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
