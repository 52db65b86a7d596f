// The USB family's own operations; users reach them by a cast of the device's IKvHal.
#pragma once

#include <cstdint>
#include <utility>

#include "KvapiResult.h"
#include "KvapiVidStd.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

class IKvuHal : public IInterface
{
public:
    virtual KVAPI_RESULT GetChannelWord(int* value) = 0;
    /// The driver's 40-byte device information, zeroed on failure.
    virtual KVAPI_RESULT GetDeviceInfo(uint8_t* info) = 0;
    virtual KVAPI_RESULT GetPortStatus(int port, int* status) = 0;
    virtual KVAPI_RESULT GetPortVidStd(int port, KvVideoStandard* standard) = 0;
    virtual KVAPI_RESULT SetUsbDriverValue(int value) = 0;
    virtual KVAPI_RESULT WriteRegisterList(const std::pair<uint32_t, uint32_t>* pairs,
                                           int count) = 0;
    virtual KVAPI_RESULT GetPortValue(int port, int value, int* result) = 0;
    virtual KVAPI_RESULT SendDriverTrigger() = 0;
    virtual KVAPI_RESULT SetPortValue(int port, int value) = 0;
    /// A USB control transfer; direction 0 host to device, 1 device to host (the length
    /// in is the buffer's size, out the bytes received).
    virtual KVAPI_RESULT VendorRequest(int request, int value, int index, int direction,
                                       uint8_t* buffer, int* length) = 0;
};

} // namespace Kvapi
