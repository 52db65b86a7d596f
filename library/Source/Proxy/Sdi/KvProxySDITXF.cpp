/*
 * Moves parameters, mode and status between the caller and the transmit framer. The short
 * overloads of GetParams0 and GetStatus call the full ones with locals for the values the caller
 * does not want. They therefore send the same command and fail for the same reasons.
 */
#include "Proxy/Sdi/KvProxySDITXF.h"

#include "Proxy/Sdi/KvSdiRate.h"

namespace Kvapi {

KVAPI_RESULT KvProxySDITXF::GetParams0(int32_t* a, int32_t* b)
{
    if (a == nullptr || b == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[8];
    if (auto r = Query(IoctlCode, Cmd::GetParams0, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *a = KvFbGet<int32_t>(reply, 0);
    *b = KvFbGet<int32_t>(reply, 4);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxySDITXF::GetParams0(int32_t* a)
{
    // The full overload refuses a null b, so the unwanted second word needs a real variable.
    int32_t b = 0;
    return a == nullptr ? KVAPI_E_INVALID_ARG : GetParams0(a, &b);
}

KVAPI_RESULT KvProxySDITXF::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxySDITXF::SetParams2(int32_t a, int32_t b)
{
    return SetWords(IoctlCode, Cmd::SetParams2, {uint32_t(a), uint32_t(b)});
}

KVAPI_RESULT KvProxySDITXF::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxySDITXF::GetStatus(int32_t selector, uint32_t* w0, uint32_t* w1, bool* flagA,
                                      SecNsTime* time, bool* flagB)
{
    if (w0 == nullptr || w1 == nullptr || flagA == nullptr || time == nullptr || flagB == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::GetStatus, KvFbRequest::HeaderSize + 4);
    request.Put<int32_t>(16, selector);
    // Six words: w0 at byte 0, w1 at 4, flagA at 8, flagB at 12, seconds at 16 and nanoseconds at
    // 20.
    uint8_t reply[24];
    if (auto r = Send(IoctlCode, request, reply, sizeof reply); r != KVAPI_OK)
        return r;
    // Checked before the first output is written, so a bad stamp leaves all five outputs as they
    // were. 999999999 passes; 1000000000 fails the whole call, including the words and flags.
    const uint32_t nanoseconds = KvFbGet<uint32_t>(reply, 20);
    if (nanoseconds > 999999999u)
        return KVAPI_E_DEV_DRIVER;  // no time of day
    *w0 = KvFbGet<uint32_t>(reply, 0);
    *w1 = KvFbGet<uint32_t>(reply, 4);
    *flagA = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 8));
    *flagB = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 12));
    time->m_seconds = KvFbGet<uint32_t>(reply, 16);
    time->m_nanoseconds = nanoseconds;
    return KVAPI_OK;
}

KVAPI_RESULT KvProxySDITXF::GetStatus(int32_t selector, uint32_t* w0, uint32_t* w1, bool* flagA)
{
    if (w0 == nullptr || w1 == nullptr || flagA == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The stamp is dropped here but still checked, so a nanosecond value out of range fails this
    // overload too.
    SecNsTime time;
    bool flagB = false;
    return GetStatus(selector, w0, w1, flagA, &time, &flagB);
}

KVAPI_RESULT KvProxySDITXF::GetRateCode(int* rateCode)
{
    return GetRange(IoctlCode, Cmd::GetRateCode, KvSdiRateFirst, KvSdiRateLast, rateCode);
}

KVAPI_RESULT KvProxySDITXF::GetParam6(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam6, value);
}

} // namespace Kvapi
