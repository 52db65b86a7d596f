// Stand-in until the event watchers are built: no subscription can be made, and
// Subscribe answers KVAPI_E_NOT_IMPLEMENTED. Replace this file with the registry.
#include "Network/KvEventWatcherRegistry.h"

namespace Kvapi {

KvEventWatcherRegistry& KvEventWatcherRegistry::Instance()
{
    static KvEventWatcherRegistry registry;
    return registry;
}

KVAPI_RESULT KvEventWatcherRegistry::Subscribe(int, Device*, KvBb2Device*, KvEventCallback,
                                               uint32_t, void*, void**)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT KvEventWatcherRegistry::Unsubscribe(void* handle)
{
    return handle == nullptr ? KVAPI_E_INVALID_ARG : KVAPI_E_NOT_IMPLEMENTED;
}

} // namespace Kvapi
