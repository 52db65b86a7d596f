/*
 * Controls the block with fourteen numbered commands: 0 to 6 read and 7 to 13 write. Most methods
 * hand one value to a base-class helper; GetFlags unpacks a two-word reply itself.
 */
#include "Proxy/KvProxyIQMISC.h"

namespace Kvapi {

namespace {
// Shared by GetOutputMode and SetOutputMode, so that reading and writing agree on the six modes 0
// to 5.
constexpr int kLastOutputMode = 5;
} // namespace

KVAPI_RESULT KvProxyIQMISC::GetFlags(bool* flag0, bool* flag1)
{
    // Checked before the query, so neither flag is written unless both can be.
    if (flag0 == nullptr || flag1 == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Two 32-bit words, the first flag at offset 0 and the second at offset 4.
    uint8_t reply[8];
    if (auto r = Query(IoctlCode, 0, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *flag0 = KvFbFlagIsOne(KvFbGet<uint32_t>(reply, 0));
    *flag1 = KvFbFlagIsOne(KvFbGet<uint32_t>(reply, 4));
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyIQMISC::GetParam1(int32_t* value)
{
    return QueryWord(IoctlCode, 1, value);
}

KVAPI_RESULT KvProxyIQMISC::GetParam2(int32_t* value)
{
    return QueryWord(IoctlCode, 2, value);
}

KVAPI_RESULT KvProxyIQMISC::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, 3, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQMISC::GetParam4(int32_t* value)
{
    return QueryWord(IoctlCode, 4, value);
}

KVAPI_RESULT KvProxyIQMISC::GetOutputFlag(bool* flag)
{
    return GetFlagIsOne(IoctlCode, 5, flag);
}

KVAPI_RESULT KvProxyIQMISC::GetOutputMode(int* mode)
{
    return GetRange(IoctlCode, 6, 0, kLastOutputMode, mode);
}

KVAPI_RESULT KvProxyIQMISC::SetTestTone(int a, int b)
{
    // The two arguments travel as separate words, in this order.
    return SetWords(IoctlCode, 7, {KvFbByte(a), KvFbByte(b)});
}

KVAPI_RESULT KvProxyIQMISC::SetNoiseLevel(int32_t level)
{
    // A negative level keeps its bit pattern, so -2 is sent as 0xFFFFFFFE.
    return SetWords(IoctlCode, 8, {uint32_t(level)});
}

KVAPI_RESULT KvProxyIQMISC::SetParam9(int32_t value)
{
    return SetWords(IoctlCode, 9, {uint32_t(value)});
}

KVAPI_RESULT KvProxyIQMISC::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, 10, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQMISC::SetGain(int32_t gain)
{
    return SetWords(IoctlCode, 11, {uint32_t(gain)});
}

KVAPI_RESULT KvProxyIQMISC::SetOutputFlag(int flag)
{
    return SetWords(IoctlCode, 12, {KvFbByte(flag)});
}

KVAPI_RESULT KvProxyIQMISC::SetOutputMode(int mode)
{
    // The bounds are the ones GetOutputMode uses for command 6.
    return SetRange(IoctlCode, 13, 0, kLastOutputMode, mode);
}

} // namespace Kvapi
