// Transport-stream rate from byte counts at device times: 10 ms periods collected in a
// sliding window, restarted on gaps, time steps backwards and lasting rate changes.
#pragma once

#include <cstdint>
#include <deque>

#include "Common/SecNsTime.h"

namespace Kvapi {

class BitrateMeas
{
public:
    /// `periodNs` bounds the window (a tenth of it is needed before drift is judged);
    /// `limit` is the drift in bytes that restarts the window.
    BitrateMeas(int64_t periodNs, int limit);
    virtual ~BitrateMeas() = default;

    void Update(const SecNsTime& time, int bytes);
    /// Bits per second; 0 when stopped, or when `now` lies before the current period or
    /// more than 100 ms after its start.
    double GetBitrate(const SecNsTime& now) const;
    void Stop() { m_stopped = true; }

private:
    struct Sample {
        int64_t durationNs;
        int64_t bytes;
    };

    void Restart(const SecNsTime& time, int bytes);
    void RestartWithSample(int64_t durationNs, int periodBytes, const SecNsTime& time, int bytes);
    void ComputeRate();

    std::deque<Sample> m_samples;
    int64_t m_windowNs = 0;
    int64_t m_windowBytes = 0;
    double m_drift = 0;
    bool m_stopped = true;
    SecNsTime m_periodStart;
    int m_periodBytes = 0;
    double m_rate = 0;
    int64_t m_minWindowNs;
    int64_t m_maxWindowNs;
    int m_limit;
    static constexpr int64_t kSamplePeriodNs = 10000000;
    static constexpr int64_t kMaxGapNs = 100000000;
};

} // namespace Kvapi
