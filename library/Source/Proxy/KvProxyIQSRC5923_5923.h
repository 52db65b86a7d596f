// I/Q sample source of the 5923 satellite receiver card.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyIQSRC5923_5923 : public KvProxyBase<KvProxyType::IQSRC5923_5923>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
