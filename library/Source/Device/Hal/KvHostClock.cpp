/*
 * Yields time in 54 MHz ticks from an installed source function or, without one, from the steady
 * clock. The source pointer is the sole shared state and is atomic, so it may be swapped while
 * other threads read time.
 */
#include "Device/Hal/KvHostClock.h"

#include <atomic>
#include <chrono>

#include "Device/Hal/KvHal.h"

namespace Kvapi {

namespace {

std::atomic<KvHostClockSource> g_KvHostClockSource{nullptr};

} // namespace

int64_t KvHostClockTicks()
{
    if (const KvHostClockSource source = g_KvHostClockSource.load(std::memory_order_acquire))
        return source();
    // Dividing before multiplying keeps the product small, and the remainder keeps the part below
    // a microsecond: 1500 ns gives 1 * 54 + 500 * 54 / 1000 = 81 ticks.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    // 54 ticks per microsecond, without overflow for centuries of uptime.
    return ns / 1000 * 54 + ns % 1000 * 54 / 1000;
}

void KvSetHostClockSource(KvHostClockSource source)
{
    g_KvHostClockSource.store(source, std::memory_order_release);
}

KVAPI_RESULT KvHal::GetTimestamp(int64_t* ticks)
{
    if (ticks == nullptr)
        return KVAPI_E_INVALID_ARG;
    *ticks = KvHostClockTicks();
    return KVAPI_OK;
}

} // namespace Kvapi
