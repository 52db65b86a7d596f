/*
 * Wraps the constant-data sink's commands, one driver call per method. Getters numbered 0 to 7 and
 * setters numbered 8 to 12 use separate command numbers, so a setter's number does not match that
 * of any getter. Values with a limited range go through checking helpers, the others pass as raw
 * 32-bit or 64-bit words.
 */
#include "Proxy/Dma/KvProxyCONSTSINK.h"

namespace Kvapi {

KVAPI_RESULT KvProxyCONSTSINK::GetParam0(bool* flag)
{
    if (flag == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The word is read into a local because the caller wants a bool: a reply of 0 gives false, and
    // 2 gives true just as 1 does.
    uint32_t word = 0;
    if (auto r = QueryWord(IoctlCode, Cmd::GetParam0, &word); r != KVAPI_OK)
        return r;
    *flag = KvFbFlagNonZero(word);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCONSTSINK::GetParam1(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam1, value);
}

KVAPI_RESULT KvProxyCONSTSINK::GetParam2(int* value)
{
    return GetStrict01(IoctlCode, Cmd::GetParam2, value);
}

KVAPI_RESULT KvProxyCONSTSINK::GetParam3(uint64_t* value)
{
    return QueryU64(IoctlCode, Cmd::GetParam3, value);
}

KVAPI_RESULT KvProxyCONSTSINK::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyCONSTSINK::GetParam5(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam5, value);
}

KVAPI_RESULT KvProxyCONSTSINK::GetParam6(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam6, value);
}

// A query with arguments: a, b and c go out at +16, +20 and +24, and the two answers come back in
// an 8-byte reply. Both outputs stay unwritten if the send fails.
KVAPI_RESULT KvProxyCONSTSINK::GetParams7(int32_t a, int32_t b, int32_t c, int32_t* out1, int32_t* out2)
{
    if (out1 == nullptr || out2 == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::GetParams7, 32);  // the word at +28 stays 0
    request.Put<int32_t>(16, a);
    request.Put<int32_t>(20, b);
    request.Put<int32_t>(24, c);
    uint8_t reply[8];
    if (auto r = Send(IoctlCode, request, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *out1 = KvFbGet<int32_t>(reply, 0);
    *out2 = KvFbGet<int32_t>(reply, 4);
    return KVAPI_OK;
}

// The value is reduced to a byte rather than rejected when too large, so 0x1FF is sent as 0xFF.
KVAPI_RESULT KvProxyCONSTSINK::SetParam8(int value)
{
    return SetWords(IoctlCode, Cmd::SetParam8, {KvFbByte(value)});
}

KVAPI_RESULT KvProxyCONSTSINK::SetParam9(int value)
{
    return SetRange(IoctlCode, Cmd::SetParam9, 0, 1, value);
}

KVAPI_RESULT KvProxyCONSTSINK::SetParam10(uint64_t value)
{
    return SetU64(IoctlCode, Cmd::SetParam10, value);
}

KVAPI_RESULT KvProxyCONSTSINK::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyCONSTSINK::SetParam12(int32_t value)
{
    return SetWords(IoctlCode, Cmd::SetParam12, {uint32_t(value)});
}

KVAPI_RESULT KvProxyCONSTSINK::Command13()
{
    return Command(IoctlCode, Cmd::Command13);
}

KVAPI_RESULT KvProxyCONSTSINK::Command14()
{
    return Command(IoctlCode, Cmd::Command14);
}

} // namespace Kvapi
