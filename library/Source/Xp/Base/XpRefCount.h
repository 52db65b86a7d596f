// Usage guards: a counter, held by value in a shared public object, that keeps the object
// from releasing its implementation while calls are in flight. -1: not attached (no call
// may enter), the value a guard starts with; 0: attached and idle; n > 0: n calls in flight.
//
// Protocol of a guarded object: XpTakeRefCount once attached, XpAddRef before and
// XpRelease after every guarded call, XpDetachRefCount before releasing the implementation
// (and before the object goes, so that the counter outlives every call).
#pragma once

#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

/// Enters a call: KVAPI_E_NOT_ATTACHED while the counter is negative.
KVAPI_RESULT XpAddRef(int32_t* count);
/// Leaves a call entered with XpAddRef.
KVAPI_RESULT XpRelease(int32_t* count);
/// Marks the object attached and idle.
void XpTakeRefCount(int32_t* count);
/// Marks the object not attached.
void XpResetRefCount(int32_t* count);

/// Attempts to detach before releasing the implementation.
inline constexpr int kXpDetachAttempts = 10;
inline constexpr unsigned kXpDetachStepMs = 10;
/// Turns an idle counter into not attached. While calls are in flight it retries every
/// 10 ms, 10 times at most, then answers KVAPI_E_TIMEOUT and the object stays attached.
/// KVAPI_E_NOT_ATTACHED when the object was not attached.
KVAPI_RESULT XpDetachRefCount(int32_t* count);

} // namespace Kvapi
