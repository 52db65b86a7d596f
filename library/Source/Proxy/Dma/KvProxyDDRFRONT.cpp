/*
 * Reads and writes blocks of 32-bit words at a device address. Both transfers are limited to
 * KvFbMaxListCount words, checked before any buffer size is computed.
 */
#include "Proxy/Dma/KvProxyDDRFRONT.h"

namespace Kvapi {

KVAPI_RESULT KvProxyDDRFRONT::ReadWords(int address, int count, std::vector<uint32_t>* words)
{
    if (words == nullptr || count < 0 || count > KvFbMaxListCount)
        return KVAPI_E_INVALID_ARG;
    // The data starts after a leading word, so a count of 2 needs 12 bytes and is copied from byte
    // 4.
    const uint32_t replySize = 4 + 4 * uint32_t(count);
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[replySize]);
    if (!reply)
        return KVAPI_E_OUT_OF_MEM;
    KvFbRequest request = Request(Cmd::ReadWords, 24);
    request.Put<int32_t>(16, address);
    request.Put<int32_t>(20, count);
    if (auto r = Send(IoctlCode, request, reply.get(), replySize); r != KVAPI_OK)
        return r;
    // Resized only after success, so a failed read leaves the caller's vector as it was.
    words->resize(size_t(count));
    if (count != 0)
        std::memcpy(words->data(), reply.get() + 4, 4 * size_t(count));
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyDDRFRONT::WriteWords(int address, const std::vector<uint32_t>& words)
{
    if (words.size() > size_t(KvFbMaxListCount))
        return KVAPI_E_INVALID_ARG;
    const uint32_t n = uint32_t(words.size());
    KvFbRequest request = Request(Cmd::WriteWords, 24 + 4 * n);
    // The request grows with the data and its storage may fail, so this check must come before the
    // first Put.
    if (!request.IsValid())
        return KVAPI_E_OUT_OF_MEM;
    request.Put<int32_t>(16, address);
    request.Put<uint32_t>(20, n);
    request.PutBytes(24, words.data(), 4 * n);
    return Send(IoctlCode, request);
}

KVAPI_RESULT KvProxyDDRFRONT::GetParams2(int32_t* a, uint64_t* v)
{
    if (a == nullptr || v == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Bytes 4 to 7 are not read; the 64-bit value starts at 8.
    uint8_t reply[16];
    if (auto r = Query(IoctlCode, Cmd::GetParams2, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *a = KvFbGet<int32_t>(reply, 0);
    *v = KvFbGet<uint64_t>(reply, 8);
    return KVAPI_OK;
}

} // namespace Kvapi
