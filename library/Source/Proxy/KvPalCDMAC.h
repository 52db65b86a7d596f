// What the receive and the transmit ring of a DMA controller share: the ring buffer in
// host memory that the block is given, and the requests that need no direction.
#pragma once

#include "Proxy/KvPalSpecific.h"
#include "Proxy/KvProxyCDMAC.h"

namespace Kvapi {

class KvPalCDMAC : public KvPalSpecific<KvProxyCDMAC>
{
public:
    /// Ring buffers are page aligned and a whole number of the block's page multiple.
    static constexpr int32_t PageSize = 4096;
    /// Transfers are whole 32-bit words.
    static constexpr int32_t Granule = 4;

    /// Releases a ring that still exists; the proxy belongs to the application function.
    ~KvPalCDMAC() override;

    /// Idle, unregister and free the ring; command results are ignored. Always 0.
    KVAPI_RESULT ReleaseBuffer();
    KVAPI_RESULT ClearFlags();
    KVAPI_RESULT GetBuffer(uint8_t** buffer);
    KVAPI_RESULT GetBufferSize(int* size);
    /// The usable bytes: the ring less the block's reserve.
    KVAPI_RESULT GetFifoSize(int* size);

protected:
    explicit KvPalCDMAC(KvProxy& proxy) : KvPalSpecific(proxy) {}

    /// A ring of at least size bytes registered for the direction.
    KVAPI_RESULT AllocateRing(int size, int direction);
    bool HasBuffer() const { return m_buffer != nullptr; }
    /// A ring offset moved by count bytes.
    int32_t Advance(int32_t offset, int32_t count) const
    {
        return int32_t((int64_t(offset) + count) % m_bufferSize);
    }
    /// A driver offset, which must lie inside the ring.
    KVAPI_RESULT CheckDriverOffset(uint32_t offset, int32_t* out) const;
    /// Copies count bytes between a caller buffer and the ring at offset, wrapping at the end.
    void CopyFromRing(int32_t offset, uint8_t* dst, int32_t count) const;
    void CopyToRing(int32_t offset, const uint8_t* src, int32_t count);

    uint8_t* m_buffer = nullptr;  // owned; 4096-byte aligned
    int32_t m_bufferSize = 0;
    int32_t m_fifoSize = 0;
};

} // namespace Kvapi
