// SDI transmit physical layer.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxySDITXPHY : public KvProxyBase<KvProxyType::SDITXPHY>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
