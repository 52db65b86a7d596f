/*
 * Holds one shared clock function pointer, which MxNowUs loads and calls on each read and
 * MxSetClock swaps.
 */
#include "Matrix/MxClock.h"

#include <chrono>

#include "Matrix/MxUtility.h"

namespace Kvapi {

namespace MxClockDetail {
std::atomic<MxClockFunction> g_Clock{&MxTimeOfDayUs};
} // namespace MxClockDetail

uint64_t MxTimeOfDayUs()
{
    static const bool s_Ready = (MxUtility::TraceNoOp(), true);
    (void)s_Ready;
    using namespace std::chrono;
    return uint64_t(
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

void MxSetClock(MxClockFunction clock)
{
    // Null is stored as the wall clock, because MxNowUs calls the pointer without testing it.
    MxClockDetail::g_Clock.store(clock != nullptr ? clock : &MxTimeOfDayUs,
                                 std::memory_order_relaxed);
}

} // namespace Kvapi
