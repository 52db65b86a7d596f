// The device's DMA performance accumulator: per sample period, the bytes the DMA of the
// watched port moved.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

class KvDevice;
class DmaRateAnalyzer_Bb2;

class KvDmaRateAnalyzer
{
public:
    KvDmaRateAnalyzer();
    /// Waits for calls still in flight, then detaches.
    virtual ~KvDmaRateAnalyzer();
    KvDmaRateAnalyzer(const KvDmaRateAnalyzer&) = delete;
    KvDmaRateAnalyzer& operator=(const KvDmaRateAnalyzer&) = delete;

    /// The whole device. KVAPI_E_ATTACHED, KVAPI_E_DEVICE (null or not attached),
    /// KVAPI_E_NOT_SUPPORTED (new-generation device or no function-block core), the
    /// firmware status, or the accumulator's failure.
    KVAPI_RESULT Attach(KvDevice* device);
    /// KVAPI_E_TIMEOUT when calls stay in flight for 100 ms; the analyzer then stays attached.
    KVAPI_RESULT Detach();

    /// Nanoseconds.
    KVAPI_RESULT GetSamplePeriod(int& period);
    KVAPI_RESULT GetMaxSamples(int& count);
    KVAPI_RESULT GetSampleCount(int& count, bool& flag);
    /// Byte counts, one per sample period; KVAPI_E_OUTBUF_TOO_SMALL (and none) when more
    /// than maxCount wait.
    KVAPI_RESULT ReadSamples(std::vector<int32_t>& samples, int maxCount);
    KVAPI_RESULT Arm();
    /// Port 1-based; without a switch only port 1.
    KVAPI_RESULT SelectPort(int port);
    KVAPI_RESULT SetSamplePeriod(int period);
    KVAPI_RESULT SetSamplesPerRead(int count);

    KVAPI_RESULT EnterUse();
    KVAPI_RESULT LeaveUse();

private:
    template <class F>
    KVAPI_RESULT Forward(F&& call);

    int32_t m_Guard = -1;  // usage guard: -1 not attached, n calls in flight
    std::unique_ptr<DmaRateAnalyzer_Bb2> m_Impl;
};

} // namespace Kvapi
