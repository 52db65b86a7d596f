#pragma once

#include <cstddef>

#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

/// One end of a connected FIFO pair. Time-outs are milliseconds, -1 for none; a
/// transfer given up through CancelIo answers 0, so callers check their own stop state.
class IXpPipeConnection : public IInterface
{
public:
    /// Clears the abort flag.
    virtual KVAPI_RESULT Create() = 0;
    /// Client side: connects to the service listening under that name.
    virtual KVAPI_RESULT Connect(const char* serviceName) = 0;
    /// Discards what is waiting to be read.
    virtual KVAPI_RESULT Flush() = 0;
    virtual KVAPI_RESULT Write(const void* data, size_t size, int timeoutMs) = 0;
    virtual KVAPI_RESULT Read(void* buffer, size_t size, int timeoutMs) = 0;
    virtual KVAPI_RESULT CancelIo() = 0;
    virtual KVAPI_RESULT ResumeIo() = 0;
    virtual void Disconnect() = 0;
    /// Removes the listening FIFO of a service whose process has ended.
    virtual bool RemoveIfOwnerGone(const char* serviceName, int processId) = 0;
};

} // namespace Kvapi
