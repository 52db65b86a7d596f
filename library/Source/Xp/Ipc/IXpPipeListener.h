#pragma once

#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

class IXpPipeConnection;

/// The server's well-known FIFO.
class IXpPipeListener : public IInterface
{
public:
    virtual KVAPI_RESULT Create(const char* serviceName) = 0;
    /// Waits for the next client; the caller owns the new connection.
    virtual KVAPI_RESULT Accept(IXpPipeConnection** connection) = 0;
    virtual KVAPI_RESULT Activate() = 0;
    /// Ends a pending and every later Accept with KVAPI_E_CANCELLED.
    virtual KVAPI_RESULT Cancel() = 0;
};

} // namespace Kvapi
