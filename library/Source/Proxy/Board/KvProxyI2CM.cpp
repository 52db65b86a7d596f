/*
 * Reads from and writes to devices behind the I2C master. Read and WriteRead build their own
 * requests and share SendAndRead, which sends them and unpacks the counted reply; Write has no
 * data to return. Lengths and pointers are checked first, because the helper relies on a
 * non-negative read length.
 */
#include "Proxy/Board/KvProxyI2CM.h"

#include <climits>

namespace Kvapi {

KVAPI_RESULT KvProxyI2CM::Read(int address, int length, uint8_t* data, int* readLength)
{
    if (readLength == nullptr || length < 0)
        return KVAPI_E_INVALID_ARG;
    // A null buffer is accepted only together with length 0.
    if (data == nullptr && length != 0)
        return KVAPI_E_INVALID_BUF;
    KvFbRequest request = Request(Cmd::Read, 24);
    request.Put<int32_t>(16, address);
    request.Put<int32_t>(20, length);
    return SendAndRead(request, length, data, readLength);
}

KVAPI_RESULT KvProxyI2CM::Write(int address, int length, const uint8_t* data)
{
    if (length < 0)
        return KVAPI_E_INVALID_ARG;
    if (data == nullptr && length != 0)
        return KVAPI_E_INVALID_BUF;
    KvFbRequest request = Request(Cmd::Write, 24 + uint32_t(length));
    // The request grows with the caller's data, so its allocation can fail; this must be known
    // before the fields are filled in.
    if (!request.IsValid())
        return KVAPI_E_OUT_OF_MEM;
    request.Put<int32_t>(16, address);
    request.Put<int32_t>(20, length);
    request.PutBytes(24, data, uint32_t(length));
    return Send(IoctlCode, request);
}

KVAPI_RESULT KvProxyI2CM::WriteRead(int address, int writeLength, const uint8_t* writeData,
                                    int readLength, uint8_t* readData, int* n)
{
    if (n == nullptr || writeLength < 0 || readLength < 0)
        return KVAPI_E_INVALID_ARG;
    if ((writeData == nullptr && writeLength != 0) || (readData == nullptr && readLength != 0))
        return KVAPI_E_INVALID_BUF;
    KvFbRequest request = Request(Cmd::WriteRead, 28 + uint32_t(writeLength));
    if (!request.IsValid())
        return KVAPI_E_OUT_OF_MEM;
    request.Put<int32_t>(16, address);
    // The read length goes before the write length here, the reverse of the parameter order.
    request.Put<int32_t>(20, readLength);
    request.Put<int32_t>(24, writeLength);
    request.PutBytes(28, writeData, uint32_t(writeLength));
    return SendAndRead(request, readLength, readData, n);
}

KVAPI_RESULT KvProxyI2CM::SendAndRead(KvFbRequest& request, int readLength, uint8_t* readData, int* n)
{
    // The reply is a 4-byte count followed by the data. A non-negative int plus 4 cannot wrap in
    // 32 bits.
    const uint32_t replySize = 4 + uint32_t(readLength);
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[replySize]);
    if (!reply)
        return KVAPI_E_OUT_OF_MEM;
    if (auto r = Send(IoctlCode, request, reply.get(), replySize); r != KVAPI_OK)
        return r;
    const uint32_t count = KvFbGet<uint32_t>(reply.get(), 0);
    if (count > uint32_t(INT_MAX))
        return KVAPI_E_DEV_DRIVER;  // no length a caller could be told
    *n = int(count);
    // *n already holds the device's count, so the caller can see how much room was missing.
    if (count > uint32_t(readLength))
        return KVAPI_E_OUTBUF_TOO_SMALL;
    // With nothing to copy, readData may be null, which memcpy does not allow even for size 0.
    if (count != 0)
        std::memcpy(readData, reply.get() + 4, count);
    return KVAPI_OK;
}

} // namespace Kvapi
