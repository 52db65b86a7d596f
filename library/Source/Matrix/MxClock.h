// The matrix microsecond clock: the time of day in whole microseconds, read by the
// profiles on every frame and by the log for its time stamps. Tests put their own in.
#pragma once

#include <atomic>
#include <cstdint>

namespace Kvapi {

using MxClockFunction = uint64_t (*)();

/// Seconds x 1,000,000 + microseconds of the wall clock.
uint64_t MxTimeOfDayUs();

namespace MxClockDetail {
extern std::atomic<MxClockFunction> g_Clock;
} // namespace MxClockDetail

/// The current clock; MxTimeOfDayUs unless replaced.
inline uint64_t MxNowUs()
{
    return MxClockDetail::g_Clock.load(std::memory_order_relaxed)();
}

/// Replaces the clock for every later read; null puts the wall clock back.
void MxSetClock(MxClockFunction clock);

} // namespace Kvapi
