// The device's DMA performance accumulator: a FIFO that records, once per sample period,
// the bytes the watched DMA moved, and an optional switch that picks the watched port.
#pragma once

#include <cstdint>
#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

class Device;
class KvAf;
class KvProxyACCUFIFO;
class KvProxySWITCH;

class DmaRateAnalyzer_Bb2
{
public:
    DmaRateAnalyzer_Bb2() = default;
    virtual ~DmaRateAnalyzer_Bb2();
    DmaRateAnalyzer_Bb2(const DmaRateAnalyzer_Bb2&) = delete;
    DmaRateAnalyzer_Bb2& operator=(const DmaRateAnalyzer_Bb2&) = delete;

    KVAPI_RESULT Attach(Device* device);
    KVAPI_RESULT Detach();

    /// Nanoseconds.
    KVAPI_RESULT GetSamplePeriod(int32_t& period);
    KVAPI_RESULT GetMaxSamples(int32_t& count);
    KVAPI_RESULT GetSampleCount(int32_t& count, bool& flag);
    /// At most maxCount samples; KVAPI_E_OUTBUF_TOO_SMALL (and none) when more wait.
    KVAPI_RESULT ReadSamples(std::vector<int32_t>& samples, int32_t maxCount);
    KVAPI_RESULT Arm();
    /// Port 1-based; the switch input is the port's ordinal among the DMA-capable ports.
    KVAPI_RESULT SelectPort(int32_t port);
    KVAPI_RESULT SetSamplePeriod(int32_t period);
    KVAPI_RESULT SetSamplesPerRead(int32_t count);

    bool HasSwitch() const { return m_Switch != nullptr; }

private:
    Device* m_Device = nullptr;
    KvAf* m_Af = nullptr;
    bool m_Exclusive = false;
    KvProxyACCUFIFO* m_Accu = nullptr;
    KvProxySWITCH* m_Switch = nullptr;
};

} // namespace Kvapi
