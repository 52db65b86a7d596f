// Automatic gain control of the I/Q sample path.
#pragma once

#include <array>

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

/// The gain-control configuration: two flags (0 or 1) and seven words.
struct KvIqAgcConfig
{
    int32_t m_flag0 = 0;
    int32_t m_flag1 = 0;
    std::array<int32_t, 7> m_words{};
};

class KvProxyIQAGC : public KvProxyBase<KvProxyType::IQAGC>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::IQAGC::Command;

    /// Two flags as 0 or 1 (nonzero reply words) and six words.
    KVAPI_RESULT GetParams0(int32_t* flag0, int32_t* flag1, std::array<int32_t, 6>* words);
    KVAPI_RESULT GetParam1(bool* flag, int32_t* value);
    KVAPI_RESULT GetConfig(KvIqAgcConfig* config);
    KVAPI_RESULT GetParam3(bool* flag, int32_t* value);
    KVAPI_RESULT GetOperationalMode(int* mode);
    /// The flag as a byte (its low 8 bits).
    KVAPI_RESULT SetParam5(int flag, int32_t value);
    /// Each flag is sent as 1 when nonzero.
    KVAPI_RESULT SetConfig(const KvIqAgcConfig& config);
    KVAPI_RESULT SetOperationalMode(int mode);

private:
    KVAPI_RESULT GetFlagAndValue(int32_t command, bool* flag, int32_t* value);
};

} // namespace Kvapi
