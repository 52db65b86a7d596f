// Burst FIFO between a port's DMA controller and its interface.
#pragma once

#include <array>

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyBURSTFIFO : public KvProxyBase<KvProxyType::BURSTFIFO>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::BURSTFIFO::Command;

    /// Two configuration bytes (the low 8 bits of each argument).
    KVAPI_RESULT SetFifoConfig(int a, int b);
    KVAPI_RESULT GetParam1(int* value);
    /// Four words; the second is the FIFO load in bytes.
    KVAPI_RESULT GetFifoStatus(std::array<int32_t, 4>* words);
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT GetEventCount(uint32_t* count);
    /// Capability bits 0 and 1, a word, and the FIFO size in bytes (0 or less: none).
    KVAPI_RESULT GetProperties(int* flags, int32_t* w1, int32_t* fifoSize);
    KVAPI_RESULT GetParam6(int* value);
    KVAPI_RESULT SetParam7(int value);
    KVAPI_RESULT SetOperationalMode(int mode);
    KVAPI_RESULT SetParam9(int value);
};

} // namespace Kvapi
