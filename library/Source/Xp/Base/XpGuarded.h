// Helpers of a public object that forwards to one owned implementation under a usage
// guard (Xp/Base/XpRefCount.h).
#pragma once

#include <memory>

#include "Xp/Base/XpRefCount.h"

namespace Kvapi {

/// Enters the guard, runs call and leaves; the guard's failure when it cannot enter.
template <class F>
KVAPI_RESULT XpGuardedCall(int32_t* guard, F&& call)
{
    if (const KVAPI_RESULT r = XpAddRef(guard); r != KVAPI_OK)
        return r;
    const KVAPI_RESULT r = call();
    XpRelease(guard);
    return r;
}

/// Detaches the guard and frees the implementation; KVAPI_E_TIMEOUT keeps it while calls
/// are in flight, KVAPI_E_NOT_ATTACHED without one.
template <class T>
KVAPI_RESULT XpGuardedDetach(int32_t* guard, std::unique_ptr<T>& impl)
{
    if (!impl)
        return KVAPI_E_NOT_ATTACHED;
    const KVAPI_RESULT r = XpDetachRefCount(guard);
    if (r == KVAPI_OK)
        impl.reset();
    return r;
}

/// For a destructor: waits, in bounded steps, until no call is in flight, then frees the
/// implementation, which must not go under a running call.
template <class T>
void XpGuardedDestroy(int32_t* guard, std::unique_ptr<T>& impl)
{
    if (impl && guard != nullptr) {
        while (XpDetachRefCount(guard) == KVAPI_E_TIMEOUT) {
        }
    }
    impl.reset();
}

} // namespace Kvapi
