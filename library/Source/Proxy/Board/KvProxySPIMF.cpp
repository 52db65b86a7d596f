/*
 * Sends the flash master's own two commands, a properties query and an erase; reads, writes and
 * write protection come from the base template.
 */
#include "Proxy/Board/KvProxySPIMF.h"

namespace Kvapi {

KVAPI_RESULT KvProxySPIMF::GetProperties(int32_t* w4, int32_t* w3, int32_t* w2)
{
    if (w4 == nullptr || w3 == nullptr || w2 == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The reply is five words; words 0 and 1 are fetched but not handed out.
    std::array<int32_t, 5> words{};
    if (auto r = QueryWords(IoctlCode, Cmd::GetProperties, &words); r != KVAPI_OK)
        return r;
    *w4 = words[4];
    *w3 = words[3];
    *w2 = words[2];
    return KVAPI_OK;
}

KVAPI_RESULT KvProxySPIMF::Erase(uint32_t start, uint32_t length)
{
    return SetWords(IoctlCode, Cmd::Erase, {start, length});
}

} // namespace Kvapi
