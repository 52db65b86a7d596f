// Multi-image reboot of the board.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyMBCREBOOT : public KvProxyBase<KvProxyType::MBCREBOOT>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
