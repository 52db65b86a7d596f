#pragma once

#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

/// Recursive in-process lock: the owner may lock again and unlocks as often.
class IXpMutex : public IInterface
{
public:
    virtual KVAPI_RESULT Create() = 0;
    virtual KVAPI_RESULT Lock() = 0;
    /// KVAPI_E_NOT_LOCKED when the calling thread does not own the lock.
    virtual KVAPI_RESULT Unlock() = 0;
    virtual void Close() = 0;
};

} // namespace Kvapi
