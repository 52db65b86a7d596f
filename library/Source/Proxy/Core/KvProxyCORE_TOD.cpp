/*
 * Reads and sets the device clock, its rate adjustment and a pair of configuration values.
 * GetTimeOfDay is the base of the reading side: GetTime forwards to it, GetTimeTicks converts its
 * result with ToTicks, and GetTickCount narrows that to 32 bits. The adjustment travels as an
 * unsigned 32-bit word that counts units of 2^-58, so SetAdjustment rounds down to such a unit and
 * GetAdjustment turns the word back into a fraction.
 */
#include "Proxy/Core/KvProxyCORE_TOD.h"

#include "KvFraction.h"
#include "Common/SecNsTime.h"

namespace Kvapi {

namespace {
constexpr uint32_t kMaxNanoseconds = 999999999;
} // namespace

KVAPI_RESULT KvProxyCORE_TOD::SetTime(uint64_t value)
{
    KvFbRequest request = Request(Cmd::SetTime, 24);
    request.Put<uint64_t>(16, value);
    return Send(IoctlCode, request);
}

KVAPI_RESULT KvProxyCORE_TOD::GetAdjustment(KvFraction* adjustment)
{
    if (adjustment == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::GetAdjustment, KvFbRequest::HeaderSize);
    uint8_t reply[4];
    if (auto r = Send(IoctlCode, request, reply, sizeof reply); r != KVAPI_OK)
        return r;
    // The word is the numerator over 2^58; a word of 2^31, for example, stands for 2^-27.
    const uint32_t w = KvFbGet<uint32_t>(reply, 0);
    *adjustment = KvFraction(w, int64_t(1) << AdjustmentBits).Normalized();
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCORE_TOD::GetConfig(int* a, int* b)
{
    if (a == nullptr || b == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::GetConfig, KvFbRequest::HeaderSize);
    uint8_t reply[8];
    if (auto r = Send(IoctlCode, request, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *a = KvFbGet<int32_t>(reply, 0);
    *b = KvFbGet<int32_t>(reply, 4);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCORE_TOD::GetTimeOfDay(SecNsTime* time, int* third)
{
    if (time == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::GetTimeOfDay, KvFbRequest::HeaderSize);
    uint8_t reply[12];
    if (auto r = Send(IoctlCode, request, reply, sizeof reply); r != KVAPI_OK)
        return r;
    const uint32_t ns = KvFbGet<uint32_t>(reply, 4);
    // Tested before Set, so a reply with a full second or more of nanoseconds leaves the caller's
    // time unchanged.
    if (ns > kMaxNanoseconds)
        return KVAPI_E_DEV_DRIVER;
    time->Set(KvFbGet<uint32_t>(reply, 0), ns);
    // The third word is optional; GetTime and GetTimeTicks pass nullptr for it.
    if (third != nullptr)
        *third = KvFbGet<int32_t>(reply, 8);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCORE_TOD::SetAdjustment(const KvFraction& adjustment)
{
    const KvFraction scaled = (adjustment * KvFraction(int64_t(1) << AdjustmentBits)).Normalized();
    // The division needs a denominator other than zero, and the rounding below needs a positive
    // one.
    if (scaled.m_den <= 0)
        return KVAPI_E_INVALID_ARG;
    int64_t value = scaled.m_num / scaled.m_den;
    // Integer division drops the remainder toward zero, so -3 / 2 gives -1 and is lowered to -2.
    // Without this step a value between -1 and 0 would become 0 and pass the range test.
    if (scaled.m_num % scaled.m_den != 0 && scaled.m_num < 0)
        --value;  // toward minus infinity
    // Adjustments from 0 to just under 2^-26, about 1.49e-8, fit.
    if (value < 0 || value > int64_t(UINT32_MAX))
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::SetAdjustment, 20);
    request.Put<uint32_t>(16, uint32_t(value));
    return Send(IoctlCode, request);
}

KVAPI_RESULT KvProxyCORE_TOD::SetConfig(int a, int b)
{
    KvFbRequest request = Request(Cmd::SetConfig, 24);
    request.Put<int32_t>(16, a);
    request.Put<int32_t>(20, b);
    return Send(IoctlCode, request);
}

KVAPI_RESULT KvProxyCORE_TOD::AdjustTime(uint64_t value)
{
    KvFbRequest request = Request(Cmd::AdjustTime, 24);
    request.Put<uint64_t>(16, value);
    return Send(IoctlCode, request);
}

KVAPI_RESULT KvProxyCORE_TOD::GetTime(SecNsTime* time)
{
    return GetTimeOfDay(time, nullptr);
}

// Adds whole seconds and the rounded-down nanosecond part: 2 s and 500 ns give 108000000 + 27
// ticks. 999999999 ns give 53999999, so a valid fraction never reaches the next second.
uint64_t KvProxyCORE_TOD::ToTicks(uint32_t seconds, uint32_t nanoseconds)
{
    // 54 000 000 / 1 000 000 000 reduced is 27 / 500.
    const int64_t product = int64_t(static_cast<int32_t>(nanoseconds)) * 27;
    int64_t fraction = product / 500;
    // Nanoseconds of 0xFFFFFFFF count as -1: the product -27 divides to 0 and is lowered to -1.
    // The unsigned sum below wraps so that one tick is subtracted, and 1 s gives 53999999.
    if (product % 500 != 0 && product < 0)
        --fraction;
    return uint64_t(seconds) * TicksPerSecond + uint64_t(fraction);
}

KVAPI_RESULT KvProxyCORE_TOD::GetTimeTicks(uint64_t* ticks)
{
    if (ticks == nullptr)
        return KVAPI_E_INVALID_ARG;
    SecNsTime time;
    const KVAPI_RESULT r = GetTimeOfDay(&time, nullptr);
    if (r != KVAPI_OK) {
        *ticks = ToTicks(0, 0);
        return r;
    }
    *ticks = ToTicks(time.m_seconds, time.m_nanoseconds);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCORE_TOD::GetTickCount(uint32_t* ticks)
{
    if (ticks == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint64_t t = 0;
    // GetTimeTicks sets t to 0 on failure, so the caller gets 0 along with the error. On success
    // the low 32 bits are kept, which wrap about every 79.5 seconds.
    const KVAPI_RESULT r = GetTimeTicks(&t);
    *ticks = uint32_t(t);
    return r;
}

} // namespace Kvapi
