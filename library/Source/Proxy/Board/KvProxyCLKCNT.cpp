/*
 * Fetches two signed counters in one 8-byte reply, so both come from the same request. A null
 * pointer is refused before either output is touched.
 */
#include "Proxy/Board/KvProxyCLKCNT.h"

namespace Kvapi {

KVAPI_RESULT KvProxyCLKCNT::GetCounters(int32_t* a, int32_t* b)
{
    if (a == nullptr || b == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[8];
    if (auto r = Query(IoctlCode, Cmd::GetCounters, reply, sizeof reply); r != KVAPI_OK) {
        *a = 0;
        *b = 0;
        return r;
    }
    *a = KvFbGet<int32_t>(reply, 0);
    *b = KvFbGet<int32_t>(reply, 4);
    return KVAPI_OK;
}

} // namespace Kvapi
