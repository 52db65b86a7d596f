// SDI receive protocol stage.
#pragma once

#include "Proxy/Core/KvProxyBase.h"
#include "Proxy/Sdi/KvSdiRxStatus.h"

namespace Kvapi {

class KvProxySDIRXP : public KvProxyBase<KvProxyType::SDIRXP>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::SDIRXP::Command;

    KVAPI_RESULT GetParam0(int32_t* value);
    /// Link-rate codes 0 to 4.
    KVAPI_RESULT GetRateCode1(int* rateCode);
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT GetRateCode3(int* rateCode);
    KVAPI_RESULT SetOperationalMode(int mode);
    /// A code outside 0 to 4 is KVAPI_E_DEV_DRIVER, as this block has always answered it.
    KVAPI_RESULT SetRateCode(int rateCode);
    /// Detection flags 1 to 3; the reply has no word 0.
    KVAPI_RESULT GetStatus(KvSdiRxStatus* status);
};

} // namespace Kvapi
