/*
 * Moves a usage counter between detached, idle and busy with atomic operations. XpAddRef and
 * XpDetachRefCount compete for the same word through compare-exchange, so either the call gets in
 * and the detach has to wait, or the detach wins and the call is refused.
 */
#include "Xp/Base/XpRefCount.h"

#include <atomic>

#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

KVAPI_RESULT XpAddRef(int32_t* count)
{
    if (count == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    std::atomic_ref<int32_t> ref(*count);
    int32_t seen = ref.load();
    do {
        // Tested again on every retry: a detach may have won in between.
        if (seen < 0)
            return KVAPI_E_NOT_ATTACHED;
    } while (!ref.compare_exchange_weak(seen, seen + 1));
    return KVAPI_OK;
}

KVAPI_RESULT XpRelease(int32_t* count)
{
    if (count == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    std::atomic_ref<int32_t>(*count).fetch_sub(1);
    return KVAPI_OK;
}

void XpTakeRefCount(int32_t* count)
{
    if (count != nullptr)
        std::atomic_ref<int32_t>(*count).store(0);
}

void XpResetRefCount(int32_t* count)
{
    if (count != nullptr)
        std::atomic_ref<int32_t>(*count).store(-1);
}

KVAPI_RESULT XpDetachRefCount(int32_t* count)
{
    if (count == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    std::atomic_ref<int32_t> ref(*count);
    for (int attempt = 0; attempt < kXpDetachAttempts; ++attempt) {
        int32_t expected = 0;
        // Only 0 may become -1. On failure expected receives the value found: 2 means two calls in
        // flight, -1 already detached.
        if (ref.compare_exchange_strong(expected, -1))
            return KVAPI_OK;
        if (expected < 0)
            return KVAPI_E_NOT_ATTACHED;
        XpSleep(kXpDetachStepMs);  // calls in flight
    }
    // By now 10 waits of 10 ms have passed, about 100 ms with real sleeping.
    return KVAPI_E_TIMEOUT;
}

} // namespace Kvapi
