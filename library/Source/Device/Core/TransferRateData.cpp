/*
 * Estimates a bit rate from byte counts per period and lowers it until a simulated FIFO no longer
 * runs empty. Configure comes first, Update feeds in windows of samples, and GetRate reads the
 * result. These three take the lock; EstimateRate and Simulate rely on Update holding it.
 */
#include "Device/Core/TransferRateData.h"

#include "Proxy/Core/CritSecAutoLock.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Xp.h"

namespace Kvapi {

TransferRateData::TransferRateData() : m_Lock(Xp::Instance().CreateCritSec())
{
    m_Lock->Create();
}

TransferRateData::~TransferRateData()
{
    m_Lock->Close();
    m_Lock.reset();
}

KVAPI_RESULT TransferRateData::Configure(int32_t periodNs, int32_t capacity)
{
    CritSecAutoLock lock(m_Lock.get());
    if (m_Configured)
        return KVAPI_E_IN_USE;
    if (periodNs < 1000 || periodNs > 1000000)
        return KVAPI_E_INVALID_ARG;
    m_Period = periodNs;
    m_Capacity = capacity;
    // The simulated FIFO starts full, and a rate of -1 marks that no estimate exists yet.
    m_Level = capacity;
    m_Rate = -1;
    m_Configured = true;
    return KVAPI_OK;
}

int64_t TransferRateData::EstimateRate(const std::vector<int32_t>& samples) const
{
    int64_t sum = 0;
    for (const int32_t s : samples)
        sum += s;
    // Extended precision: sum x 8 x 10^9 leaves 64 bits for long windows of large counts.
    const long double bits = static_cast<long double>(sum) * 8.0L * 1e9L;
    // Bytes to bits per second: 1000 and 3000 bytes at a period of 1000000 ns give 16000000.
    return static_cast<int64_t>(bits / (static_cast<long double>(m_Period) * static_cast<long double>(samples.size())));
}

bool TransferRateData::Simulate(const std::vector<int32_t>& samples, int64_t rate)
{
    // rate x period overflows 64 bits above about 9 Tbit/s at the longest period.
    const double drain = static_cast<double>(static_cast<long double>(rate) * m_Period * 0.000000001L * 0.125L);
    double level = m_Level;
    for (const int32_t s : samples) {
        level += static_cast<double>(s) - drain;
        // An underrun returns before m_Level is stored, so a failed run leaves the level
        // unchanged.
        if (level < 0)
            return false;
        if (level > m_Capacity)
            level = m_Capacity;
    }
    m_Level = static_cast<int32_t>(level);
    return true;
}

void TransferRateData::Update(const std::vector<int32_t>& samples)
{
    CritSecAutoLock lock(m_Lock.get());
    if (!m_Configured)
        return;
    if (m_Rate == -1) {
        // No estimate from an empty window: it would divide by zero.
        if (samples.empty())
            return;
        m_Rate = EstimateRate(samples);
    }
    if (Simulate(samples, m_Rate))
        return;
    // The FIFO ran empty: search downwards for a rate it sustains.
    m_Level = m_Capacity;
    // The old rate is the upper bound, so the search never raises it.
    int64_t lo = 0;
    int64_t hi = m_Rate;
    while (hi - lo > RateStep) {
        const int64_t mid = (lo + hi) / 2;
        m_Rate = mid;
        if (Simulate(samples, mid))
            lo = mid + RateStep;
        else
            hi = mid - RateStep;
    }
}

KVAPI_RESULT TransferRateData::GetRate(int64_t& rate)
{
    CritSecAutoLock lock(m_Lock.get());
    if (!m_Configured)
        return KVAPI_E_NOT_INITIALIZED;
    rate = m_Rate;
    if (m_Rate < 0)
        return KVAPI_E_INITIALIZING;
    // Rounded down to a whole multiple of RateStep; before the first estimate the caller gets -1
    // with KVAPI_E_INITIALIZING.
    rate = (m_Rate / RateStep) * RateStep;
    return KVAPI_OK;
}

} // namespace Kvapi
