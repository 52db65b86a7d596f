// Noise generator of the I/Q modulator.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyIQNOISE : public KvProxyBase<KvProxyType::IQNOISE>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::IQNOISE::Command;

    /// A reply of one byte.
    KVAPI_RESULT GetParam0(uint8_t* value);
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT SetOperationalMode(int mode);
};

} // namespace Kvapi
