// DiSEqC controller of a satellite input.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyDISEQC : public KvProxyBase<KvProxyType::DISEQC>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
