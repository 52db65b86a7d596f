#pragma once

#include "Bb2/IKvDal.h"

namespace Kvapi {

class KvBb2Dal_Event : public KvDal_Event
{
public:
    static constexpr uint32_t WaitReplySize = 9;

    explicit KvBb2Dal_Event(IXpDriver& driver) : m_driver(driver) {}

    /// Class 4 and the event for events 1 and 2; KVAPI_E_DEV_DRIVER for a failed wait or any
    /// other event. All three outputs start at 0.
    KVAPI_RESULT ParseEvent(IXpAsyncIoCtl& request, int* eventClass, int* event, int* value) override;
    /// Makes the request the event wait of the device area.
    KVAPI_RESULT PrepareWait(IXpAsyncIoCtl& request) override;
    KVAPI_RESULT Enable() override;
    KVAPI_RESULT Disable() override;

private:
    IXpDriver& m_driver;
};

} // namespace Kvapi
