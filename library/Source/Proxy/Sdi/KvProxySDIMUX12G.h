// 12G-SDI multiplexer.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

// Reads and sets the multiplexer's operating mode; both directions name the same ThreeState set,
// so a change to the accepted modes has to be made in both.
class KvProxySDIMUX12G : public KvProxyBase<KvProxyType::SDIMUX12G>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::SDIMUX12G::Command;

    KVAPI_RESULT GetOperationalMode(int* mode) { return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode); }
    KVAPI_RESULT SetOperationalMode(int mode) { return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode); }
};

} // namespace Kvapi
