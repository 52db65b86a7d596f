// Power meter of the I/Q sample path.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyIQPWR : public KvProxyBase<KvProxyType::IQPWR>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::IQPWR::Command;

    KVAPI_RESULT GetOperationalMode(int* mode);
    /// The RMS level: the square root of the block's mean square.
    KVAPI_RESULT GetPower(double* rms);
    /// The averaging length in samples, a power of two.
    KVAPI_RESULT GetAvgLength(int32_t* length);
    KVAPI_RESULT SetOperationalMode(int mode);
    /// A power of two from 1 to 2^30.
    KVAPI_RESULT SetAvgLength(int length);
};

} // namespace Kvapi
