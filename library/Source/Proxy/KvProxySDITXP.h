// SDI transmit protocol stage.
#pragma once

#include <array>

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxySDITXP : public KvProxyBase<KvProxyType::SDITXP>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::SDITXP::Command;

    KVAPI_RESULT GetFlags(std::array<bool, 3>* flags);
    /// Link-rate codes 0 to 4.
    KVAPI_RESULT GetRateCode(int* rateCode);
    /// Idle or run.
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT GetConfig(int* rateCode, bool* flag);
    /// The three flags of GetFlags, each as a byte.
    KVAPI_RESULT SetFlags(int flag0, int flag1, int flag2);
    /// The pair that GetConfig reads, in the request of SetFlags: a rate code 0 to 4 and
    /// the flag as a byte.
    KVAPI_RESULT SetConfig(int rateCode, int flag);
    KVAPI_RESULT SetOperationalMode(int mode);
};

} // namespace Kvapi
