// Constant-data source of the DMA throughput test: produces test data towards the host.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyCONSTSOURCE : public KvProxyBase<KvProxyType::CONSTSOURCE>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::CONSTSOURCE::Command;

    KVAPI_RESULT GetParam1(uint64_t* value);
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT GetParam3(int32_t* value);
    KVAPI_RESULT GetParam4(int32_t* value);
    KVAPI_RESULT GetParams5(uint64_t a, int32_t b, int32_t* out);
    /// 0 or 1.
    KVAPI_RESULT SetParam6(int value);
    KVAPI_RESULT SetParam7(uint64_t value);
    KVAPI_RESULT SetOperationalMode(int mode);
    KVAPI_RESULT SetParam9(int32_t value);
    KVAPI_RESULT Command10();
    KVAPI_RESULT Command11();
};

} // namespace Kvapi
