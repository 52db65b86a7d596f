// SDI receive protocol stage.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxySDIRXP : public KvProxyBase<KvProxyType::SDIRXP>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
