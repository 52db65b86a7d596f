/*
 * Update adds bytes to the open period; the first call 10 ms or more after its start closes it
 * into the window, and that call's own bytes open the next one. ComputeRate then renews the rate
 * that GetBitrate hands out. After Stop, the next Update starts afresh with rate 0.
 */
#include "Channel/Base/BitrateMeas.h"

namespace Kvapi {

BitrateMeas::BitrateMeas(int64_t periodNs, int limit)
    : m_minWindowNs(periodNs / 10), m_maxWindowNs(periodNs), m_limit(limit)
{
}

void BitrateMeas::Restart(const SecNsTime& time, int bytes)
{
    m_samples.clear();
    m_windowNs = 0;
    m_windowBytes = 0;
    m_drift = 0;
    m_rate = 0;
    m_periodStart = time;
    m_periodBytes = bytes;
    m_stopped = false;
}

void BitrateMeas::ComputeRate()
{
    // Bytes times 8 bits times 1e9 ns per second: 125000 bytes in 10000000 ns give 1e8 bit/s.
    if (m_windowNs > 0)
        m_rate = static_cast<double>(m_windowBytes) * 8e9 / static_cast<double>(m_windowNs);
}

void BitrateMeas::RestartWithSample(int64_t durationNs, int periodBytes, const SecNsTime& time, int bytes)
{
    Restart(time, bytes);
    m_samples.push_back({durationNs, periodBytes});
    m_windowNs = durationNs;
    m_windowBytes = periodBytes;
    ComputeRate();
}

void BitrateMeas::Update(const SecNsTime& time, int bytes)
{
    if (m_stopped) {
        Restart(time, bytes);
        return;
    }
    const int64_t d = time.DiffNs(m_periodStart);
    if (d < 0 || d > kMaxGapNs) {
        Restart(time, bytes);
        return;
    }
    if (d < kSamplePeriodNs) {
        m_periodBytes += bytes;
        return;
    }
    const int p = m_periodBytes;
    m_periodStart = time;
    m_periodBytes = bytes;
    // One sample at most leaves per closed period, so the window can run past its maximum.
    if (m_windowNs > m_maxWindowNs && !m_samples.empty()) {
        m_windowNs -= m_samples.front().durationNs;
        m_windowBytes -= m_samples.front().bytes;
        m_samples.pop_front();
    }
    m_samples.push_back({d, p});
    m_windowNs += d;
    m_windowBytes += p;
    ComputeRate();
    if (m_windowNs >= m_minWindowNs) {
        // Sums actual minus expected bytes, leaking a millionth per period: at 1e8 bit/s a 10 ms
        // period expects 125000 bytes, so 126000 adds 1000. The cast fits, since d is at most
        // 100000000 here.
        m_drift = m_drift - m_drift / 1000000.0 + (p - static_cast<int32_t>(d) * m_rate / 8e9);
        if (m_drift < -m_limit || m_drift > m_limit)
            RestartWithSample(d, p, time, bytes);
    }
}

double BitrateMeas::GetBitrate(const SecNsTime& now) const
{
    if (m_stopped)
        return 0;
    const int64_t d = now.DiffNs(m_periodStart);
    if (d < 0 || d > kMaxGapNs)
        return 0;
    return m_rate;
}

} // namespace Kvapi
