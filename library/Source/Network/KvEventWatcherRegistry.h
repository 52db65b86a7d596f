#pragma once

#include <cstdint>

#include "KvapiEvents.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;
class KvBb2Device;

/// The process-wide registry of event subscriptions.
class KvEventWatcherRegistry
{
public:
    static KvEventWatcherRegistry& Instance();

    /// type: 1 device events, 2 global events, 3 network events of a network device.
    KVAPI_RESULT Subscribe(int type, Device* device, KvBb2Device* bb2Device,
                           KvEventCallback callback, uint32_t mask, void* context, void** handle);
    /// KVAPI_E_INVALID_ARG for a null handle.
    KVAPI_RESULT Unsubscribe(void* handle);
};

} // namespace Kvapi
