/*
 * Turns each flash operation into a driver request and hands back the driver's answer. A request
 * starts with a 16-byte header, and its arguments follow from offset 16: the address, then the
 * byte count, then any bytes to write. Negative sizes are refused first, because the cast to
 * unsigned would make them huge.
 */
#include "Proxy/KvProxySPIMF.h"

namespace Kvapi {

KVAPI_RESULT KvProxySPIMF::SetWriteProtect(bool protect)
{
    // The driver takes the inverse flag in the reserved header word, with no arguments.
    KvFbRequest request = Request(Cmd::SetWriteProtect, KvFbRequest::HeaderSize);
    request.Put<int32_t>(12, protect ? 0 : 1);
    return Send(IoctlCode, request);
}

KVAPI_RESULT KvProxySPIMF::GetProperties(int32_t* w4, int32_t* w3, int32_t* w2)
{
    if (w4 == nullptr || w3 == nullptr || w2 == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Five words are queried although only the last three are handed out; a failed query leaves
    // the outputs untouched.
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

KVAPI_RESULT KvProxySPIMF::Read(uint32_t address, uint8_t* data, int capacity, int* length)
{
    if (capacity < 0)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::Read, KvFbRequest::HeaderSize + 8);
    request.Put<uint32_t>(16, address);
    request.Put<uint32_t>(20, uint32_t(capacity));
    return SendForData(IoctlCode, request, data, capacity, length);
}

KVAPI_RESULT KvProxySPIMF::Write(uint32_t address, const uint8_t* data, int length)
{
    if (length < 0)
        return KVAPI_E_INVALID_ARG;
    if (data == nullptr && length > 0)
        return KVAPI_E_INVALID_BUF;
    KvFbRequest request = Request(Cmd::Write, KvFbRequest::HeaderSize + 8 + uint32_t(length));
    // The request grows with length (256 bytes need 16 + 8 + 256 = 280), so its storage is checked
    // before anything is put in.
    if (!request.IsValid())
        return KVAPI_E_OUT_OF_MEM;
    request.Put<uint32_t>(16, address);
    request.Put<uint32_t>(20, uint32_t(length));
    request.PutBytes(24, data, uint32_t(length));
    return Send(IoctlCode, request);
}

} // namespace Kvapi
