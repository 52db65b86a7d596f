/*
 * Reads the location of the firmware-image directory and a pair of 64-bit values, and reboots the
 * board with a chosen image value. Both getters leave their outputs alone when the query fails.
 */
#include "Proxy/Board/KvProxyMBCREBOOT.h"

namespace Kvapi {

KVAPI_RESULT KvProxyMBCREBOOT::GetImageDirectory(int64_t* location, uint64_t* v)
{
    if (location == nullptr || v == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[16];
    if (auto r = Query(IoctlCode, Cmd::GetImageDirectory, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *location = KvFbGet<int64_t>(reply, 0);
    *v = KvFbGet<uint64_t>(reply, 8);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyMBCREBOOT::GetParams1(uint64_t* a, uint64_t* b)
{
    if (a == nullptr || b == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The reply is 40 bytes long, though only its first 16 are handed out.
    uint8_t reply[40];
    if (auto r = Query(IoctlCode, Cmd::GetParams1, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *a = KvFbGet<uint64_t>(reply, 0);
    *b = KvFbGet<uint64_t>(reply, 8);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyMBCREBOOT::Reboot(uint64_t image)
{
    // The 64-bit image value fills bytes 16 to 23.
    KvFbRequest request = Request(Cmd::Reboot, 24);
    request.Put<uint64_t>(16, image);
    return Send(IoctlCode, request);
}

} // namespace Kvapi
