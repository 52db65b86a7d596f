// Receive ring of a DMA controller: the card writes into a ring in host memory and moves
// its write offset; the host reads behind it and reports its read offset.
#pragma once

#include "Proxy/Dma/KvPalCDMAC.h"
#include "Proxy/Core/KvPalRxRing.h"

namespace Kvapi {

class KvPalCDMAC_Rx : public KvPalRxRing<KvPalCDMAC>
{
public:
    /// std::bad_cast when the proxy is not a KvProxyCDMAC.
    explicit KvPalCDMAC_Rx(KvProxy& proxy) : KvPalRxRing(proxy) {}

    /// A ring of at least size bytes, rounded up to the block's page multiple.
    KVAPI_RESULT AllocateBuffer(int size) { return AllocateRing(size, KvProxyCDMAC::DirectionRx); }
    /// Refused while receiving.
    KVAPI_RESULT ClearFifo();
    /// Refused while receiving.
    KVAPI_RESULT SetDmaMode(int mode);

    /// Both words 0 while idle.
    KVAPI_RESULT GetStatus(int32_t* fifoLoad, int32_t* word1);
    /// KVAPI_E_IDLE while idle.
    KVAPI_RESULT GetCounters(KvDmaCounters* counters);
};

} // namespace Kvapi
