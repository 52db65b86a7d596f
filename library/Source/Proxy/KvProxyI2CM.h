// I2C master.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyI2CM : public KvProxyBase<KvProxyType::I2CM>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
