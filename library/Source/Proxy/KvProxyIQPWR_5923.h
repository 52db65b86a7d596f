// I/Q power meter of the 5923 satellite receiver card.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyIQPWR_5923 : public KvProxyBase<KvProxyType::IQPWR_5923>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
