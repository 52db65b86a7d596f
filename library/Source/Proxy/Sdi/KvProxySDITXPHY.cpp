/*
 * Drives the transmit physical layer: mode, flags, rate code and a few plain words. Flags are read
 * in two ways: GetFlag2 and GetFlag8 take a nonzero word as true, while GetFlag3 and GetFlag9 use
 * GetStrict01 and deliver an int. The pair of rate and flag comes from the base template.
 */
#include "Proxy/Sdi/KvProxySDITXPHY.h"

#include "Proxy/Sdi/KvSdiRate.h"

namespace Kvapi {

namespace {
constexpr int kLastParamsMode = 2;
} // namespace

// The command number is a parameter so that GetFlag2 and GetFlag8 share the null check, the query
// and the conversion. The flag is written only after the query succeeds.
KVAPI_RESULT KvProxySDITXPHY::GetFlagNonZero(int32_t command, bool* flag)
{
    if (flag == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t word = 0;
    if (auto r = QueryWord(IoctlCode, command, &word); r != KVAPI_OK)
        return r;
    *flag = KvFbFlagNonZero(word);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxySDITXPHY::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxySDITXPHY::GetFlag2(bool* flag)
{
    return GetFlagNonZero(Cmd::GetFlag2, flag);
}

KVAPI_RESULT KvProxySDITXPHY::GetFlag3(int* value)
{
    return GetStrict01(IoctlCode, Cmd::GetFlag3, value);
}

KVAPI_RESULT KvProxySDITXPHY::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxySDITXPHY::SetFlag6(int value)
{
    return SetRange(IoctlCode, Cmd::SetFlag6, 0, 1, value);
}

KVAPI_RESULT KvProxySDITXPHY::Command7()
{
    return Command(IoctlCode, Cmd::Command7);
}

KVAPI_RESULT KvProxySDITXPHY::GetFlag8(bool* flag)
{
    return GetFlagNonZero(Cmd::GetFlag8, flag);
}

KVAPI_RESULT KvProxySDITXPHY::GetFlag9(int* value)
{
    return GetStrict01(IoctlCode, Cmd::GetFlag9, value);
}

KVAPI_RESULT KvProxySDITXPHY::SetParams10(int mode, int32_t a, int32_t b)
{
    // Only the mode has a range; a and b go out with whatever value they hold.
    if (mode < 0 || mode > kLastParamsMode)
        return KVAPI_E_INVALID_ARG;
    return SetWords(IoctlCode, Cmd::SetParams10, {uint32_t(mode), uint32_t(a), uint32_t(b)});
}

KVAPI_RESULT KvProxySDITXPHY::GetRateCode(int* rateCode)
{
    return GetRange(IoctlCode, Cmd::GetRateCode, KvSdiRateFirst, KvSdiRateLast, rateCode);
}

KVAPI_RESULT KvProxySDITXPHY::GetParam12(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam12, value);
}

KVAPI_RESULT KvProxySDITXPHY::SetControl(int32_t value)
{
    // The cast keeps the bit pattern, so -1 goes out as 0xFFFFFFFF.
    return SetWords(IoctlCode, Cmd::SetControl, {uint32_t(value)});
}

} // namespace Kvapi
