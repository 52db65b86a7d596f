/*
 * Gives access to the mixed modulator controls, with one driver request per call and no state kept
 * between calls. Single words go through QueryWord and SetWords, while the output mode goes
 * through range helpers. Only GetFlags decodes its reply here, because it returns two flags at
 * once.
 */
#include "Proxy/Iq/KvProxyIQMISC.h"

namespace Kvapi {

namespace {
// Upper bound shared by GetOutputMode and SetOutputMode, so both accept the same modes, 0 to 5.
constexpr int kLastOutputMode = 5;
} // namespace

KVAPI_RESULT KvProxyIQMISC::GetFlags(bool* flag0, bool* flag1)
{
    if (flag0 == nullptr || flag1 == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Two 32-bit flag words, at offsets 0 and 4. Neither output is written unless the whole query
    // succeeds.
    uint8_t reply[8];
    if (auto r = Query(IoctlCode, Cmd::GetFlags, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *flag0 = KvFbFlagIsOne(KvFbGet<uint32_t>(reply, 0));
    *flag1 = KvFbFlagIsOne(KvFbGet<uint32_t>(reply, 4));
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyIQMISC::GetParam1(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam1, value);
}

KVAPI_RESULT KvProxyIQMISC::GetParam2(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam2, value);
}

KVAPI_RESULT KvProxyIQMISC::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQMISC::GetParam4(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam4, value);
}

KVAPI_RESULT KvProxyIQMISC::GetOutputFlag(bool* flag)
{
    return GetFlagIsOne(IoctlCode, Cmd::GetOutputFlag, flag);
}

KVAPI_RESULT KvProxyIQMISC::GetOutputMode(int* mode)
{
    return GetRange(IoctlCode, Cmd::GetOutputMode, 0, kLastOutputMode, mode);
}

KVAPI_RESULT KvProxyIQMISC::SetTestTone(int a, int b)
{
    // Each argument becomes a word of its own holding its low 8 bits, so 0x1FF is sent as 0xFF.
    return SetWords(IoctlCode, Cmd::SetTestTone, {KvFbByte(a), KvFbByte(b)});
}

KVAPI_RESULT KvProxyIQMISC::SetNoiseLevel(int32_t level)
{
    // The level is not compared with NoiseFullScale here; the caller has to keep to the scale.
    return SetWords(IoctlCode, Cmd::SetNoiseLevel, {uint32_t(level)});
}

KVAPI_RESULT KvProxyIQMISC::SetParam9(int32_t value)
{
    return SetWords(IoctlCode, Cmd::SetParam9, {uint32_t(value)});
}

KVAPI_RESULT KvProxyIQMISC::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQMISC::SetGain(int32_t gain)
{
    return SetWords(IoctlCode, Cmd::SetGain, {uint32_t(gain)});
}

KVAPI_RESULT KvProxyIQMISC::SetOutputFlag(int flag)
{
    return SetWords(IoctlCode, Cmd::SetOutputFlag, {KvFbByte(flag)});
}

KVAPI_RESULT KvProxyIQMISC::SetOutputMode(int mode)
{
    return SetRange(IoctlCode, Cmd::SetOutputMode, 0, kLastOutputMode, mode);
}

} // namespace Kvapi
