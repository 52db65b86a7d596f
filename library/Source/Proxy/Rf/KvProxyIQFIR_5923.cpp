/*
 * Passes single 32-bit words to and from the filter unchanged; no range is checked here, and a
 * negative value keeps its bit pattern.
 */
#include "Proxy/Rf/KvProxyIQFIR_5923.h"

namespace Kvapi {

KVAPI_RESULT KvProxyIQFIR_5923::GetParam0(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam0, value);
}

KVAPI_RESULT KvProxyIQFIR_5923::GetParam1(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam1, value);
}

KVAPI_RESULT KvProxyIQFIR_5923::SetParam2(int32_t value)
{
    return SetWords(IoctlCode, Cmd::SetParam2, {uint32_t(value)});
}

} // namespace Kvapi
