// GPS time receiver of the board.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyGPSTIME : public KvProxyBase<KvProxyType::GPSTIME>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::GPSTIME::Command;

    /// locked is true when the driver's word is 1.
    KVAPI_RESULT GetStatus(uint32_t* a, bool* locked, int32_t* c, uint32_t* d);
    KVAPI_RESULT GetParam1(int32_t* value);
    KVAPI_RESULT GetParam2(bool* flag);
    /// The low 8 bits of the value.
    KVAPI_RESULT SetParam3(int value);
};

} // namespace Kvapi
