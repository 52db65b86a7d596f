/*
 * Switches the driver's events on and off with direct requests, and handles the wait for an event
 * as an asynchronous one. PrepareWait only fills in a caller's request; starting it and waiting
 * for it happen elsewhere, and ParseEvent then reads the completed reply.
 */
#include "Bb2/KvBb2Dal_Event.h"

#include <cstring>

#include "Bb2/KvBb2Message.h"
#include "Xp/Driver/IXpAsyncIoCtl.h"

namespace Kvapi {

namespace {

KVAPI_RESULT Send(IXpDriver& driver, KvWire::Bb2EventCmd subCommand)
{
    KvBb2Message request;
    request.Cmd(KvWire::Bb2DeviceCmd::Event).Cmd(subCommand).U8(0x00);
    return KvBb2Send(driver, KvWire::Bb2DeviceArea, request);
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
    // Byte 0 of the reply must be 0, and the event number follows in bytes 1 to 4.
    if (reply == nullptr || size < WaitReplySize || reply[0] != 0)
        return KVAPI_E_DEV_DRIVER;
    const int32_t e = KvBb2GetI32(reply + 1);
    *eventClass = 4;
    // An unknown event is refused with the class already set to 4 and the event still 0.
    if (e != 1 && e != 2)
        return KVAPI_E_DEV_DRIVER;
    *event = e;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Dal_Event::PrepareWait(IXpAsyncIoCtl& request)
{
    static constexpr uint8_t kWait[3] = {uint8_t(KvWire::Bb2DeviceCmd::Event),
                                         uint8_t(KvWire::Bb2EventCmd::Wait), 0x00};
    request.m_code = KvWire::Bb2DeviceArea;
    // The buffer is sized before its pointer is fetched for the copy.
    request.ResizeInput(sizeof kWait);
    std::memcpy(request.GetInputBuffer(nullptr), kWait, sizeof kWait);
    request.ResizeOutput(WaitReplySize);
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Dal_Event::Enable()
{
    return Send(m_driver, KvWire::Bb2EventCmd::Enable);
}

KVAPI_RESULT KvBb2Dal_Event::Disable()
{
    return Send(m_driver, KvWire::Bb2EventCmd::Disable);
}

} // namespace Kvapi
