// What the receive and the transmit ring of a DMA controller share: the ring buffer in
// host memory that the block is given, and the requests that need no direction.
#pragma once

#include "Proxy/Core/KvPalRing.h"
#include "Proxy/Dma/KvProxyCDMAC.h"

namespace Kvapi {

class KvPalCDMAC : public KvPalRing<KvProxyCDMAC>
{
public:
    /// Ring buffers are page aligned and a whole number of the block's page multiple.
    static constexpr int32_t PageSize = KvRingPageSize;

    /// Releases a ring that still exists; the proxy belongs to the application function.
    ~KvPalCDMAC() override;

    /// Idle, unregister and free the ring; command results are ignored. Always 0.
    KVAPI_RESULT ReleaseBuffer();
    KVAPI_RESULT ClearFlags();

protected:
    explicit KvPalCDMAC(KvProxy& proxy) : KvPalRing(proxy) {}

    /// A ring of at least size bytes registered for the direction; this object allocates
    /// it page aligned and frees it.
    KVAPI_RESULT AllocateRing(int size, int direction);
};

} // namespace Kvapi
