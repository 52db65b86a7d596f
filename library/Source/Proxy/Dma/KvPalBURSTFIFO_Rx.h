// Burst FIFO of a port's receive path (overflow).
#pragma once

#include "Proxy/Dma/KvPalBURSTFIFO.h"

namespace Kvapi {

class KvPalBURSTFIFO_Rx : public KvPalBURSTFIFO
{
public:
    /// std::bad_cast when the proxy is not a KvProxyBURSTFIFO.
    explicit KvPalBURSTFIFO_Rx(const KvProxy& proxy) : KvPalBURSTFIFO(proxy) {}
};

} // namespace Kvapi
