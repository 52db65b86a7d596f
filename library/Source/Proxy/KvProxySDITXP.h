// SDI transmit protocol stage.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxySDITXP : public KvProxyBase<KvProxyType::SDITXP>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
