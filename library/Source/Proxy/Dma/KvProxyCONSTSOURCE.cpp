/*
 * Wraps the constant-data source's commands, much like the sink's but with its own command
 * numbers. The methods hold no state, so each getter asks the driver again and each setter takes
 * effect only through its command.
 */
#include "Proxy/Dma/KvProxyCONSTSOURCE.h"

namespace Kvapi {

KVAPI_RESULT KvProxyCONSTSOURCE::GetParam1(uint64_t* value)
{
    return QueryU64(IoctlCode, Cmd::GetParam1, value);
}

KVAPI_RESULT KvProxyCONSTSOURCE::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyCONSTSOURCE::GetParam3(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam3, value);
}

KVAPI_RESULT KvProxyCONSTSOURCE::GetParam4(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam4, value);
}

// a is 64 bits wide and fills +16 to +23, so b follows at +24, unlike the sink's version with
// three 32-bit arguments. The single answer word is copied out only on success.
KVAPI_RESULT KvProxyCONSTSOURCE::GetParams5(uint64_t a, int32_t b, int32_t* out)
{
    if (out == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::GetParams5, 32);  // the word at +28 stays 0
    request.Put<uint64_t>(16, a);
    request.Put<int32_t>(24, b);
    uint8_t reply[4];
    if (auto r = Send(IoctlCode, request, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *out = KvFbGet<int32_t>(reply, 0);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCONSTSOURCE::SetParam6(int value)
{
    return SetRange(IoctlCode, Cmd::SetParam6, 0, 1, value);
}

KVAPI_RESULT KvProxyCONSTSOURCE::SetParam7(uint64_t value)
{
    return SetU64(IoctlCode, Cmd::SetParam7, value);
}

KVAPI_RESULT KvProxyCONSTSOURCE::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

// The signed value travels as its 32-bit pattern, so -1 is sent as 0xFFFFFFFF.
KVAPI_RESULT KvProxyCONSTSOURCE::SetParam9(int32_t value)
{
    return SetWords(IoctlCode, Cmd::SetParam9, {uint32_t(value)});
}

KVAPI_RESULT KvProxyCONSTSOURCE::Command10()
{
    return Command(IoctlCode, Cmd::Command10);
}

KVAPI_RESULT KvProxyCONSTSOURCE::Command11()
{
    return Command(IoctlCode, Cmd::Command11);
}

} // namespace Kvapi
