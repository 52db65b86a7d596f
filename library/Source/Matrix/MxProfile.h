// Per-frame timing of one processing step: elapsed time (start to end of a frame) and busy
// time (elapsed minus the idle intervals), the first 100 frames kept apart from the rest.
// Written by the step's own thread only; no lock, no allocation.
#pragma once

#include <cstdint>
#include <utility>

#include "Matrix/MxClock.h"

namespace Kvapi {

class MxProfile
{
public:
    /// Durations in microseconds.
    struct Stats
    {
        uint64_t m_Total = 0;
        uint64_t m_Max = 0;
        uint64_t m_Min = UINT64_MAX;
        uint64_t m_Count = 0;
        int64_t m_Period = 0;  ///< frame period; kept by Reset
        /// Work in hand: grows by what a frame takes beyond the period (more than 2 us),
        /// shrinks by what frames leave of it, never below one period.
        int64_t m_Backlog = 0;
        int64_t m_MaxBacklog = 0;
    };

    /// The first frames, recorded in m_Stats[0] and [2]; later ones go to [1] and [3].
    static constexpr uint64_t kFirstFrames = 100;

    /// Period of 50 frames a second.
    MxProfile();
    virtual ~MxProfile() = default;

    /// Every record and the frame state back to the start; the periods stay.
    void Reset();
    /// Reset, and the period of the frame rate (numerator, denominator) in every record;
    /// a rate with a zero numerator leaves the periods as they are.
    void Init(std::pair<int32_t, int32_t> frameRate);

    void BeginFrame()
    {
        m_InIdle = false;
        m_FrameStart = MxNowUs();
        m_IdleSum = 0;
    }
    void BeginIdle()
    {
        if (!m_InIdle) {
            m_IdleStart = MxNowUs();
            m_InIdle = true;
        }
    }
    void EndIdle()
    {
        if (m_InIdle) {
            m_IdleSum += MxNowUs() - m_IdleStart;
            m_InIdle = false;
        }
    }
    /// Records the frame; an idle interval still open counts as idle.
    void EndFrame()
    {
        if (m_IdleSum != 0)
            m_HasIdle = true;  // tested before an open interval is added
        const uint64_t now = MxNowUs();
        if (m_InIdle)
            m_IdleSum += now - m_IdleStart;
        m_InIdle = false;
        const uint64_t elapsed = now - m_FrameStart;
        const uint64_t busy = elapsed - m_IdleSum;
        m_LastBusy = busy;
        Record(elapsed, busy);
    }
    /// A duration measured by the caller, as both elapsed and busy time.
    void AddSample(uint64_t duration)
    {
        m_LastBusy = duration;
        Record(duration, duration);
    }
    uint64_t GetLastBusy() const { return m_LastBusy; }

    /// [0] elapsed and [2] busy time of the first 100 frames; [1] and [3] of the later ones.
    Stats m_Stats[4];
    bool m_HasIdle = false;  ///< some frame ended with idle time recorded
    uint64_t m_FrameStart = 0;
    uint64_t m_IdleStart = 0;
    uint64_t m_IdleSum = 0;
    bool m_InIdle = false;
    uint64_t m_LastBusy = 0;

private:
    void Record(uint64_t elapsed, uint64_t busy)
    {
        if (m_Stats[0].m_Count < kFirstFrames) {
            Update(m_Stats[0], elapsed);
            Update(m_Stats[2], busy);
        } else {
            Update(m_Stats[1], elapsed);
            Update(m_Stats[3], busy);
        }
    }
    static void Update(Stats& s, uint64_t x)
    {
        s.m_Total += x;
        if (x > s.m_Max)
            s.m_Max = x;
        if (x < s.m_Min)
            s.m_Min = x;
        int64_t backlog = int64_t(uint64_t(s.m_Backlog) + x - uint64_t(s.m_Period) - 2);
        if (backlog < s.m_Period)
            backlog = s.m_Period;
        s.m_Backlog = backlog;
        if (s.m_Backlog > s.m_MaxBacklog)
            s.m_MaxBacklog = s.m_Backlog;
        s.m_Count++;
    }
};

} // namespace Kvapi
