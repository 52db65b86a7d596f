#include "Device/Core/KvEventWatcherRegistry.h"

#include <algorithm>

#include "Bb2/KvBb2Device.h"
#include "Device/Core/Device.h"

namespace Kvapi {

KvEventWatcher::~KvEventWatcher() = default;

KVAPI_RESULT KvEventWatcher::AddSubscription(int64_t serial, KvEventCallback callback, int type,
                                             uint32_t mask, void* context,
                                             KvEventSubscription** handle)
{
    auto record = std::make_unique<KvEventSubscription>();
    record->m_Mask = mask;
    record->m_Type = type;
    record->m_Context = context;
    record->m_Callback = callback;
    record->m_Serial = serial;
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    if (m_Subscriptions.empty())
        if (const KVAPI_RESULT r = Start(); r != KVAPI_OK)
            return r;
    *handle = record.get();
    m_Subscriptions.push_back(std::move(record));
    return KVAPI_OK;
}

KVAPI_RESULT KvEventWatcher::RemoveSubscription(KvEventSubscription* handle)
{
    bool empty = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        const auto it = std::find_if(m_Subscriptions.begin(), m_Subscriptions.end(),
                                     [handle](const auto& s) { return s.get() == handle; });
        if (it == m_Subscriptions.end())
            return KVAPI_E_NOT_FOUND;
        // A callback removing a subscription during a delivery: the record lives until
        // the delivery is over.
        if (m_Dispatching)
            m_Retired.push_back(std::move(*it));
        m_Subscriptions.erase(it);
        empty = m_Subscriptions.empty();
    }
    if (empty)
        Stop();
    return KVAPI_OK;
}

namespace {
// Deliveries running on this thread: a callback that unsubscribes from the global watcher
// must not take the registry's mutex under the watcher's (the reverse of Subscribe).
thread_local int t_kvEventDeliveries = 0;
// The watcher whose delivery runs on this thread (the innermost one).
thread_local KvEventWatcher* t_kvDeliveringWatcher = nullptr;
} // namespace

void KvEventWatcher::Dispatch(uint32_t event, KvEventArgs& args)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    // Callbacks may add or remove subscriptions: the delivery goes to those there when
    // it began and still there when their turn comes.
    std::vector<KvEventSubscription*> targets;
    for (const auto& s : m_Subscriptions)
        targets.push_back(s.get());
    const bool outer = !m_Dispatching;
    m_Dispatching = true;
    ++t_kvEventDeliveries;
    KvEventWatcher* const outerWatcher = t_kvDeliveringWatcher;
    t_kvDeliveringWatcher = this;
    for (KvEventSubscription* s : targets) {
        if (std::any_of(m_Retired.begin(), m_Retired.end(), [s](const auto& r) { return r.get() == s; }))
            continue;
        if ((s->m_Mask & event) == 0 || s->m_Callback == nullptr)
            continue;
        args.m_Context = s->m_Context;
        s->m_Callback(event, &args);
    }
    t_kvDeliveringWatcher = outerWatcher;
    --t_kvEventDeliveries;
    if (outer) {
        m_Dispatching = false;
        m_Retired.clear();
    }
}

size_t KvEventWatcher::SubscriptionCount() const
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_Subscriptions.size();
}

bool KvEventWatcher::Holds(const void* handle) const
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return std::any_of(m_Subscriptions.begin(), m_Subscriptions.end(),
                       [handle](const auto& s) { return s.get() == handle; });
}

KvEventWatcherRegistry& KvEventWatcherRegistry::Instance()
{
    // Built on first use, at the latest by the initialiser below; destroyed at exit, the
    // device watchers first (each joins its thread), then the global watcher.
    static KvEventWatcherRegistry registry;
    return registry;
}

namespace {
// Builds the registry before main; no watcher thread runs before the first subscription.
[[maybe_unused]] KvEventWatcherRegistry& g_kvRegistryAtStartUp = KvEventWatcherRegistry::Instance();
} // namespace

KVAPI_RESULT KvEventWatcherRegistry::Subscribe(int type, Device* device, KvBb2Device* bb2Device,
                                               KvEventCallback callback, uint32_t mask,
                                               void* context, void** handle)
{
    if (handle == nullptr)
        return KVAPI_E_INVALID_ARG;
    *handle = nullptr;
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    SweepEmptyWatchers();
    KvEventWatcher* watcher = &m_Global;
    int64_t serial = -1;
    if (type == KV_EVENTS_DEVICE || type == KV_EVENTS_NETWORK) {
        if (device == nullptr && bb2Device == nullptr)
            return KVAPI_E_INVALID_ARG;
        serial = device != nullptr ? device->Serial() : bb2Device->GetSerial();
        watcher = FindWatcher(serial, type);
        if (watcher == nullptr) {
            std::unique_ptr<KvDeviceEventWatcher> made;
            if (type == KV_EVENTS_DEVICE)
                made = std::make_unique<KvDeviceEventWatcher>();
            else
                made = std::make_unique<KvNetworkEventWatcher>();
            if (const KVAPI_RESULT r = made->Init(device, bb2Device); r != KVAPI_OK)
                return r;
            watcher = made.get();
            m_Watchers.push_back(std::move(made));
        }
    } else if (type != KV_EVENTS_GLOBAL) {
        return KVAPI_OK;
    }
    KvEventSubscription* record = nullptr;
    const KVAPI_RESULT r = watcher->AddSubscription(serial, callback, type, mask, context, &record);
    if (r == KVAPI_OK)
        *handle = record;
    return r;
}

KVAPI_RESULT KvEventWatcherRegistry::Unsubscribe(void* handle)
{
    if (handle == nullptr)
        return KVAPI_E_INVALID_ARG;
    auto* record = static_cast<KvEventSubscription*>(handle);
    // From a callback: the global watcher is never deleted, so its own lock suffices.
    if (t_kvEventDeliveries > 0 && m_Global.Holds(handle))
        return m_Global.RemoveSubscription(record);
    // From a callback of a device watcher, a subscription of that watcher: removed under
    // the watcher's lock alone; a watcher left empty stays listed until a later sweep,
    // as it cannot delete itself on its own thread.
    if (t_kvDeliveringWatcher != nullptr && t_kvDeliveringWatcher->Holds(handle))
        return t_kvDeliveringWatcher->RemoveSubscription(record);
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    SweepEmptyWatchers();
    if (m_Global.Holds(handle))
        return m_Global.RemoveSubscription(record);
    const auto it = std::find_if(m_Watchers.begin(), m_Watchers.end(),
                                 [handle](const auto& w) { return w->Holds(handle); });
    if (it == m_Watchers.end())
        return KVAPI_E_NOT_FOUND;
    const KVAPI_RESULT r = (*it)->RemoveSubscription(record);
    if (r == KVAPI_OK && (*it)->SubscriptionCount() == 0)
        m_Watchers.erase(it);
    return r;
}

void KvEventWatcherRegistry::SweepEmptyWatchers()
{
    m_Watchers.remove_if([](const auto& w) {
        return w.get() != t_kvDeliveringWatcher && w->SubscriptionCount() == 0;
    });
}

size_t KvEventWatcherRegistry::WatcherCount() const
{
    return m_Watchers.size();
}

KvEventWatcher* KvEventWatcherRegistry::FindWatcher(int64_t serial, int type) const
{
    for (const auto& w : m_Watchers)
        if (w->GetSerial() == serial && w->GetType() == type)
            return w.get();
    return nullptr;
}

} // namespace Kvapi
