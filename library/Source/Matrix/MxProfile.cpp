/*
 * Clears the timing records and sets the frame period that their backlog is measured against; a
 * new profile starts at 50 frames a second.
 */
#include "Matrix/MxProfile.h"

namespace Kvapi {

MxProfile::MxProfile()
{
    Init({50, 1});
}

void MxProfile::Reset()
{
    for (Stats& s : m_Stats) {
        const int64_t period = s.m_Period;
        s = Stats();
        s.m_Period = period;
    }
    m_HasIdle = false;
    m_FrameStart = m_IdleStart = m_IdleSum = 0;
    m_InIdle = false;
    m_LastBusy = 0;
}

void MxProfile::Init(std::pair<int32_t, int32_t> frameRate)
{
    Reset();
    if (frameRate.first == 0)
        return;  // no period to derive
    // Microseconds per frame, rounded down: 30000/1001 gives 33366.
    const int64_t period = int64_t(1000000) * frameRate.second / frameRate.first;
    for (Stats& s : m_Stats)
        s.m_Period = period;
}

} // namespace Kvapi
