// Interpolating up-converter of the I/Q sample path.
#pragma once

#include <array>

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyIQUP : public KvProxyBase<KvProxyType::IQUP>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::IQUP::Command;

    KVAPI_RESULT GetParam0(int32_t* value);
    KVAPI_RESULT GetConfig(std::array<int32_t, 3>* words);
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT SetPhaseOffset(int32_t value);
    KVAPI_RESULT SetConfig(const std::array<int32_t, 3>& words);
    KVAPI_RESULT SetOperationalMode(int mode);
};

} // namespace Kvapi
