/*
 * Wraps the accumulating FIFO's driver commands, one method per command. Fixed-size replies are
 * decoded at byte offsets, while the value list needs a heap buffer sized from the caller's
 * capacity. Outputs are written only after the driver reports success, except that GetValues
 * empties its vector before anything can fail.
 */
#include "Proxy/Dma/KvProxyACCUFIFO.h"

namespace Kvapi {

KVAPI_RESULT KvProxyACCUFIFO::GetParam0(uint32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam0, value);
}

KVAPI_RESULT KvProxyACCUFIFO::GetParam1(uint32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam1, value);
}

KVAPI_RESULT KvProxyACCUFIFO::GetParams2(int32_t* value, bool* flag)
{
    if (value == nullptr || flag == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[8];
    if (auto r = Query(IoctlCode, Cmd::GetParams2, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *value = KvFbGet<int32_t>(reply, 0);
    *flag = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 4));
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyACCUFIFO::GetParam3(uint32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam3, value);
}

KVAPI_RESULT KvProxyACCUFIFO::GetValues(std::vector<int32_t>* values, int capacity)
{
    if (values == nullptr)
        return KVAPI_E_INVALID_ARG;
    values->clear();
    if (capacity < 0 || capacity > KvFbMaxListCount)
        return KVAPI_E_INVALID_ARG;
    // One count word comes before the values, so a capacity of 3 needs 4 + 12 = 16 bytes.
    const uint32_t replySize = 4 + 4 * uint32_t(capacity);
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[replySize]);
    if (!reply)
        return KVAPI_E_OUT_OF_MEM;
    KvFbRequest request = Request(Cmd::GetValues, 20);
    request.Put<int32_t>(16, capacity);
    if (auto r = Send(IoctlCode, request, reply.get(), replySize); r != KVAPI_OK)
        return r;
    const uint32_t count = KvFbGet<uint32_t>(reply.get(), 0);
    // Must come before the copy: a count above the capacity would make memcpy read past the reply
    // buffer.
    if (count > uint32_t(capacity))
        return KVAPI_E_OUTBUF_TOO_SMALL;
    values->resize(count);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (count != 0)
        std::memcpy(values->data(), reply.get() + 4, 4 * size_t(count));
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyACCUFIFO::Command5()
{
    return Command(IoctlCode, Cmd::Command5);
}

KVAPI_RESULT KvProxyACCUFIFO::SetParam6(int32_t value)
{
    return SetWords(IoctlCode, Cmd::SetParam6, {uint32_t(value)});
}

KVAPI_RESULT KvProxyACCUFIFO::SetParam7(int32_t value)
{
    return SetWords(IoctlCode, Cmd::SetParam7, {uint32_t(value)});
}

} // namespace Kvapi
