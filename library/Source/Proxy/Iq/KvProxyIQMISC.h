// Mixed controls of the I/Q modulator: test tone, noise level, gain and output.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyIQMISC : public KvProxyBase<KvProxyType::IQMISC>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::IQMISC::Command;

    /// Full-scale noise level: a linear amplitude factor.
    static constexpr int32_t NoiseFullScale = 0x3FFFF;

    KVAPI_RESULT GetFlags(bool* flag0, bool* flag1);
    KVAPI_RESULT GetParam1(int32_t* value);
    KVAPI_RESULT GetParam2(int32_t* value);
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT GetParam4(int32_t* value);
    KVAPI_RESULT GetOutputFlag(bool* flag);
    /// Output mode 0..5.
    KVAPI_RESULT GetOutputMode(int* mode);
    /// Two bytes (the low 8 bits of each argument).
    KVAPI_RESULT SetTestTone(int a, int b);
    KVAPI_RESULT SetNoiseLevel(int32_t level);
    KVAPI_RESULT SetParam9(int32_t value);
    KVAPI_RESULT SetOperationalMode(int mode);
    KVAPI_RESULT SetGain(int32_t gain);
    /// The flag as a byte (its low 8 bits).
    KVAPI_RESULT SetOutputFlag(int flag);
    KVAPI_RESULT SetOutputMode(int mode);
};

} // namespace Kvapi
