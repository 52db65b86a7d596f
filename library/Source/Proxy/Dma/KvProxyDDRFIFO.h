// FIFO in the device's DDR memory.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyDDRFIFO : public KvProxyBase<KvProxyType::DDRFIFO>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::DDRFIFO::Command;

    /// The FIFO load in bytes.
    KVAPI_RESULT GetFifoLoad(int32_t* load);
    KVAPI_RESULT GetOperationalMode(int* mode);
    /// The reply words at +8 (a) and +12 (b) and the 64-bit value at +0 (v).
    KVAPI_RESULT GetStatus(int32_t* a, uint64_t* v, int32_t* b);
    KVAPI_RESULT SetOperationalMode(int mode);
};

} // namespace Kvapi
