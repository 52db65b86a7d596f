// Data-path converter block of a port.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyDATAC : public KvProxyBase<KvProxyType::DATAC>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::DATAC::Command;

    /// 0 idle, 1 standby, 2 run.
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT SetOperationalMode(int mode);
};

} // namespace Kvapi
