// Reboot of the board.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyREBOOT : public KvProxyBase<KvProxyType::REBOOT>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::REBOOT::Command;

    KVAPI_RESULT Reboot(int32_t value);
};

} // namespace Kvapi
