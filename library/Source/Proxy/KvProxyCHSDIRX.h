// Channel SDI receiver that writes received frames into a receive ring the driver maps
// into the process.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyCHSDIRX : public KvProxyBase<KvProxyType::CHSDIRX>
{
public:
    using KvProxyBase::KvProxyBase;

protected:
    // The receive ring that this block's own commands map: none at creation.
    uint8_t* m_ringAddress = nullptr;
    uint32_t m_ringSize = 0;
};

} // namespace Kvapi
