// Keeps the TS rate of a T2-MI output in step with the device that plays it out: the bytes
// the nominal rate predicts are compared with the bytes the output really took, and a rate
// within 10 ppm of the nominal one is proposed.
#pragma once

#include <cstdint>

namespace Kvapi {

/// A wall-clock reading.
struct SwModWallTime
{
    int64_t m_Seconds = 0;
    int64_t m_Microseconds = 0;
};

class SwModRateGauge
{
public:
    /// Null reads the system's wall clock.
    using Clock = SwModWallTime (*)(void* context);

    SwModRateGauge() = default;
    /// Tests inject a clock of their own.
    SwModRateGauge(Clock clock, void* context) : m_Clock(clock), m_ClockContext(context) {}

    void Init(int32_t nominalRate);
    void SetEnabled(bool enabled) { m_Enabled = enabled; }
    bool Enabled() const { return m_Enabled; }
    void AddBytes(int32_t bytes);
    /// Milliseconds of the wall clock; a step back of more than 30 s counts as a wrap and
    /// adds 60000 ms to this and every later reading.
    int64_t NowMs();
    /// True when the owner is to program the output with *rate.
    bool Update(int32_t load, int64_t timeMs, int32_t* rate);
    /// Starts the measurement again from load and timeMs; only when enabled.
    void Restart(int32_t load, int64_t timeMs);

    double RateEstimate() const { return m_RateEstimate; }
    bool Active() const { return m_Active; }

private:
    SwModWallTime ReadClock() const;

    Clock m_Clock = nullptr;
    void* m_ClockContext = nullptr;

    bool m_Enabled = false;
    int64_t m_Expected = 0;       ///< sum of nominal rate x elapsed ms
    int64_t m_Consumed = 0;       ///< sum of 8000 x bytes the output took
    int32_t m_NominalRate = 0;    ///< bit/s
    int64_t m_BytesAdded = 0;     ///< since the last update
    int64_t m_LastUpdateMs = 0;
    int32_t m_LastLoad = 0;       ///< output FIFO load at the last update
    double m_FilteredError = 0.0;
    uint64_t m_ClockWraps = 0;
    int32_t m_PrevError = 0;      ///< bytes
    int64_t m_LastClockMs = 0;
    bool m_Active = false;
    double m_RateEstimate = 0.0;  ///< bit/s
};

} // namespace Kvapi
