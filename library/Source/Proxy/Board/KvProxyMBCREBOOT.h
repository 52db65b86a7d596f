// Multi-image reboot of the board.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyMBCREBOOT : public KvProxyBase<KvProxyType::MBCREBOOT>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::MBCREBOOT::Command;

    /// The low 32 bits of location are the flash address of the firmware-image directory.
    KVAPI_RESULT GetImageDirectory(int64_t* location, uint64_t* v);
    KVAPI_RESULT GetParams1(uint64_t* a, uint64_t* b);
    KVAPI_RESULT Reboot(uint64_t image);
};

} // namespace Kvapi
