// AD5320 DAC of the 5923 satellite receiver card.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyAD5320_5923 : public KvProxyBase<KvProxyType::AD5320_5923>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
