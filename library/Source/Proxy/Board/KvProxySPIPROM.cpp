/*
 * Adds a two-word properties query to the shared SPI memory commands; a failed query leaves both
 * outputs untouched.
 */
#include "Proxy/Board/KvProxySPIPROM.h"

namespace Kvapi {

KVAPI_RESULT KvProxySPIPROM::GetProperties(int32_t* w1, int32_t* w0)
{
    if (w1 == nullptr || w0 == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::array<int32_t, 2> words{};
    if (auto r = QueryWords(IoctlCode, Cmd::GetProperties, &words); r != KVAPI_OK)
        return r;
    *w1 = words[1];
    *w0 = words[0];
    return KVAPI_OK;
}

} // namespace Kvapi
