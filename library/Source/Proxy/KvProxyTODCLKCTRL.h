// Time-of-day clock control.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyTODCLKCTRL : public KvProxyBase<KvProxyType::TODCLKCTRL>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
