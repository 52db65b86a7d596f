// Clock-domain crossing of a port's data path.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyDATACDC : public KvProxyBase<KvProxyType::DATACDC>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
