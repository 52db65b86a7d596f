// JESD204 link to the data converter.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyIQJESD : public KvProxyBase<KvProxyType::IQJESD>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::IQJESD::Command;

    KVAPI_RESULT Command0();
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT GetFlag2(bool* flag);
    KVAPI_RESULT Command3();
    KVAPI_RESULT SetOperationalMode(int mode);
    /// The flag as a byte (its low 8 bits).
    KVAPI_RESULT SetFlag5(int flag);
};

} // namespace Kvapi
