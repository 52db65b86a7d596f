/*
 * Estimates a corrected output rate by comparing the bytes the nominal rate predicts with the
 * bytes that left the FIFO. AddBytes collects what was put in, and Update combines that with the
 * change in load, filters the error and nudges m_RateEstimate. Restart clears the totals. Update
 * works on the time its caller passes in and does not read the clock itself.
 */
#include "SwModRateGauge.h"

#include <chrono>
#include <cstdlib>

namespace Kvapi {

namespace {

constexpr int64_t kRateGaugeWrapStepMs = 60000;
constexpr int64_t kRateGaugeStepBackMs = 30000;
constexpr double kRateGaugeBound = 0.00001;

} // namespace

SwModWallTime SwModRateGauge::ReadClock() const
{
    if (m_Clock != nullptr)
        return m_Clock(m_ClockContext);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    SwModWallTime t;
    t.m_Seconds = us / 1000000;
    t.m_Microseconds = us % 1000000;
    return t;
}

void SwModRateGauge::Init(int32_t nominalRate)
{
    // With m_Active cleared, the next enabled Update goes through Restart, which resets the totals
    // not touched here.
    m_Active = false;
    m_NominalRate = nominalRate;
    m_RateEstimate = double(nominalRate);
    m_LastClockMs = 0;
    m_ClockWraps = 0;
}

void SwModRateGauge::AddBytes(int32_t bytes)
{
    if (m_Enabled)
        m_BytesAdded += int64_t(bytes);
}

int64_t SwModRateGauge::NowMs()
{
    const SwModWallTime t = ReadClock();
    const int64_t ms = t.m_Seconds * 1000 + t.m_Microseconds / 1000;
    // Smaller steps back are not compensated, so readings can still decrease.
    if (ms + kRateGaugeStepBackMs < m_LastClockMs)
        ++m_ClockWraps;
    m_LastClockMs = ms;
    return ms + kRateGaugeWrapStepMs * int64_t(m_ClockWraps);
}

void SwModRateGauge::Restart(int32_t load, int64_t timeMs)
{
    if (!m_Enabled)
        return;
    m_LastUpdateMs = timeMs;
    m_Active = true;
    m_Expected = 0;
    m_Consumed = 0;
    m_BytesAdded = 0;
    m_PrevError = 0;
    m_FilteredError = 0.0;
    m_LastLoad = load;
    m_RateEstimate = double(m_NominalRate);
}

bool SwModRateGauge::Update(int32_t load, int64_t timeMs, int32_t* rate)
{
    *rate = int32_t(m_RateEstimate);
    if (!m_Enabled)
        return false;
    if (!m_Active) {
        Restart(load, timeMs);
        *rate = m_NominalRate;
        return true;
    }
    m_Expected += int64_t(m_NominalRate) * (timeMs - m_LastUpdateMs);
    m_LastUpdateMs = timeMs;
    // What left the FIFO is the old load plus the bytes added minus the new load. The factor 8000
    // matches bit/s times ms: 8000000 bit/s over 10 ms is 80000000, or 10000 bytes.
    m_Consumed += (int64_t(m_LastLoad) + m_BytesAdded - int64_t(load)) * 8000;
    m_LastLoad = load;
    m_BytesAdded = 0;

    const int32_t e = int32_t((m_Expected - m_Consumed) / 8000);
    // A sixteenth of the bit rate, taken as bytes, is half a second of data.
    if (std::llabs(int64_t(e)) > int64_t(m_NominalRate / 16)) {
        Restart(load, timeMs);
        return true;
    }
    m_FilteredError = 0.001 * double(e - m_PrevError) + 0.999 * m_FilteredError;
    m_PrevError = e;
    // A positive e means the output took fewer bytes than predicted, and it raises the estimate.
    // The second term reacts to the smoothed change of the error.
    double v = m_RateEstimate + 1e-7 * double(e) + 0.001 * m_FilteredError;
    // For 10000000 bit/s the limits are 9999900 and 10000100.
    const double high = (1.0 + kRateGaugeBound) * double(m_NominalRate);
    const double low = (1.0 - kRateGaugeBound) * double(m_NominalRate);
    if (v > high)
        v = high;
    else if (v < low)
        v = low;
    m_RateEstimate = v;

    // Fractions accumulate in m_RateEstimate, but the owner is told only when the whole bit/s
    // value changes.
    const int32_t r = int32_t(m_RateEstimate);
    if (r == *rate)
        return false;
    *rate = r;
    return true;
}

} // namespace Kvapi
