// Keep-alive block of the board.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyKA : public KvProxyBase<KvProxyType::KA>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
