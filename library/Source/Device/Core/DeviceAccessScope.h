// Whole-device exclusive access for a flash operation that may run without it: taken only
// when the device's flash-access probe fails, and given back when the scope ends.
#pragma once

#include "KvDeviceInt.h"

namespace Kvapi {

class DeviceAccessScope
{
public:
    explicit DeviceAccessScope(KvDeviceInt& device) : m_device(device) {}
    ~DeviceAccessScope()
    {
        if (m_taken)
            m_device.ExclusiveAccess(false);
    }
    DeviceAccessScope(const DeviceAccessScope&) = delete;
    DeviceAccessScope& operator=(const DeviceAccessScope&) = delete;

    KVAPI_RESULT Open()
    {
        if (m_device.CheckFlashAccess(-1) == KVAPI_OK)
            return KVAPI_OK;
        const KVAPI_RESULT r = m_device.ExclusiveAccess(true);
        m_taken = r == KVAPI_OK;
        return r;
    }

private:
    KvDeviceInt& m_device;
    bool m_taken = false;
};

} // namespace Kvapi
