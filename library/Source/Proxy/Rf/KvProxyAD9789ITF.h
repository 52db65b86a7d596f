// Interface to the AD9789 modulator DAC of the I/Q modulator cards.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyAD9789ITF : public KvProxyBase<KvProxyType::AD9789ITF>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::AD9789ITF::Command;

    /// 0 idle, 1 standby, 2 run.
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT SetOperationalMode(int mode);
};

} // namespace Kvapi
