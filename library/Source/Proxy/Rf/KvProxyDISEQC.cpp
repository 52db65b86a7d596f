/*
 * Sends byte messages to the controller, with or without an answer, and sets two small parameters.
 * A message travels behind its length word; SendReceive adds a second word with the room for the
 * answer, which moves the message bytes from offset 20 to 24.
 */
#include "Proxy/Rf/KvProxyDISEQC.h"

namespace Kvapi {

KVAPI_RESULT KvProxyDISEQC::SetParam0(int value)
{
    return SetRange(IoctlCode, Cmd::SetParam0, 0, 1, value);
}

KVAPI_RESULT KvProxyDISEQC::SendMessage(const uint8_t* msg, int length)
{
    if (msg == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (length < 1)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::SendMessage, 20 + uint32_t(length));
    // Building the request can fail for want of memory, so this test comes before anything is put
    // into it.
    if (!request.IsValid())
        return KVAPI_E_OUT_OF_MEM;
    request.Put<int32_t>(16, length);
    request.PutBytes(20, msg, uint32_t(length));
    return Send(IoctlCode, request);
}

KVAPI_RESULT KvProxyDISEQC::SendReceive(const uint8_t* msg, int length, uint8_t* reply, int* replyLength)
{
    if (msg == nullptr || reply == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (replyLength == nullptr)
        return KVAPI_E_INVALID_ARG;
    const int capacity = *replyLength;
    if (length < 1 || capacity < 1)
        return KVAPI_E_INVALID_ARG;
    // Four bytes more than the room offered, for the count that precedes the answer: room 8 makes
    // 12.
    const uint32_t replySize = 4 + uint32_t(capacity);
    std::unique_ptr<uint8_t[]> answer(new (std::nothrow) uint8_t[replySize]);
    KvFbRequest request = Request(Cmd::SendReceive, 24 + uint32_t(length));
    if (!answer || !request.IsValid())
        return KVAPI_E_OUT_OF_MEM;
    request.Put<int32_t>(16, length);
    request.Put<int32_t>(20, capacity);
    request.PutBytes(24, msg, uint32_t(length));
    if (auto r = Send(IoctlCode, request, answer.get(), replySize); r != KVAPI_OK)
        return r;
    // The driver fills at most the room offered: a longer count is not the answer's.
    const uint32_t n = KvFbGet<uint32_t>(answer.get(), 0);
    // The count comes from the driver and sets the size of the copy, so it must be checked first;
    // on this error *replyLength keeps the caller's value.
    if (n > uint32_t(capacity))
        return KVAPI_E_DEV_DRIVER;
    std::memcpy(reply, answer.get() + 4, n);
    *replyLength = int(n);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyDISEQC::SetParam3(int value)
{
    return SetWords(IoctlCode, Cmd::SetParam3, {KvFbByte(value)});
}

} // namespace Kvapi
