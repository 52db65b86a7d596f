// ASI receiver of a port.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyASIRX : public KvProxyBase<KvProxyType::ASIRX>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::ASIRX::Command;

    /// Two-state: 0 idle or 2 run.
    KVAPI_RESULT GetOperationalMode(int* mode);
    /// 0 or 1.
    KVAPI_RESULT GetRawMode(int* raw);
    /// 0, 2 or 3.
    KVAPI_RESULT GetPolarityCtrl(int* code);
    /// Lock state 0, 2 or 3; two flags as 0 or 1; polarity -1, 0 or 1. An unknown polarity
    /// gives KVAPI_E_DEV_DRIVER after the other three outputs are written.
    KVAPI_RESULT GetStatus(int* lock, int* flag1, int* flag2, int* polarity);
    /// 0, 1 or 2.
    KVAPI_RESULT GetParam4(int* code);
    KVAPI_RESULT GetParam5(uint32_t* value);
    KVAPI_RESULT GetParam6(uint32_t* value);
    /// 0 or 2: the receiver has no standby.
    KVAPI_RESULT SetOperationalMode(int mode);
    KVAPI_RESULT SetRawMode(int raw);
    KVAPI_RESULT SetPolarityCtrl(int code);
    KVAPI_RESULT SetParam10(int code);
};

} // namespace Kvapi
