// 12G-SDI demultiplexer.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxySDIDMX12G : public KvProxyBase<KvProxyType::SDIDMX12G>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
