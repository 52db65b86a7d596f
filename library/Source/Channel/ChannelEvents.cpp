/*
 * Turns removal and power events into flags that a channel can poll. Subscribe registers OnEvent
 * with the process-wide event source, OnEvent sets a flag when the serial matches, and Check
 * translates the flags into a result code. Unsubscribe hands the handles to whichever source is
 * current, so the source should not change while subscriptions are held.
 */
#include "Channel/ChannelEvents.h"

#include "Device/Device.h"

namespace Kvapi {

namespace {
std::atomic<IChannelEventSource*> g_Source{nullptr};
}

IChannelEventSource* GetChannelEventSource()
{
    return g_Source.load();
}

void SetChannelEventSource(IChannelEventSource* source)
{
    g_Source.store(source);
}

KVAPI_RESULT ChannelEventFlags::Subscribe(Device* device)
{
    // The flags and serial are set before subscribing, so an event that arrives at once is matched
    // and not wiped out.
    m_Removed = false;
    m_PowerFailed = false;
    m_Serial = device->Serial();
    IChannelEventSource* source = GetChannelEventSource();
    if (device->Category() == KV_CAT_NW || source == nullptr)
        return KVAPI_OK;
    KVAPI_RESULT r = source->Subscribe(kChannelSubGlobal, device, 2, &OnEvent, this,
                                       &m_GlobalSub);
    if (KvapiFailed(r))
        return r;
    // If this one fails, the first handle stays in m_GlobalSub for Unsubscribe to release.
    return source->Subscribe(kChannelSubDevice, device, 4, &OnEvent, this, &m_DeviceSub);
}

void ChannelEventFlags::Unsubscribe()
{
    IChannelEventSource* source = GetChannelEventSource();
    for (void** sub : {&m_GlobalSub, &m_DeviceSub}) {
        if (*sub != nullptr && source != nullptr)
            source->Unsubscribe(*sub);
        *sub = nullptr;
    }
}

KVAPI_RESULT ChannelEventFlags::Check() const
{
    // Removal takes precedence when both flags are set.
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
