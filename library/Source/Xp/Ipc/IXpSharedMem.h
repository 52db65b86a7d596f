#pragma once

#include <cstddef>

#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

/// A block of memory shared by the processes of the host. The creator publishes the
/// key text (GetKey) by which others open it.
class IXpSharedMem : public IInterface
{
public:
    virtual KVAPI_RESULT Create(const char* name, size_t size, void** address) = 0;
    virtual KVAPI_RESULT Open(const char* key, size_t size, void** address, bool readOnly) = 0;
    virtual KVAPI_RESULT GetKey(char* buffer, size_t size) = 0;
    virtual void Close() = 0;
    virtual void* GetAddress() = 0;
};

} // namespace Kvapi
