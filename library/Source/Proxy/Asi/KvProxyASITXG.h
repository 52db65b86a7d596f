// ASI transmitter of a port.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyASITXG : public KvProxyBase<KvProxyType::ASITXG>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::ASITXG::Command;

    /// 0 or 1.
    KVAPI_RESULT GetParam0(int* value);
    KVAPI_RESULT GetOperationalMode(int* mode);
    /// 0 or 1.
    KVAPI_RESULT SetParam2(int value);
    KVAPI_RESULT SetOperationalMode(int mode);
    KVAPI_RESULT ClearFlags();
};

} // namespace Kvapi
