// Usage guards: a heap counter that keeps a shared public object from releasing its
// implementation while calls are in flight. -1: not attached (no call may enter);
// 0: attached and idle; n > 0: n calls in flight.
//
// Protocol of a guarded object: XpNewRefCount when constructed, XpTakeRefCount once
// attached, XpAddRef before and XpRelease after every guarded call, XpDetachRefCount
// before releasing the implementation, delete of the counter when destroyed.
#pragma once

#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

/// A new counter, not attached; null when memory is short. Free it with delete.
int32_t* XpNewRefCount();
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
