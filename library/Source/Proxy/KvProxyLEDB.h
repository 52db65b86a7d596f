// LED block of the board.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyLEDB : public KvProxyBase<KvProxyType::LEDB>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
