/*
 * Carries the DAC's parameters and operating mode between the caller and driver commands under one
 * IoctlCode. The two getters that return a flag and a value share GetFlagAndValue and differ only
 * in the command number. The other calls pass straight to base-class helpers, SetParams4 after a
 * check of its flag.
 */
#include "Proxy/Rf/KvProxyAD5320_5923.h"

namespace Kvapi {

KVAPI_RESULT KvProxyAD5320_5923::GetFlagAndValue(int32_t command, int* flag, int32_t* value)
{
    if (flag == nullptr || value == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::array<int32_t, 2> words{};
    if (auto r = QueryWords(IoctlCode, command, &words); r != KVAPI_OK)
        return r;
    // The flag is decoded into a local first, so a bad one returns an error with neither output
    // written.
    int f = 0;
    if (auto r = KvFbDecodeStrict01(uint32_t(words[0]), &f); r != KVAPI_OK)
        return r;
    *flag = f;
    *value = words[1];
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyAD5320_5923::GetParams0(int* flag, int32_t* value)
{
    return GetFlagAndValue(Cmd::GetParams0, flag, value);
}

KVAPI_RESULT KvProxyAD5320_5923::GetParams1(std::array<int32_t, 5>* words)
{
    return QueryWords(IoctlCode, Cmd::GetParams1, words);
}

KVAPI_RESULT KvProxyAD5320_5923::GetParams2(int* flag, int32_t* value)
{
    return GetFlagAndValue(Cmd::GetParams2, flag, value);
}

KVAPI_RESULT KvProxyAD5320_5923::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::TwoState, mode);
}

KVAPI_RESULT KvProxyAD5320_5923::SetParams4(int flag, int32_t value)
{
    if (flag != 0 && flag != 1)
        return KVAPI_E_INVALID_ARG;
    return SetWords(IoctlCode, Cmd::SetParams4, {uint32_t(flag), uint32_t(value)});
}

KVAPI_RESULT KvProxyAD5320_5923::SetParams5(const std::array<int32_t, 5>& words)
{
    // The casts keep the bit pattern: -1 goes out as 0xFFFFFFFF.
    return SetWords(IoctlCode, Cmd::SetParams5,
                    {uint32_t(words[0]), uint32_t(words[1]), uint32_t(words[2]), uint32_t(words[3]),
                     uint32_t(words[4])});
}

KVAPI_RESULT KvProxyAD5320_5923::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::TwoState, mode);
}

} // namespace Kvapi
