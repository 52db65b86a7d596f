/*
 * Reads two single-word parameters with commands 0 and 1 and writes a third with command 2.
 */
#include "Proxy/KvProxyIQFIR_5923.h"

namespace Kvapi {

KVAPI_RESULT KvProxyIQFIR_5923::GetParam0(int32_t* value)
{
    return QueryWord(IoctlCode, 0, value);
}

KVAPI_RESULT KvProxyIQFIR_5923::GetParam1(int32_t* value)
{
    return QueryWord(IoctlCode, 1, value);
}

KVAPI_RESULT KvProxyIQFIR_5923::SetParam2(int32_t value)
{
    // The cast keeps the bit pattern: -1 goes out as 0xFFFFFFFF.
    return SetWords(IoctlCode, 2, {uint32_t(value)});
}

} // namespace Kvapi
