/*
 * Turns each network call into one driver request and unpacks the reply into the caller's outputs,
 * which stay untouched unless the request and any check of its reply succeed. MAC address and link
 * state go out under IoctlCode, the pipe and EEPROM commands under PipeCode. CreatePipe yields the
 * id that ReleasePipe later puts in its request header.
 */
#include "Proxy/Network/KvProxyNw.h"

namespace Kvapi {

KVAPI_RESULT KvProxyNw::GetMacAddress(uint8_t mac[6])
{
    if (mac == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[6];
    if (auto r = Query(IoctlCode, Cmd::GetMacAddress, reply, sizeof reply); r != KVAPI_OK)
        return r;
    std::memcpy(mac, reply, sizeof reply);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyNw::GetLinkStatus(bool* flag, int* state)
{
    if (flag == nullptr || state == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t word = 0;
    // The word is compared unsigned, so a negative code such as 0xFFFFFFFF counts as above 8 and
    // becomes 6.
    if (auto r = QueryWord(IoctlCode, Cmd::GetLinkStatus, &word); r != KVAPI_OK)
        return r;
    *flag = false;
    *state = word <= uint32_t(LinkStateMax) ? int(word) : LinkStateUnknown;
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyNw::CreatePipe(int kind, int subKind, int* pipeId)
{
    if (pipeId == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(PipeCmd::CreatePipe, 24);
    request.Put<int32_t>(16, kind);
    request.Put<int32_t>(20, subKind);
    uint8_t reply[4];
    if (auto r = Send(PipeCode, request, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *pipeId = KvFbGet<int32_t>(reply, 0);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyNw::ReleasePipe(int pipeId)
{
    // The pipe, not the block, is addressed.
    KvFbRequest request(uint32_t(pipeId), GetPortIndex(), PipeCmd::ReleasePipe, KvFbRequest::HeaderSize);
    return Send(PipeCode, request);
}

KVAPI_RESULT KvProxyNw::ReadSfpEeprom(int selector, int length, uint8_t* data)
{
    if (length < 0)
        return KVAPI_E_INVALID_ARG;
    if (data == nullptr && length != 0)
        return KVAPI_E_INVALID_BUF;
    // The reply opens with a four-byte count: a 256-byte read needs 260 bytes.
    const uint32_t replySize = 4 + uint32_t(length);
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[replySize]);
    if (!reply)
        return KVAPI_E_OUT_OF_MEM;
    KvFbRequest request = Request(PipeCmd::ReadSfpEeprom, 24);
    request.Put<int32_t>(16, selector);
    request.Put<int32_t>(20, length);
    if (auto r = Send(PipeCode, request, reply.get(), replySize); r != KVAPI_OK)
        return r;
    // The count is checked before the copy, so a mismatch leaves data as it was.
    if (KvFbGet<uint32_t>(reply.get(), 0) != uint32_t(length))
        return KVAPI_E_EEPROM_READ;
    // A zero length may come with a null data pointer, which memcpy must not be given.
    if (length != 0)
        std::memcpy(data, reply.get() + 4, size_t(length));
    return KVAPI_OK;
}

} // namespace Kvapi
