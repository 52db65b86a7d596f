// SDI transmit framer.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxySDITXF : public KvProxyBase<KvProxyType::SDITXF>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
