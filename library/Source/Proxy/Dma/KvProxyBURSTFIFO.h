// Burst FIFO between a port's DMA controller and its interface.
#pragma once

#include "Proxy/Dma/KvFifoBlock.h"

namespace Kvapi {

class KvProxyBURSTFIFO : public KvFifoBlock<KvProxyType::BURSTFIFO, KvWire::FbCmd::BURSTFIFO::Command, 4>
{
public:
    using KvFifoBlock::KvFifoBlock;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::BURSTFIFO::Command;

    // GetFifoStatus reads four words; the second is the FIFO load in bytes.

    KVAPI_RESULT GetEventCount(uint32_t* count);
    /// Capability bits 0 and 1, a word, and the FIFO size in bytes (0 or less: none).
    KVAPI_RESULT GetProperties(int* flags, int32_t* w1, int32_t* fifoSize);
    KVAPI_RESULT GetParam6(int* value);
    KVAPI_RESULT SetParam9(int value);
};

} // namespace Kvapi
