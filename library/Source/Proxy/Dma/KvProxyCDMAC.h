// DMA controller of a port: moves stream data between a ring in host memory and the
// port's FIFO.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

/// The controller's four transfer counters, passed through as the driver gives them.
struct KvDmaCounters
{
    uint64_t m_value[4] = {};
};

class KvProxyCDMAC : public KvProxyBase<KvProxyType::CDMAC>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::CDMAC::Command;

    static constexpr int DirectionRx = 0;
    static constexpr int DirectionTx = 1;
    /// Capability bits of GetProperties.
    static constexpr int CanReceive = 1;
    static constexpr int CanTransmit = 2;

    /// Registers a ring of size bytes for a direction (0 receive, 1 transmit).
    KVAPI_RESULT RegisterBuffer(void* buffer, int size, int direction);
    KVAPI_RESULT ClearFlags();
    KVAPI_RESULT ReleaseBuffer();
    /// The load of the block's own FIFO in bytes, and a second word.
    KVAPI_RESULT GetStatus(int32_t* fifoLoad, int32_t* word1);
    KVAPI_RESULT GetCounters(KvDmaCounters* counters);
    /// Capability bits, page multiple (in 4096-byte pages), reserve (in bits) and the size
    /// of the block's own FIFO in bytes.
    KVAPI_RESULT GetProperties(int* flags, int32_t* pageMultiple, int32_t* reserveBits,
                               int32_t* fifoSize);
    /// The driver's write offset in a receive ring.
    KVAPI_RESULT GetWriteOffset(uint32_t* offset);
    /// State 0, 2 or 3; w1 with bits 0 and 1 exchanged; w2 & 7.
    KVAPI_RESULT GetParams7(int* state, uint32_t* w1, uint32_t* w2);
    /// The driver's read offset in a transmit ring.
    KVAPI_RESULT GetReadOffset(uint32_t* offset);
    KVAPI_RESULT ClearFifo();
    KVAPI_RESULT SetOperationalMode(int mode);
    /// The host's read offset in a receive ring.
    KVAPI_RESULT SetReadOffset(int32_t offset);
    /// DMA mode 0, 1 or 2.
    KVAPI_RESULT SetDmaMode(int mode);
    /// The host's write offset in a transmit ring.
    KVAPI_RESULT SetWriteOffset(int32_t offset);
    KVAPI_RESULT Command14();
};

} // namespace Kvapi
