// AD5320 DAC of the 5923 satellite receiver card.
#pragma once

#include <array>

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyAD5320_5923 : public KvProxyBase<KvProxyType::AD5320_5923>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::AD5320_5923::Command;

    /// A flag 0 or 1 (else KVAPI_E_DEV_DRIVER) and a value.
    KVAPI_RESULT GetParams0(int* flag, int32_t* value);
    KVAPI_RESULT GetParams1(std::array<int32_t, 5>* words);
    KVAPI_RESULT GetParams2(int* flag, int32_t* value);
    /// Two-state: idle or run.
    KVAPI_RESULT GetOperationalMode(int* mode);
    /// The flag must be 0 or 1.
    KVAPI_RESULT SetParams4(int flag, int32_t value);
    KVAPI_RESULT SetParams5(const std::array<int32_t, 5>& words);
    KVAPI_RESULT SetOperationalMode(int mode);

private:
    KVAPI_RESULT GetFlagAndValue(int32_t command, int* flag, int32_t* value);
};

} // namespace Kvapi
