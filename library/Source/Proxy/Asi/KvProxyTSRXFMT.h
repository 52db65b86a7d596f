// Transport-stream receive formatter.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyTSRXFMT : public KvProxyBase<KvProxyType::TSRXFMT>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::TSRXFMT::Command;

    KVAPI_RESULT GetOperationalMode(int* mode);
    /// 0 or 1.
    KVAPI_RESULT GetRawMode(int* raw);
    /// The driver's 0, 1, 2 read as 0, 2, 3.
    KVAPI_RESULT GetParam2(int* value);
    /// 0..2.
    KVAPI_RESULT GetParam3(int* value);
    KVAPI_RESULT SetOperationalMode(int mode);
    KVAPI_RESULT SetRawMode(int raw);
    KVAPI_RESULT SetParam6(int value);
};

} // namespace Kvapi
