#pragma once

#include <cstddef>
#include <cstdint>

#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

/// A lock shared by the processes of the host, found by name or by its key text.
class IXpNamedMutex : public IInterface
{
public:
    virtual KVAPI_RESULT Create(const char* name) = 0;
    /// Opens the lock of that name, making it when no process has.
    virtual KVAPI_RESULT CreateOrOpen(const char* name) = 0;
    /// key: the decimal text GetKey of the creator wrote.
    virtual KVAPI_RESULT OpenByKey(const char* key) = 0;
    virtual KVAPI_RESULT GetKey(char* buffer, size_t size) = 0;
    /// Not recursive; 0 ms tries once.
    virtual KVAPI_RESULT Lock(int32_t timeoutMs) = 0;
    virtual KVAPI_RESULT Unlock() = 0;
    virtual void Close() = 0;
};

} // namespace Kvapi
