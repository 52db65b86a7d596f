// Sample unpacker of the I/Q sample path.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyIQUNPCK : public KvProxyBase<KvProxyType::IQUNPCK>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::IQUNPCK::Command;

    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT GetParam1(int* value);
    KVAPI_RESULT SetOperationalMode(int mode);
    /// 0 or 1.
    KVAPI_RESULT SetPackMode(int value);
};

} // namespace Kvapi
