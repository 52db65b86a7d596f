// Interface to the Si2166 demodulator chip.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

struct KvSi2166Config
{
    /// 0 or 1.
    int m_enable = 0;
    int32_t m_value = 0;
};

class KvProxySI2166ITF : public KvProxyBase<KvProxyType::SI2166ITF>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::SI2166ITF::Command;

    /// Reads idle, standby or run, although only idle and run can be set.
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT SetOperationalMode(int mode);
    /// An enable word other than 0 and 1 gives KVAPI_E_DEV_DRIVER.
    KVAPI_RESULT GetConfig(KvSi2166Config* config);
    /// An enable other than 0 and 1 gives KVAPI_E_INVALID_ARG.
    KVAPI_RESULT SetEnable(const KvSi2166Config& config);
};

} // namespace Kvapi
