// Time-of-day clock control.
#pragma once

#include "Proxy/Core/KvProxyBase.h"
#include "Common/SecNsTime.h"

namespace Kvapi {

struct KvTodClockStatus
{
    /// 4, 2 or 3 for the driver's states 0, 1 and 2; 1 for any other.
    int m_state = 0;
    /// 112 when the driver's source flag is 1, else 111.
    int m_source = 0;
    int32_t m_w1 = 0;
    SecNsTime m_timeA;
    SecNsTime m_timeB;
};

class KvProxyTODCLKCTRL : public KvProxyBase<KvProxyType::TODCLKCTRL>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::TODCLKCTRL::Command;

    KVAPI_RESULT GetStatus(KvTodClockStatus* status);
};

} // namespace Kvapi
