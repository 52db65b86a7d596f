// Clock counter of the board.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyCLKCNT : public KvProxyBase<KvProxyType::CLKCNT>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
