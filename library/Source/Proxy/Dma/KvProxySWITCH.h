// Data-path switch.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxySWITCH : public KvProxyBase<KvProxyType::SWITCH>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::SWITCH::Command;

    KVAPI_RESULT GetParams0(int32_t* a, int32_t* b);
    KVAPI_RESULT GetParams1(int32_t* a, int32_t* b);
    /// Connects an input to an output.
    KVAPI_RESULT SetPosition(int32_t input, int32_t output);
    KVAPI_RESULT Command3();
    /// Two-state: idle or run.
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT SetOperationalMode(int mode);

private:
    KVAPI_RESULT GetPair(int32_t command, int32_t* a, int32_t* b);
};

} // namespace Kvapi
