/*
 * Reads and sets the data-path switch through the request helpers of KvProxyBase, with one command
 * number per public method. The two parameter getters differ only in that number and share
 * GetPair.
 */
#include "Proxy/Dma/KvProxySWITCH.h"

namespace Kvapi {

// The outputs are written only after the query succeeds, so an error leaves the caller's values as
// they were.
KVAPI_RESULT KvProxySWITCH::GetPair(int32_t command, int32_t* a, int32_t* b)
{
    if (a == nullptr || b == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::array<int32_t, 2> words{};
    if (auto r = QueryWords(IoctlCode, command, &words); r != KVAPI_OK)
        return r;
    *a = words[0];
    *b = words[1];
    return KVAPI_OK;
}

KVAPI_RESULT KvProxySWITCH::GetParams0(int32_t* a, int32_t* b)
{
    return GetPair(Cmd::GetParams0, a, b);
}

KVAPI_RESULT KvProxySWITCH::GetParams1(int32_t* a, int32_t* b)
{
    return GetPair(Cmd::GetParams1, a, b);
}

KVAPI_RESULT KvProxySWITCH::SetPosition(int32_t input, int32_t output)
{
    // The casts keep the bit pattern: -1 goes out as 0xFFFFFFFF.
    return SetWords(IoctlCode, Cmd::SetPosition, {uint32_t(input), uint32_t(output)});
}

KVAPI_RESULT KvProxySWITCH::Command3()
{
    return Command(IoctlCode, Cmd::Command3);
}

KVAPI_RESULT KvProxySWITCH::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::TwoState, mode);
}

KVAPI_RESULT KvProxySWITCH::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::TwoState, mode);
}

} // namespace Kvapi
