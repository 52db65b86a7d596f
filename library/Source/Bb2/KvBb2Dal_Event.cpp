#include "Bb2/KvBb2Dal_Event.h"

#include <cstring>

#include "Bb2/KvBb2Message.h"
#include "Xp/IXpAsyncIoCtl.h"

namespace Kvapi {

namespace {

KVAPI_RESULT Send(IXpDriver& driver, uint8_t subCommand)
{
    KvBb2Message request;
    request.U8(0x09).U8(subCommand).U8(0x00);
    return KvBb2Send(driver, BB2_IOCTL_DEVICE, request);
}

} // namespace

KVAPI_RESULT KvBb2Dal_Event::ParseEvent(IXpAsyncIoCtl& request, int* eventClass, int* event,
                                        int* value)
{
    if (eventClass == nullptr || event == nullptr || value == nullptr)
        return KVAPI_E_INVALID_ARG;
    *eventClass = *event = *value = 0;
    uint32_t size = 0;
    const auto* reply = static_cast<const uint8_t*>(request.GetOutputBuffer(&size));
    if (reply == nullptr || size < WaitReplySize || reply[0] != 0)
        return KVAPI_E_DEV_DRIVER;
    const int32_t e = KvBb2GetI32(reply + 1);
    *eventClass = 4;
    if (e != 1 && e != 2)
        return KVAPI_E_DEV_DRIVER;
    *event = e;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Dal_Event::PrepareWait(IXpAsyncIoCtl& request)
{
    static constexpr uint8_t kWait[3] = {0x09, 0x02, 0x00};
    request.m_code = BB2_IOCTL_DEVICE;
    request.ResizeInput(sizeof kWait);
    std::memcpy(request.GetInputBuffer(nullptr), kWait, sizeof kWait);
    request.ResizeOutput(WaitReplySize);
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Dal_Event::Enable()
{
    return Send(m_driver, 0);
}

KVAPI_RESULT KvBb2Dal_Event::Disable()
{
    return Send(m_driver, 1);
}

} // namespace Kvapi
