// The measurement state of the transfer-rate gauge: a model of the port's FIFO that
// replays the observed per-period byte counts and lowers the rate estimate whenever the
// FIFO would have run empty at it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

class IXpCritSec;

class TransferRateData
{
public:
    /// Steps of the estimate and of its search, bit/s.
    static constexpr int64_t RateStep = 50000000;

    TransferRateData();
    virtual ~TransferRateData();
    TransferRateData(const TransferRateData&) = delete;
    TransferRateData& operator=(const TransferRateData&) = delete;

    /// Once: period in ns (1000 .. 1,000,000), capacity in bytes. KVAPI_E_IN_USE when
    /// configured before, KVAPI_E_INVALID_ARG for a period out of range.
    KVAPI_RESULT Configure(int32_t periodNs, int32_t capacity);
    /// One read window of byte counts, one per period.
    void Update(const std::vector<int32_t>& samples);
    /// Bit/s rounded down to the step; KVAPI_E_INITIALIZING (and -1) until samples came,
    /// KVAPI_E_NOT_INITIALIZED before Configure.
    KVAPI_RESULT GetRate(int64_t& rate);

    int32_t Level() const { return m_Level; }

private:
    /// The average of the samples in bit/s.
    int64_t EstimateRate(const std::vector<int32_t>& samples) const;
    /// Replays the samples against a drain at the rate from the stored level; on success
    /// the level moves, on failure (the FIFO ran empty) it stays.
    bool Simulate(const std::vector<int32_t>& samples, int64_t rate);

    std::unique_ptr<IXpCritSec> m_Lock;
    bool m_Configured = false;
    int32_t m_Period = 0;
    int32_t m_Capacity = 0;
    int32_t m_Level = 0;
    int64_t m_Rate = -1;
};

} // namespace Kvapi
