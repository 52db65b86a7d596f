// Receive ring of a DMA controller: the card writes into a ring in host memory and moves
// its write offset; the host reads behind it and reports its read offset.
#pragma once

#include "Proxy/KvPalCDMAC.h"

namespace Kvapi {

class KvPalCDMAC_Rx : public KvPalCDMAC
{
public:
    static constexpr int RxIdle = 0;
    static constexpr int RxReceive = 1;

    /// std::bad_cast when the proxy is not a KvProxyCDMAC.
    explicit KvPalCDMAC_Rx(KvProxy& proxy) : KvPalCDMAC(proxy) {}

    /// A ring of at least size bytes, rounded up to the block's page multiple.
    KVAPI_RESULT AllocateBuffer(int size) { return AllocateRing(size, KvProxyCDMAC::DirectionRx); }
    /// Refused while receiving.
    KVAPI_RESULT ClearFifo();
    /// 0 idle, 1 receive; starting resets the read offset.
    KVAPI_RESULT SetRxControl(int control);
    /// Refused while receiving.
    KVAPI_RESULT SetDmaMode(int mode);

    /// Both words 0 while idle.
    KVAPI_RESULT GetStatus(int32_t* fifoLoad, int32_t* word1);
    /// KVAPI_E_IDLE while idle.
    KVAPI_RESULT GetCounters(KvDmaCounters* counters);
    /// Bytes the card wrote that the host has not read; 0 while idle.
    KVAPI_RESULT GetFifoLoad(int* load);
    KVAPI_RESULT GetDriverWriteOffset(int* offset);
    KVAPI_RESULT GetReadOffset(int* offset);
    KVAPI_RESULT GetRxControl(int* control);

    /// The next unread byte, the unread bytes and those of them before the ring wraps;
    /// null while idle or when the driver's offset cannot be read.
    uint8_t* GetReadPtr(int* load, int* contiguous);
    uint8_t* GetReadPtr(int* load) { return GetReadPtr(load, nullptr); }
    uint8_t* GetReadPtr() { return GetReadPtr(nullptr, nullptr); }

    /// Copies count unread bytes (a multiple of 4 into a 4-byte aligned destination)
    /// without consuming them.
    KVAPI_RESULT PeekData(void* dst, int count);
    /// Copies and consumes.
    KVAPI_RESULT Read(void* dst, int count);
    /// Consumes without copying.
    KVAPI_RESULT SkipData(int count);
    KVAPI_RESULT SetReadOffset(int offset);

private:
    /// The driver's write offset, checked against the ring.
    KVAPI_RESULT DriverWriteOffset(int32_t* offset);
    int32_t Load(int32_t writeOffset) const
    {
        return int32_t((int64_t(m_bufferSize) + writeOffset - m_readOffset) % m_bufferSize);
    }
    bool Receiving() const { return m_rxControl == RxReceive; }

    int32_t m_readOffset = 0;
    int32_t m_rxControl = RxIdle;
};

} // namespace Kvapi
