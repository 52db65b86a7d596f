// 12G-SDI demultiplexer.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

// Commands 0 and 1 read the operational mode and the mode code; each setter's number is its
// getter's plus 2.
class KvProxySDIDMX12G : public KvProxyBase<KvProxyType::SDIDMX12G>
{
public:
    using KvProxyBase::KvProxyBase;

    KVAPI_RESULT GetOperationalMode(int* mode) { return GetOpMode(IoctlCode, 0, KvOpModes::ThreeState, mode); }
    /// Codes 0 to 4.
    KVAPI_RESULT GetMode(int* code) { return GetRange(IoctlCode, 1, 0, LastMode, code); }
    KVAPI_RESULT SetOperationalMode(int mode) { return SetOpMode(IoctlCode, 2, KvOpModes::ThreeState, mode); }
    KVAPI_RESULT SetMode(int code) { return SetRange(IoctlCode, 3, 0, LastMode, code); }

private:
    // Bounds both GetMode and SetMode, so a change here alters what is read and written alike.
    static constexpr int LastMode = 4;
};

} // namespace Kvapi
