// 12G-SDI multiplexer.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxySDIMUX12G : public KvProxyBase<KvProxyType::SDIMUX12G>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
