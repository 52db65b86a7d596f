// Spectrum inversion of the I/Q sample path.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyIQINV : public KvProxyBase<KvProxyType::IQINV>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::IQINV::Command;

    KVAPI_RESULT GetInversion(bool* inverted);
    KVAPI_RESULT GetOperationalMode(int* mode);
    /// The flag as a byte (its low 8 bits).
    KVAPI_RESULT SetInversion(int flag);
    KVAPI_RESULT SetOperationalMode(int mode);
};

} // namespace Kvapi
