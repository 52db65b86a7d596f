#include "Channel/Base/ChannelEvents.h"

#include <new>

#include "Device/Core/Device.h"
#include "Device/Core/KvEventWatcherRegistry.h"

namespace Kvapi {

namespace {

// The event-watcher registry behind the seam: each subscription carries the channel's
// callback and context into the registry's callback form, whose context it is.
class RegistryEventSource final : public IChannelEventSource
{
public:
    KVAPI_RESULT Subscribe(int type, Device* device, uint32_t mask, ChannelEventFn fn,
                           void* context, void** handle) override
    {
        if (handle == nullptr || fn == nullptr)
            return KVAPI_E_INVALID_ARG;
        *handle = nullptr;
        auto* link = new (std::nothrow) Link{fn, context, nullptr};
        if (link == nullptr)
            return KVAPI_E_OUT_OF_MEM;
        const KVAPI_RESULT r = KvEventWatcherRegistry::Instance().Subscribe(
            type, device, nullptr, &Forward, mask, link, &link->m_Sub);
        if (KvapiFailed(r)) {
            delete link;
            return r;
        }
        *handle = link;
        return r;
    }

    // The registry calls subscribers under its watcher's lock, so once the record is
    // withdrawn no call can still be using the link.
    KVAPI_RESULT Unsubscribe(void* handle) override
    {
        if (handle == nullptr)
            return KVAPI_E_INVALID_ARG;
        auto* link = static_cast<Link*>(handle);
        const KVAPI_RESULT r = KvEventWatcherRegistry::Instance().Unsubscribe(link->m_Sub);
        delete link;
        return r;
    }

private:
    struct Link
    {
        ChannelEventFn m_Fn;
        void* m_Context;
        void* m_Sub;
    };

    static uint32_t Forward(uint32_t event, KvEventArgs* args)
    {
        const auto* link = static_cast<const Link*>(args->m_Context);
        link->m_Fn(link->m_Context, event, args->m_Serial);
        return 0;
    }
};

RegistryEventSource g_Registry;
std::atomic<IChannelEventSource*> g_Source{&g_Registry};

} // namespace

IChannelEventSource* GetChannelEventSource()
{
    return g_Source.load();
}

void SetChannelEventSource(IChannelEventSource* source)
{
    g_Source.store(source != nullptr ? source : &g_Registry);
}

KVAPI_RESULT ChannelEventFlags::Subscribe(Device* device)
{
    m_Removed = false;
    m_PowerFailed = false;
    m_Serial = device->Serial();
    // Withdrawn from the source they were made with, whatever is installed by then.
    m_Source = GetChannelEventSource();
    KVAPI_RESULT r = m_Source->Subscribe(kChannelSubGlobal, device, 2, &OnEvent, this,
                                         &m_GlobalSub);
    if (KvapiFailed(r))
        return r;
    // A network device has no device events: its removal comes from the local service.
    if (device->Category() == KV_CAT_NW)
        return KVAPI_OK;
    return m_Source->Subscribe(kChannelSubDevice, device, 4, &OnEvent, this, &m_DeviceSub);
}

void ChannelEventFlags::Unsubscribe()
{
    for (void** sub : {&m_GlobalSub, &m_DeviceSub}) {
        if (*sub != nullptr && m_Source != nullptr)
            m_Source->Unsubscribe(*sub);
        *sub = nullptr;
    }
}

KVAPI_RESULT ChannelEventFlags::Check() const
{
    if (m_Removed.load(std::memory_order_relaxed))
        return KVAPI_E_EVENT_REMOVAL;
    if (m_PowerFailed.load(std::memory_order_relaxed))
        return KVAPI_E_EVENT_POWER;
    return KVAPI_OK;
}

void ChannelEventFlags::OnEvent(void* context, uint32_t event, int64_t serial)
{
    auto* self = static_cast<ChannelEventFlags*>(context);
    if (self == nullptr || serial != self->m_Serial)
        return;
    if (event == kChannelEventRemoval)
        self->m_Removed.store(true, std::memory_order_relaxed);
    else if (event == kChannelEventPower)
        self->m_PowerFailed.store(true, std::memory_order_relaxed);
}

} // namespace Kvapi
