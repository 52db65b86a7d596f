// Burst FIFO of a port's transmit path (underflow).
#pragma once

#include "Proxy/Dma/KvPalBURSTFIFO.h"

namespace Kvapi {

class KvPalBURSTFIFO_Tx : public KvPalBURSTFIFO
{
public:
    /// std::bad_cast when the proxy is not a KvProxyBURSTFIFO.
    explicit KvPalBURSTFIFO_Tx(const KvProxy& proxy) : KvPalBURSTFIFO(proxy) {}

    /// The FIFO's size in bytes; 0 or less when there is none.
    KVAPI_RESULT GetCapacity(int* size) { return GetFifoSize(size); }
    /// Its current fill level in bytes.
    KVAPI_RESULT GetLevel(int* level) { return GetFifoLoad(level); }
};

} // namespace Kvapi
