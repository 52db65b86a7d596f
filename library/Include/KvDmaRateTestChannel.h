// Loads one port of a device with DMA transfers at a programmable rate.
#pragma once

#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

class KvDevice;

class KvDmaRateTestChannel
{
public:
    KvDmaRateTestChannel() = default;
    virtual ~KvDmaRateTestChannel();
    KvDmaRateTestChannel(const KvDmaRateTestChannel&) = delete;
    KvDmaRateTestChannel& operator=(const KvDmaRateTestChannel&) = delete;

    /// KVAPI_E_ATTACHED when already attached, KVAPI_E_DEVICE when the device is not,
    /// KVAPI_E_NOT_SUPPORTED for new-generation devices, KVAPI_E_INVALID_ARG for exclusive
    /// set with a mode other than 1, KVAPI_E_NO_SUCH_PORT for a port outside the device.
    KVAPI_RESULT Attach(KvDevice& device, int port, int exclusive, int mode);
    KVAPI_RESULT SetTestMode(int mode);
    /// Bit/s.
    KVAPI_RESULT SetTestRate(int64_t rate);
    KVAPI_RESULT Start();
    KVAPI_RESULT Stop();
    KVAPI_RESULT Detach();

private:
    bool m_Attached = false;
};

} // namespace Kvapi
