/*
 * Passes the operational mode and a two-word configuration between the caller and the driver. The
 * modes go through the base class's helpers with a different state set for reading and for
 * writing, and the enable word is held to 0 or 1 in both directions.
 */
#include "Proxy/Rf/KvProxySI2166ITF.h"

namespace Kvapi {

KVAPI_RESULT KvProxySI2166ITF::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxySI2166ITF::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::TwoState, mode);
}

KVAPI_RESULT KvProxySI2166ITF::GetConfig(KvSi2166Config* config)
{
    if (config == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[8];
    if (auto r = Query(IoctlCode, Cmd::GetConfig, reply, sizeof reply); r != KVAPI_OK)
        return r;
    // Decoded into a local first, so a rejected enable word leaves the caller's record unchanged.
    int enable = 0;
    if (auto r = KvFbDecodeStrict01(KvFbGet<uint32_t>(reply, 0), &enable); r != KVAPI_OK)
        return r;
    config->m_enable = enable;
    config->m_value = KvFbGet<int32_t>(reply, 4);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxySI2166ITF::SetEnable(const KvSi2166Config& config)
{
    if (config.m_enable != 0 && config.m_enable != 1)
        return KVAPI_E_INVALID_ARG;
    return SetWords(IoctlCode, Cmd::SetEnable, {uint32_t(config.m_enable), uint32_t(config.m_value)});
}

} // namespace Kvapi
