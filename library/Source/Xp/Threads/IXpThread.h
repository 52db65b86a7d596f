#pragma once

#include <vector>

#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

/// A thread of the library, started with a handshake so that its kernel id is
/// known when Start returns.
class IXpThread : public IInterface
{
public:
    using ThreadFunction = void (*)(void* arg);

    /// Runs function(arg) on a new thread; KVAPI_E_IN_USE while a started thread
    /// has not been released.
    virtual KVAPI_RESULT Start(ThreadFunction function, void* arg) = 0;
    /// Pins the thread to the listed CPUs (numbers above 1023 are skipped); answers 0.
    virtual KVAPI_RESULT SetAffinity(const std::vector<unsigned>& cpus) = 0;
    /// Applies the first 15 characters of the name; answers 0.
    virtual KVAPI_RESULT SetName(const char* name) = 0;
    /// Level 0 (lowest) to 5 (first-in first-out real time at priority 50).
    virtual KVAPI_RESULT SetPriority(int level) = 0;
    /// Policy 0 normal (priority is the nice value), 1 first-in first-out, 2 round robin.
    virtual KVAPI_RESULT SetScheduling(int policy, int priority) = 0;
    virtual KVAPI_RESULT Join() = 0;
    /// Joins the thread; the object may then be started again.
    virtual void Release() = 0;
};

/// Priority level 0..5 (as IXpThread::SetPriority) of the calling thread, whoever started
/// it; KVAPI_E_INVALID_ARG outside 0..5, KVAPI_E_INTERNAL where the system refuses it.
KVAPI_RESULT XpSetCurrentThreadPriority(int level);

} // namespace Kvapi
