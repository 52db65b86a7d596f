// Accumulating FIFO of the DMA throughput test.
#pragma once

#include <vector>

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyACCUFIFO : public KvProxyBase<KvProxyType::ACCUFIFO>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::ACCUFIFO::Command;

    KVAPI_RESULT GetParam0(uint32_t* value);
    KVAPI_RESULT GetParam1(uint32_t* value);
    /// The first word, and whether the second is nonzero.
    KVAPI_RESULT GetParams2(int32_t* value, bool* flag);
    KVAPI_RESULT GetParam3(uint32_t* value);
    /// Up to capacity values; more than that gives KVAPI_E_OUTBUF_TOO_SMALL. The vector is
    /// emptied first.
    KVAPI_RESULT GetValues(std::vector<int32_t>* values, int capacity);
    KVAPI_RESULT Command5();
    KVAPI_RESULT SetParam6(int32_t value);
    KVAPI_RESULT SetParam7(int32_t value);
};

} // namespace Kvapi
