// 12G-to-3G SDI converter.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyS12GTO3G : public KvProxyBase<KvProxyType::S12GTO3G>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
