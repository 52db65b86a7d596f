// I/Q FIR filter of the 5923 satellite receiver card.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyIQFIR_5923 : public KvProxyBase<KvProxyType::IQFIR_5923>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::IQFIR_5923::Command;

    KVAPI_RESULT GetParam0(int32_t* value);
    KVAPI_RESULT GetParam1(int32_t* value);
    KVAPI_RESULT SetParam2(int32_t value);
};

} // namespace Kvapi
