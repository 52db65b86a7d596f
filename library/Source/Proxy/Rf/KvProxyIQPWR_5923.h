// I/Q power meter of the 5923 satellite receiver card.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyIQPWR_5923 : public KvProxyBase<KvProxyType::IQPWR_5923>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::IQPWR_5923::Command;

    /// Averaging over 1 (none), 2, 4, 8, 16 or 32 samples.
    KVAPI_RESULT GetAvgLength(int* length);
    /// Any other length gives KVAPI_E_INVALID_ARG.
    KVAPI_RESULT SetAvgLength(int length);
};

} // namespace Kvapi
