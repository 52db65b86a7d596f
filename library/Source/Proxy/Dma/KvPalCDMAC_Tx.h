// Transmit ring of a DMA controller: the host writes into a ring in host memory and moves
// its write offset; the card reads behind it and moves its read offset.
#pragma once

#include "Proxy/Dma/KvPalCDMAC.h"

namespace Kvapi {

class KvPalCDMAC_Tx : public KvPalCDMAC
{
public:
    static constexpr int TxIdle = 1;
    static constexpr int TxHold = 2;
    static constexpr int TxSend = 3;

    /// std::bad_cast when the proxy is not a KvProxyCDMAC.
    explicit KvPalCDMAC_Tx(KvProxy& proxy) : KvPalCDMAC(proxy) {}

    /// A ring of at least size bytes, rounded up to the block's page multiple.
    KVAPI_RESULT AllocateBuffer(int size) { return AllocateRing(size, KvProxyCDMAC::DirectionTx); }
    /// Only while idle.
    KVAPI_RESULT ClearFifo();
    /// 1 idle, 2 hold, 3 send. Only leaving idle resets the write offset; hold keeps the
    /// ring's data while the block does not run.
    KVAPI_RESULT SetTxControl(int control);
    /// Refused while sending.
    KVAPI_RESULT SetDmaMode(int mode);

    /// Both words 0 while idle.
    KVAPI_RESULT GetStatus(int32_t* fifoLoad, int32_t* word1);
    /// KVAPI_E_IDLE unless sending.
    KVAPI_RESULT GetCounters(KvDmaCounters* counters);
    /// The size of the block's own FIFO.
    KVAPI_RESULT GetHwFifoSize(int* size);
    /// Bytes that may still be queued; the usable size while idle.
    KVAPI_RESULT GetFreeSpace(int* free);
    /// Bytes queued that the card has not taken; 0 while idle.
    KVAPI_RESULT GetFifoLoad(int* load);
    /// The free space and the part of it before the ring wraps.
    KVAPI_RESULT GetFreeAndContiguous(int* free, int* contiguous);
    KVAPI_RESULT GetDriverReadOffset(int* offset);
    KVAPI_RESULT GetWriteOffset(int* offset);
    KVAPI_RESULT GetTxControl(int* control);

    /// Where the caller may write itself (then CommitData); null while idle or when the
    /// driver's offset cannot be read.
    uint8_t* GetWritePtr(int* free, int* contiguous);
    uint8_t* GetWritePtr(int* free);
    /// Without asking the driver.
    uint8_t* GetWritePtr();
    /// A position in the ring and the bytes from it to the ring's end.
    uint8_t* GetPtrAt(int offset, int* bytesToEnd);
    uint8_t* GetPtrAt(int offset) { return GetPtrAt(offset, nullptr); }

    /// Queues count bytes (a multiple of 4 from a 4-byte aligned source); never closer than
    /// 4 bytes behind the card's read offset, so a full ring differs from an empty one.
    KVAPI_RESULT Write(const void* src, int count);
    /// Queues count bytes written through GetWritePtr.
    KVAPI_RESULT CommitData(int count);
    KVAPI_RESULT SetWriteOffset(int offset);

    // The names the matrix transmit channel uses for the operations above.
    uint8_t* PointerAt(int offset, int* bytesToEnd)
    {
        uint8_t* p = GetPtrAt(offset, bytesToEnd);
        if (p == nullptr && bytesToEnd != nullptr)
            *bytesToEnd = 0;
        return p;
    }
    KVAPI_RESULT GetFreeBytes(int* free) { return GetFreeSpace(free); }
    KVAPI_RESULT GetQueuedBytes(int* queued) { return GetFifoLoad(queued); }
    uint8_t* GetWritePtrAndSpace(int* free, int* contiguous) { return GetWritePtr(free, contiguous); }
    /// The controller's own FIFO size: the fill target of a path without a burst FIFO.
    KVAPI_RESULT GetDmaUnitSize(int* size) { return GetHwFifoSize(size); }

private:
    /// The driver's read offset, checked against the ring.
    KVAPI_RESULT DriverReadOffset(int32_t* offset);
    KVAPI_RESULT FreeSpace(int32_t* free);
    bool Idle() const { return m_txControl == TxIdle; }

    int32_t m_writeOffset = 0;
    int32_t m_txControl = TxIdle;
};

} // namespace Kvapi
