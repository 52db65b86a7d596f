/*
 * Reads and writes the gain-control settings as fixed layouts of 32-bit words: two flags first,
 * then plain values. The getters check their pointers, query into a local buffer and decode it
 * only on success, so a failed query leaves the outputs untouched. Flags follow two rules here:
 * GetParams0 and GetConfig take any nonzero word as set, whereas GetFlagAndValue tests for one.
 */
#include "Proxy/Iq/KvProxyIQAGC.h"

namespace Kvapi {

KVAPI_RESULT KvProxyIQAGC::GetParams0(int32_t* flag0, int32_t* flag1, std::array<int32_t, 6>* words)
{
    if (flag0 == nullptr || flag1 == nullptr || words == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[32];
    if (auto r = Query(IoctlCode, Cmd::GetParams0, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *flag0 = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 0)) ? 1 : 0;
    *flag1 = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 4)) ? 1 : 0;
    // The words follow the two flags, so i = 5 reads bytes 28 to 31, the end of the 32-byte reply.
    for (uint32_t i = 0; i < 6; ++i)
        (*words)[i] = KvFbGet<int32_t>(reply, 8 + 4 * i);
    return KVAPI_OK;
}

// GetParam1 and GetParam3 have the same 8-byte reply, flag then value, and differ only in the
// command.
KVAPI_RESULT KvProxyIQAGC::GetFlagAndValue(int32_t command, bool* flag, int32_t* value)
{
    if (flag == nullptr || value == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[8];
    if (auto r = Query(IoctlCode, command, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *flag = KvFbFlagIsOne(KvFbGet<uint32_t>(reply, 0));
    *value = KvFbGet<int32_t>(reply, 4);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyIQAGC::GetParam1(bool* flag, int32_t* value)
{
    return GetFlagAndValue(Cmd::GetParam1, flag, value);
}

KVAPI_RESULT KvProxyIQAGC::GetConfig(KvIqAgcConfig* config)
{
    if (config == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Two flag words and seven value words: 9 * 4 = 36 bytes.
    uint8_t reply[36];
    if (auto r = Query(IoctlCode, Cmd::GetConfig, reply, sizeof reply); r != KVAPI_OK)
        return r;
    config->m_flag0 = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 0)) ? 1 : 0;
    config->m_flag1 = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 4)) ? 1 : 0;
    for (uint32_t i = 0; i < 7; ++i)
        config->m_words[i] = KvFbGet<int32_t>(reply, 8 + 4 * i);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyIQAGC::GetParam3(bool* flag, int32_t* value)
{
    return GetFlagAndValue(Cmd::GetParam3, flag, value);
}

KVAPI_RESULT KvProxyIQAGC::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQAGC::SetParam5(int flag, int32_t value)
{
    return SetWords(IoctlCode, Cmd::SetParam5, {KvFbByte(flag), uint32_t(value)});
}

KVAPI_RESULT KvProxyIQAGC::SetConfig(const KvIqAgcConfig& config)
{
    // 52 bytes are the 16-byte header plus the same 36-byte layout that GetConfig reads, so each
    // field sits 16 bytes further on than in the reply.
    KvFbRequest request = Request(Cmd::SetConfig, 52);
    request.Put<uint32_t>(16, KvFbBool(config.m_flag0 != 0));
    request.Put<uint32_t>(20, KvFbBool(config.m_flag1 != 0));
    for (uint32_t i = 0; i < 7; ++i)
        request.Put<int32_t>(24 + 4 * i, config.m_words[i]);
    return Send(IoctlCode, request);
}

KVAPI_RESULT KvProxyIQAGC::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

} // namespace Kvapi
