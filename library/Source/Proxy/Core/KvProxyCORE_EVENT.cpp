/*
 * Subscribes to driver events, prepares an asynchronous wait for one and decodes its reply. Two
 * numberings meet here: the library's types 4, 8 and 16 double as mask bits, while the driver uses
 * 1, 2 and 4 both as mask bits and as event kinds. ToDriverEventMask maps outwards for Subscribe,
 * and TranslateEvent maps back for DecodeEvent. PrepareEventWait just fills the caller's request;
 * issuing it, and calling DecodeEvent once it has completed, is left to the caller.
 */
#include "Proxy/Core/KvProxyCORE_EVENT.h"

#include "Xp/Driver/IXpAsyncIoCtl.h"

namespace Kvapi {

KVAPI_RESULT KvProxyCORE_EVENT::PrepareEventWait(IXpAsyncIoCtl* request)
{
    if (request == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest header = Request(Cmd::PrepareEventWait, KvFbRequest::HeaderSize);
    // The header is a local that ends with this call, so its bytes are copied into the request's
    // own input buffer, which is sized first to hold them.
    request->ResizeInput(KvFbRequest::HeaderSize);
    uint32_t size = 0;
    std::memcpy(request->GetInputBuffer(&size), header.Data(), KvFbRequest::HeaderSize);
    request->m_code = IoctlCode;
    request->ResizeOutput(EventReplySize);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCORE_EVENT::ToDriverEventMask(int eventMask, int* driverMask)
{
    if (driverMask == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (eventMask == -1) {
        *driverMask = -1;
        return KVAPI_OK;
    }
    // 0x1C is 4 + 8 + 16. One bit outside it refuses the whole mask, while a mask of 0 passes and
    // stays 0.
    if ((eventMask & ~0x1C) != 0)
        return KVAPI_E_NOT_SUPPORTED;
    // For example, 20 is 4 + 16 and becomes 1 + 4 = 5.
    int mask = 0;
    if (eventMask & 4)
        mask |= 1;
    if (eventMask & 8)
        mask |= 2;
    if (eventMask & 16)
        mask |= 4;
    *driverMask = mask;
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCORE_EVENT::Subscribe(int eventMask)
{
    if (GetDriver() == nullptr)
        return KVAPI_E_DEV_DRIVER;
    int driverMask;
    if (auto r = ToDriverEventMask(eventMask, &driverMask); r != KVAPI_OK)
        return r;
    KvFbRequest request = Request(Cmd::Subscribe, 20);
    request.Put<int32_t>(16, driverMask);
    return Send(IoctlCode, request);
}

KVAPI_RESULT KvProxyCORE_EVENT::SendEventCommand(int a, int b, int c, bool d)
{
    if (GetDriver() == nullptr)
        return KVAPI_E_DEV_DRIVER;
    KvFbRequest request = Request(Cmd::SendEventCommand, 32);
    request.Put<int32_t>(16, a);
    request.Put<int32_t>(20, b);
    request.Put<int32_t>(24, c);
    request.Put<int32_t>(28, d ? 1 : 0);
    return Send(IoctlCode, request);
}

KVAPI_RESULT KvProxyCORE_EVENT::Unsubscribe()
{
    if (GetDriver() == nullptr)
        return KVAPI_E_DEV_DRIVER;
    KvFbRequest request = Request(Cmd::Unsubscribe, KvFbRequest::HeaderSize);
    return Send(IoctlCode, request);
}

KvDriverEvent KvProxyCORE_EVENT::TranslateEvent(int kind, int a, int b)
{
    KvDriverEvent e;
    switch (kind) {
    // Kind 1 swaps the values 1 and 2 while kind 2 keeps them; both turn other values into 0.
    case 1:
        e.m_type = 4;
        e.m_value = a == 1 ? 2 : a == 2 ? 1 : 0;
        break;
    case 2:
        e.m_type = 8;
        e.m_value = a == 1 ? 1 : a == 2 ? 2 : 0;
        break;
    case 4:
        e.m_type = 16;
        // The unsigned addition keeps the largest int from overflowing; -1 becomes 0.
        e.m_value = static_cast<int>(static_cast<uint32_t>(a) + 1u);
        e.m_value2 = b;
        break;
    default:
        break;  // unknown kinds report nothing
    }
    return e;
}

KVAPI_RESULT KvProxyCORE_EVENT::DecodeEvent(IXpAsyncIoCtl* request, int* type, int* value,
                                            int* value2)
{
    if (request == nullptr || type == nullptr || value == nullptr || value2 == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t size = 0;
    const auto* reply = static_cast<const uint8_t*>(request->GetOutputBuffer(&size));
    // Refusing a short reply here leaves the three outputs untouched.
    if (reply == nullptr || size < EventReplySize)
        return KVAPI_E_DEV_DRIVER;
    const KvDriverEvent e = TranslateEvent(KvFbGet<int32_t>(reply, 0), KvFbGet<int32_t>(reply, 4),
                                           KvFbGet<int32_t>(reply, 8));
    *type = e.m_type;
    *value = e.m_value;
    *value2 = e.m_value2;
    // An unknown kind also ends here, with 0 in all three outputs, so callers must look at the
    // type as well as the result.
    return KVAPI_OK;
}

} // namespace Kvapi
