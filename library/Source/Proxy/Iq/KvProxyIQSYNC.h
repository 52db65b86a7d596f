// Synchronisation block of the I/Q sample path.
#pragma once

#include <array>

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyIQSYNC : public KvProxyBase<KvProxyType::IQSYNC>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::IQSYNC::Command;

    /// The synchronised state of GetStatus.
    static constexpr int StateSynchronised = 2;

    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT GetParams1(std::array<int32_t, 3>* words);
    /// State 0..3 and three words.
    KVAPI_RESULT GetStatus(int* state, std::array<int32_t, 3>* words);
    /// Sync mode 0..2.
    KVAPI_RESULT GetSyncMode(int* mode);
    KVAPI_RESULT GetParam4(int32_t* value);
    KVAPI_RESULT GetParam5(int32_t* value);
    KVAPI_RESULT SetOperationalMode(int mode);
    KVAPI_RESULT SetRateIncrement(const std::array<int32_t, 3>& words);
    KVAPI_RESULT SetSfnMode(int mode);
    KVAPI_RESULT SetTimeOffset(int32_t value);
    KVAPI_RESULT SetCoarseDelay(int32_t value);
};

} // namespace Kvapi
