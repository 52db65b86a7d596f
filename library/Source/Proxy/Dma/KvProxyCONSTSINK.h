// Constant-data sink of the DMA throughput test: consumes test data from the host.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyCONSTSINK : public KvProxyBase<KvProxyType::CONSTSINK>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::CONSTSINK::Command;

    KVAPI_RESULT GetParam0(bool* flag);
    KVAPI_RESULT GetParam1(int32_t* value);
    /// 0 or 1.
    KVAPI_RESULT GetParam2(int* value);
    KVAPI_RESULT GetParam3(uint64_t* value);
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT GetParam5(int32_t* value);
    KVAPI_RESULT GetParam6(int32_t* value);
    KVAPI_RESULT GetParams7(int32_t a, int32_t b, int32_t c, int32_t* out1, int32_t* out2);
    /// The low 8 bits of the value.
    KVAPI_RESULT SetParam8(int value);
    /// 0 or 1.
    KVAPI_RESULT SetParam9(int value);
    KVAPI_RESULT SetParam10(uint64_t value);
    KVAPI_RESULT SetOperationalMode(int mode);
    KVAPI_RESULT SetParam12(int32_t value);
    KVAPI_RESULT Command13();
    KVAPI_RESULT Command14();
};

} // namespace Kvapi
