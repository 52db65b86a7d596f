/*
 * Builds the driver requests for the PROM: a flag in the header for write protection, a two-word
 * query for the properties, and address and byte count ahead of the data for transfers. Results of
 * the driver calls go back to the caller unchanged.
 */
#include "Proxy/KvProxySPIPROM.h"

namespace Kvapi {

KVAPI_RESULT KvProxySPIPROM::SetWriteProtect(bool protect)
{
    // The driver takes the inverse flag in the reserved header word, with no arguments.
    KvFbRequest request = Request(Cmd::SetWriteProtect, KvFbRequest::HeaderSize);
    request.Put<int32_t>(12, protect ? 0 : 1);
    return Send(IoctlCode, request);
}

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

KVAPI_RESULT KvProxySPIPROM::Read(uint32_t address, uint8_t* data, int capacity, int* length)
{
    // Checked while still signed: after the cast below, -1 would ask for 4294967295 bytes.
    if (capacity < 0)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::Read, KvFbRequest::HeaderSize + 8);
    request.Put<uint32_t>(16, address);
    request.Put<uint32_t>(20, uint32_t(capacity));
    return SendForData(IoctlCode, request, data, capacity, length);
}

KVAPI_RESULT KvProxySPIPROM::Write(uint32_t address, const uint8_t* data, int length)
{
    if (length < 0)
        return KVAPI_E_INVALID_ARG;
    // A null source is accepted only with length 0, where the request carries just the address and
    // a zero count.
    if (data == nullptr && length > 0)
        return KVAPI_E_INVALID_BUF;
    KvFbRequest request = Request(Cmd::Write, KvFbRequest::HeaderSize + 8 + uint32_t(length));
    if (!request.IsValid())
        return KVAPI_E_OUT_OF_MEM;
    request.Put<uint32_t>(16, address);
    request.Put<uint32_t>(20, uint32_t(length));
    request.PutBytes(24, data, uint32_t(length));
    return Send(IoctlCode, request);
}

} // namespace Kvapi
