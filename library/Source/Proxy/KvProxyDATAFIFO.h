// Data FIFO of a port's stream path.
#pragma once

#include <array>

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyDATAFIFO : public KvProxyBase<KvProxyType::DATAFIFO>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::DATAFIFO::Command;

    /// Two configuration bytes (the low 8 bits of each argument).
    KVAPI_RESULT SetFifoConfig(int a, int b);
    KVAPI_RESULT GetParam1(int* value);
    KVAPI_RESULT GetFifoStatus(std::array<int32_t, 3>* words);
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT GetParam4(int32_t* value);
    KVAPI_RESULT GetEventCount(int32_t* count);
    /// Capability bits 0 and 1 and four words.
    KVAPI_RESULT GetProperties(int* flags, std::array<int32_t, 4>* words);
    KVAPI_RESULT SetParam7(int value);
    KVAPI_RESULT SetOperationalMode(int mode);
};

} // namespace Kvapi
