// The device's time-of-day clock.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvFraction;
class SecNsTime;

class KvProxyCORE_TOD : public KvProxyBase<KvProxyType::CORE_TOD>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::CORE_TOD::Command;
    static constexpr uint32_t IoctlCode = KvProxyTypeCode(KvProxyType::CORE_TOD);
    /// The clock's rate adjustment is a fixed-point number with this many fraction bits.
    static constexpr int AdjustmentBits = 58;
    /// Ticks of the 54 MHz reference per second.
    static constexpr uint64_t TicksPerSecond = 54000000;

    KVAPI_RESULT SetTime(uint64_t value);
    KVAPI_RESULT GetAdjustment(KvFraction* adjustment);
    KVAPI_RESULT GetConfig(int* a, int* b);
    KVAPI_RESULT GetTimeOfDay(SecNsTime* time, int* third);
    /// floor(f x 2^58) must fit 32 bits unsigned, else KVAPI_E_INVALID_ARG.
    KVAPI_RESULT SetAdjustment(const KvFraction& adjustment);
    KVAPI_RESULT SetConfig(int a, int b);
    KVAPI_RESULT AdjustTime(uint64_t value);

    KVAPI_RESULT GetTime(SecNsTime* time);
    /// 0 is written when the time query fails.
    KVAPI_RESULT GetTimeTicks(uint64_t* ticks);
    KVAPI_RESULT GetTickCount(uint32_t* ticks);

    /// The tick count of a time of day, nanoseconds taken as signed.
    static uint64_t ToTicks(uint32_t seconds, uint32_t nanoseconds);
};

} // namespace Kvapi
