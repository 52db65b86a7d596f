// Genlock controller of the board.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyGENLOCKCTRL : public KvProxyBase<KvProxyType::GENLOCKCTRL>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
