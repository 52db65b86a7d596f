// I/Q capture of the 5923 satellite receiver card.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyIQCGRAB_5923 : public KvProxyBase<KvProxyType::IQCGRAB_5923>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
