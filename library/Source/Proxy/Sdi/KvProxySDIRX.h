// SDI receiver with its measurement of the incoming signal.
#pragma once

#include "Proxy/Core/KvProxyBase.h"
#include "Proxy/Sdi/KvSdiRxStatus.h"

namespace Kvapi {

class KvProxySDIRX : public KvProxyBase<KvProxyType::SDIRX>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::SDIRX::Command;

    /// Link-rate codes 0 to 4.
    KVAPI_RESULT GetRateCode0(int* rateCode);
    /// Idle or run.
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT GetFlag2(int* value);
    KVAPI_RESULT GetRateCode3(int* rateCode);
    KVAPI_RESULT SetOperationalMode(int mode);
    /// 0 or 1.
    KVAPI_RESULT SetFlag6(int value);
    KVAPI_RESULT SetRateCode(int rateCode);
    /// All four detection flags.
    KVAPI_RESULT GetStatus(KvSdiRxStatus* status);
};

} // namespace Kvapi
