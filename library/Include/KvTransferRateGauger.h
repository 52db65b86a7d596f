// Measures the sustainable DMA rate of one port of a device.
#pragma once

#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

class KvDevice;

class KvTransferRateGauger
{
public:
    KvTransferRateGauger() = default;
    virtual ~KvTransferRateGauger();
    KvTransferRateGauger(const KvTransferRateGauger&) = delete;
    KvTransferRateGauger& operator=(const KvTransferRateGauger&) = delete;

    /// Binds the gauge to a port (1-based): KVAPI_E_DEVICE when the device is not attached,
    /// KVAPI_E_NOT_SUPPORTED for new-generation devices, KVAPI_E_NO_SUCH_PORT for a port
    /// outside the device.
    KVAPI_RESULT Attach(KvDevice& device, int port);
    /// KVAPI_E_NOT_INITIALIZED when not attached.
    KVAPI_RESULT Start();
    /// The sustained rate in bit/s measured so far; KVAPI_E_NOT_STARTED before Start.
    KVAPI_RESULT GetRate(int64_t* rate);
    KVAPI_RESULT Stop();
    KVAPI_RESULT Detach();

private:
    bool m_Attached = false;
    bool m_Started = false;
};

} // namespace Kvapi
