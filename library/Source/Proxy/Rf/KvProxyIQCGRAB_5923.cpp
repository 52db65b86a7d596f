/*
 * Reads a pair of words from the capture block and moves value lists of variable length in either
 * direction, leaving the list transfer to the base class.
 */
#include "Proxy/Rf/KvProxyIQCGRAB_5923.h"

namespace Kvapi {

KVAPI_RESULT KvProxyIQCGRAB_5923::GetParams0(int32_t* a, int32_t* b)
{
    if (a == nullptr || b == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::array<int32_t, 2> words{};
    // Both outputs are set from one reply, or neither on failure.
    if (auto r = QueryWords(IoctlCode, Cmd::GetParams0, &words); r != KVAPI_OK)
        return r;
    *a = words[0];
    *b = words[1];
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyIQCGRAB_5923::GetValues(int count, std::vector<int32_t>* values)
{
    return ReadList(IoctlCode, Cmd::GetValues, count, values);
}

KVAPI_RESULT KvProxyIQCGRAB_5923::SetValues(const std::vector<int32_t>& values)
{
    return WriteList(IoctlCode, Cmd::SetValues, values);
}

} // namespace Kvapi
