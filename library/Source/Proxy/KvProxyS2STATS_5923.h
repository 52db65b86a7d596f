// Receiver block of the 5923 that returns pairs of 16-bit values.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyS2STATS_5923 : public KvProxyBase<KvProxyType::S2STATS_5923>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
