/*
 * Writes bytes to the serial port, optionally reading some back, and sets two small parameters.
 * Write puts one length word ahead of its data, WriteRead two, so the data starts at offset 20 or
 * 24. Both check that the request was built before filling it.
 */
#include "Proxy/Rf/KvProxyIQSRC5923_5923.h"

namespace Kvapi {

KVAPI_RESULT KvProxyIQSRC5923_5923::SetParam0(int value)
{
    return SetRange(IoctlCode, Cmd::SetParam0, 0, 1, value);
}

KVAPI_RESULT KvProxyIQSRC5923_5923::Write(const uint8_t* data, int length)
{
    if (data == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (length < 1)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::Write, KvFbRequest::HeaderSize + 4 + uint32_t(length));
    if (!request.IsValid())
        return KVAPI_E_OUT_OF_MEM;
    request.Put<uint32_t>(16, uint32_t(length));
    request.PutBytes(20, data, uint32_t(length));
    return Send(IoctlCode, request);
}

KVAPI_RESULT KvProxyIQSRC5923_5923::WriteRead(const uint8_t* data, int writeLength, uint8_t* reply,
                                              int* capacity)
{
    if (data == nullptr || reply == nullptr)
        return KVAPI_E_INVALID_BUF;
    // The null test must stay ahead of the read of *capacity.
    if (capacity == nullptr || writeLength < 1 || *capacity < 1)
        return KVAPI_E_INVALID_ARG;
    // The room is taken now because SendForData also receives capacity, as the place for the
    // delivered count.
    const int room = *capacity;
    // Unlike the SPI master, the write length comes first.
    KvFbRequest request = Request(Cmd::WriteRead, KvFbRequest::HeaderSize + 8 + uint32_t(writeLength));
    if (!request.IsValid())
        return KVAPI_E_OUT_OF_MEM;
    request.Put<uint32_t>(16, uint32_t(writeLength));
    request.Put<uint32_t>(20, uint32_t(room));
    request.PutBytes(24, data, uint32_t(writeLength));
    return SendForData(IoctlCode, request, reply, room, capacity);
}

KVAPI_RESULT KvProxyIQSRC5923_5923::SetParam3(int value)
{
    // Cut to a byte without a range check, unlike SetParam0: 256 goes out as 0.
    return SetWords(IoctlCode, Cmd::SetParam3, {KvFbByte(value)});
}

} // namespace Kvapi
