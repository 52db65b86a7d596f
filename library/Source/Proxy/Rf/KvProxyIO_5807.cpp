/*
 * Wraps the I/O block's commands, mostly one base-class helper call per method under a shared
 * IoctlCode. Setters treat bad input in two ways: SetParam6 passes the range 0 to 1 to its helper,
 * while the others cut their arguments to a byte.
 */
#include "Proxy/Rf/KvProxyIO_5807.h"

namespace Kvapi {

KVAPI_RESULT KvProxyIO_5807::ResetDac()
{
    return Command(IoctlCode, Cmd::Command0);
}

KVAPI_RESULT KvProxyIO_5807::GetParam1(int* value)
{
    return GetStrict01(IoctlCode, Cmd::GetParam1, value);
}

KVAPI_RESULT KvProxyIO_5807::GetFlags2(bool* flag0, bool* flag1)
{
    if (flag0 == nullptr || flag1 == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::array<int32_t, 2> words{};
    // Both flags come from one query, so they belong to the same reply, and a failed query changes
    // neither.
    if (auto r = QueryWords(IoctlCode, Cmd::GetFlags2, &words); r != KVAPI_OK)
        return r;
    *flag0 = KvFbFlagIsOne(uint32_t(words[0]));
    *flag1 = KvFbFlagIsOne(uint32_t(words[1]));
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyIO_5807::GetStatusFlag(bool* flag)
{
    return GetFlagIsOne(IoctlCode, Cmd::GetStatusFlag, flag);
}

KVAPI_RESULT KvProxyIO_5807::GetFlag4(bool* flag)
{
    return GetFlagIsOne(IoctlCode, Cmd::GetFlag4, flag);
}

KVAPI_RESULT KvProxyIO_5807::GetFlag5(bool* flag)
{
    return GetFlagIsOne(IoctlCode, Cmd::GetFlag5, flag);
}

KVAPI_RESULT KvProxyIO_5807::SetParam6(int value)
{
    return SetRange(IoctlCode, Cmd::SetParam6, 0, 1, value);
}

KVAPI_RESULT KvProxyIO_5807::SetOutput(int index, int on)
{
    // Only the low bytes travel, index first: index 256 goes out as 0 and is not refused here.
    return SetWords(IoctlCode, Cmd::SetOutput, {KvFbByte(index), KvFbByte(on)});
}

KVAPI_RESULT KvProxyIO_5807::SetDacFlag(int value)
{
    return SetWords(IoctlCode, Cmd::SetFlag8, {KvFbByte(value)});
}

KVAPI_RESULT KvProxyIO_5807::SetFlag9(int flag)
{
    return SetWords(IoctlCode, Cmd::SetFlag9, {KvFbByte(flag)});
}

KVAPI_RESULT KvProxyIO_5807::Command10()
{
    return Command(IoctlCode, Cmd::Command10);
}

} // namespace Kvapi
