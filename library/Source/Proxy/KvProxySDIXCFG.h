// SDI port configuration block.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxySDIXCFG : public KvProxyBase<KvProxyType::SDIXCFG>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
