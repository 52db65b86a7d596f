/*
 * Reads and sets the up-converter's configuration, phase offset and operational mode, one request
 * per call.
 */
#include "Proxy/Iq/KvProxyIQUP.h"

namespace Kvapi {

KVAPI_RESULT KvProxyIQUP::GetParam0(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam0, value);
}

KVAPI_RESULT KvProxyIQUP::GetConfig(std::array<int32_t, 3>* words)
{
    // The array's type fixes the reply at three words, the same number SetConfig sends.
    return QueryWords(IoctlCode, Cmd::GetConfig, words);
}

KVAPI_RESULT KvProxyIQUP::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQUP::SetPhaseOffset(int32_t value)
{
    // A signed offset keeps its bit pattern: -2 is sent as 0xFFFFFFFE.
    return SetWords(IoctlCode, Cmd::SetPhaseOffset, {uint32_t(value)});
}

KVAPI_RESULT KvProxyIQUP::SetConfig(const std::array<int32_t, 3>& words)
{
    return SetWords(IoctlCode, Cmd::SetConfig, {uint32_t(words[0]), uint32_t(words[1]), uint32_t(words[2])});
}

KVAPI_RESULT KvProxyIQUP::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

} // namespace Kvapi
