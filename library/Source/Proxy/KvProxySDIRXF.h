// SDI receive framer.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxySDIRXF : public KvProxyBase<KvProxyType::SDIRXF>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
