// Clock-domain crossing of a port's data path.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyDATACDC : public KvProxyBase<KvProxyType::DATACDC>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::DATACDC::Command;

    /// 0 idle, 1 standby, 2 run.
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT SetOperationalMode(int mode);
};

} // namespace Kvapi
