/*
 * Reads and sets three attenuators with one request each, swapping between the caller's order and
 * the reversed wire order. Both methods must keep the same reversal, or a value written to a would
 * read back as c.
 */
#include "Proxy/Rf/KvProxyATTNCTRL_5807.h"

namespace Kvapi {

// On the wire the attenuators run backwards: c, b, a.

KVAPI_RESULT KvProxyATTNCTRL_5807::GetAttenuators(int* a, int* b, int* c)
{
    if (a == nullptr || b == nullptr || c == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[3];
    if (auto r = Query(IoctlCode, Cmd::GetAttenuators, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *c = reply[0];
    *b = reply[1];
    *a = reply[2];
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyATTNCTRL_5807::SetAttenuators(int a, int b, int c)
{
    // The range check sees the reduced byte: 261 becomes 5 and passes, while -1 becomes 255 and is
    // refused.
    const uint32_t sa = KvFbByte(a), sb = KvFbByte(b), sc = KvFbByte(c);
    if (sa > uint32_t(MaxStep) || sb > uint32_t(MaxStep) || sc > uint32_t(MaxStep))
        return KVAPI_E_INVALID_ARG;
    const uint8_t steps[4] = {uint8_t(sc), uint8_t(sb), uint8_t(sa), 0};
    KvFbRequest request = Request(Cmd::SetAttenuators, KvFbRequest::HeaderSize + 4);
    request.PutBytes(16, steps, sizeof steps);
    return Send(IoctlCode, request);
}

} // namespace Kvapi
