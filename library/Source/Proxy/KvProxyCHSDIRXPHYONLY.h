// Physical layer of a channel SDI receiver, without a receive buffer.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyCHSDIRXPHYONLY : public KvProxyBase<KvProxyType::CHSDIRXPHYONLY>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
