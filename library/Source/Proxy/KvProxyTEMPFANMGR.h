// Temperature and fan manager.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyTEMPFANMGR : public KvProxyBase<KvProxyType::TEMPFANMGR>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
