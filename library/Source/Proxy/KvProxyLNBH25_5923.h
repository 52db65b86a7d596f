// Receiver block of the 5923 with symbol rate, carrier offset and level ratio.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyLNBH25_5923 : public KvProxyBase<KvProxyType::LNBH25_5923>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
