// Keep-alive block of the board.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyKA : public KvProxyBase<KvProxyType::KA>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::KA::Command;

    /// Two flags (nonzero reply words) around one value.
    KVAPI_RESULT GetStatus(bool* flag0, int32_t* value, bool* flag2);
    KVAPI_RESULT Trigger();
    /// The flag as a byte (its low 8 bits).
    KVAPI_RESULT SetConfig(int flag, int32_t value);
};

} // namespace Kvapi
