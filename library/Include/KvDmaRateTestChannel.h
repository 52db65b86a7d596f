// Loads one port of a device with DMA transfers at a programmable rate: a test path of
// the port's DMA that moves constant data between host and card.
#pragma once

#include <cstdint>
#include <memory>

#include "HwFunctionDescriptor.h"
#include "KvapiResult.h"

namespace Kvapi {

class KvDevice;
class DmaRateTestChannel_Bb2;

class KvDmaRateTestChannel
{
public:
    KvDmaRateTestChannel();
    /// Waits for calls still in flight, then detaches.
    virtual ~KvDmaRateTestChannel();
    KvDmaRateTestChannel(const KvDmaRateTestChannel&) = delete;
    KvDmaRateTestChannel& operator=(const KvDmaRateTestChannel&) = delete;

    /// Port 1-based. Mode 1 asks for test access, which needs exclusive. KVAPI_E_ATTACHED,
    /// KVAPI_E_DEVICE (null or not attached), KVAPI_E_NOT_SUPPORTED (new-generation device
    /// or no function-block core), KVAPI_E_INVALID_ARG (mode 1 without exclusive), the
    /// firmware status, KVAPI_E_NO_SUCH_PORT, KVAPI_E_CONFIG (port neither input nor
    /// output), or the path's failure.
    KVAPI_RESULT Attach(KvDevice* device, int port, int mode, bool exclusive);
    /// KVAPI_E_TIMEOUT when calls stay in flight for 100 ms; the channel then stays attached.
    KVAPI_RESULT Detach();
    /// KVAPI_OK when attached, else KVAPI_E_NOT_ATTACHED.
    KVAPI_RESULT IsAttached() const;

    /// Both need exclusive access.
    KVAPI_RESULT ClearFlags();
    KVAPI_RESULT ControlDma();
    /// The second value is the FIFO load.
    KVAPI_RESULT GetFifoStatus(int& a, int& b, int& c, int& d);
    /// Bytes: the burst FIFO's, or the DMA FIFO's on a path without one.
    KVAPI_RESULT GetFifoSize(int& size);
    KVAPI_RESULT GetEndpointWordA(int& value);
    KVAPI_RESULT GetEndpointWordB(int& value);
    KVAPI_RESULT GetEndpointValue64(uint64_t& value);
    /// KVAPI_E_IDLE unless started.
    KVAPI_RESULT GetDmaCounters(int64_t& a, int64_t& b, int64_t& c, int64_t& d);
    /// Bit/s; accepted at any time.
    KVAPI_RESULT SetTestRate(uint64_t rate);
    /// KVAPI_E_BUSY while started.
    KVAPI_RESULT SetTestMode(int value);
    /// KVAPI_E_BUSY when started.
    KVAPI_RESULT Start();
    /// KVAPI_E_IDLE when not started.
    KVAPI_RESULT Stop();
    KVAPI_RESULT TriggerEndpoint();

    KVAPI_RESULT EnterUse();
    KVAPI_RESULT LeaveUse();

    /// The port's record, copied at attach.
    const HwFunctionDescriptor& Function() const { return m_Function; }

private:
    template <class F>
    KVAPI_RESULT Forward(F&& call);

    HwFunctionDescriptor m_Function{};
    int32_t m_Guard = -1;  // usage guard: -1 not attached, n calls in flight
    std::unique_ptr<DmaRateTestChannel_Bb2> m_Impl;
    int m_Mode = 0;
    bool m_Exclusive = false;
};

} // namespace Kvapi
