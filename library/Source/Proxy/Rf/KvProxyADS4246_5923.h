// ADS4246 ADC of the 5923 satellite receiver card.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyADS4246_5923 : public KvProxyBase<KvProxyType::ADS4246_5923>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::ADS4246_5923::Command;

    /// Two-state: idle or run.
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT SetOperationalMode(int mode);
};

} // namespace Kvapi
