// What the receive and the transmit burst-FIFO access objects share: latched FIFO flags,
// the FIFO load and the FIFO size.
#pragma once

#include "Proxy/Dma/KvPalLatchedFifo.h"

namespace Kvapi {

class KvPalBURSTFIFO : public KvPalLatchedFifo<KvProxyBURSTFIFO>
{
public:
    /// The FIFO load in bytes.
    KVAPI_RESULT GetFifoLoad(int* load);
    /// The FIFO size in bytes; 0 or less when the block reports none.
    KVAPI_RESULT GetFifoSize(int* size);

protected:
    explicit KvPalBURSTFIFO(const KvProxy& proxy) : KvPalLatchedFifo(proxy) {}
};

} // namespace Kvapi
