#pragma once

#include <cstdint>

#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

/// In-process event with manual or automatic reset. Set wakes every waiter; with
/// automatic reset only the first waiter to see it consumes it.
class IXpEvent : public IInterface
{
public:
    virtual KVAPI_RESULT Create(bool manualReset) = 0;
    virtual KVAPI_RESULT Set() = 0;
    virtual KVAPI_RESULT Reset() = 0;
    virtual KVAPI_RESULT Wait() = 0;
    /// KVAPI_E_TIMEOUT when the event was not seen set before the deadline.
    virtual KVAPI_RESULT WaitTimeout(uint32_t ms) = 0;
    virtual void Close() = 0;
};

} // namespace Kvapi
