// Sync separator of the reference input.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

struct KvLmh1981Status
{
    bool m_valid = false;
    /// The driver's two measurements in millionths, scaled to units.
    double m_valueA = 0;
    double m_valueB = 0;
    int32_t m_w3 = 0;
    int32_t m_w4 = 0;
    /// Detected format 0..MaxFormat.
    int m_format = 0;
};

class KvProxyLMH1981 : public KvProxyBase<KvProxyType::LMH1981>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::LMH1981::Command;

    static constexpr int MaxFormat = 10;

    /// A format code beyond MaxFormat gives KVAPI_E_DEV_DRIVER.
    KVAPI_RESULT GetStatus(KvLmh1981Status* status);
};

} // namespace Kvapi
