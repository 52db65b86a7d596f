// 12G-SDI demultiplexer.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

// Reads and sets the operational mode and a separate mode code through the base class's helpers.
// Reading and setting the code share one range, so the two cannot drift apart.
class KvProxySDIDMX12G : public KvProxyBase<KvProxyType::SDIDMX12G>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::SDIDMX12G::Command;

    KVAPI_RESULT GetOperationalMode(int* mode) { return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode); }
    /// Codes 0 to 4.
    KVAPI_RESULT GetMode(int* code) { return GetRange(IoctlCode, Cmd::GetMode, 0, LastMode, code); }
    KVAPI_RESULT SetOperationalMode(int mode) { return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode); }
    KVAPI_RESULT SetMode(int code) { return SetRange(IoctlCode, Cmd::SetMode, 0, LastMode, code); }

private:
    // The highest code; raising it widens GetMode and SetMode together. They can use it above its
    // declaration because member function bodies see the complete class.
    static constexpr int LastMode = 4;
};

} // namespace Kvapi
