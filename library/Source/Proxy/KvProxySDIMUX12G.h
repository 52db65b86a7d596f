// 12G-SDI multiplexer.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxySDIMUX12G : public KvProxyBase<KvProxyType::SDIMUX12G>
{
public:
    using KvProxyBase::KvProxyBase;

    KVAPI_RESULT GetOperationalMode(int* mode) { return GetOpMode(IoctlCode, 0, KvOpModes::ThreeState, mode); }
    // The setter is command 2, as in KvProxySDIDMX12G, and not the number after the getter's 0.
    KVAPI_RESULT SetOperationalMode(int mode) { return SetOpMode(IoctlCode, 2, KvOpModes::ThreeState, mode); }
};

} // namespace Kvapi
