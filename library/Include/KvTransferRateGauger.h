// Measures the sustainable DMA rate of one port of a device: the highest constant rate at
// which the port's FIFO, moved by the DMA at the rates observed, never runs empty.
#pragma once

#include <cstdint>
#include <memory>

#include "KvapiResult.h"

namespace Kvapi {

class KvDevice;
class TransferRateGaugerImpl;

class KvTransferRateGauger
{
public:
    KvTransferRateGauger();
    /// Waits for calls still in flight, then detaches.
    virtual ~KvTransferRateGauger();
    KvTransferRateGauger(const KvTransferRateGauger&) = delete;
    KvTransferRateGauger& operator=(const KvTransferRateGauger&) = delete;

    /// Port 1-based. KVAPI_E_DEVICE (null or not attached), KVAPI_E_NOT_SUPPORTED
    /// (new-generation device, no DMATESTMODE, no INPUT or OUTPUT, no function-block
    /// core), the firmware status, KVAPI_E_NO_SUCH_PORT, or the path's failure.
    KVAPI_RESULT Attach(KvDevice* device, int port);
    /// Once per attach: a second Start gives KVAPI_E_IN_USE. KVAPI_E_INVALID_RATE for a
    /// port without an SDI line rate.
    KVAPI_RESULT Start();
    /// Bit/s, a multiple of 50 Mbit/s; KVAPI_E_INITIALIZING (and -1) until the first
    /// samples, KVAPI_E_NOT_STARTED when not running.
    KVAPI_RESULT GetRate(int64_t& rate);
    KVAPI_RESULT Stop();
    /// Stops; keeps the implementation, silently, while calls stay in flight.
    void Detach();

    KVAPI_RESULT EnterUse();
    KVAPI_RESULT LeaveUse();

private:
    template <class F>
    KVAPI_RESULT Forward(F&& call);

    int32_t m_Guard = -1;  // usage guard: -1 not attached, n calls in flight
    std::unique_ptr<TransferRateGaugerImpl> m_Impl;
};

} // namespace Kvapi
