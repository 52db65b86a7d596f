// Network interface of a port with an Ethernet interface, and its network pipes.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyNw : public KvProxyBase<KvProxyType::Nw>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
