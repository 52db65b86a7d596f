// A channel event source for the IP channel tests.
#pragma once

#include <list>

#include "Channel/Base/ChannelEvents.h"

namespace Kvapi {

/// Records the subscriptions of the channels, so that a test can deliver an event.
class RecordingEvents : public IChannelEventSource
{
public:
    KVAPI_RESULT Subscribe(int type, Device*, uint32_t mask, ChannelEventFn fn, void* context,
                           void** handle) override
    {
        m_Subs.push_back({type, mask, fn, context});
        *handle = &m_Subs.back();
        return KVAPI_OK;
    }
    KVAPI_RESULT Unsubscribe(void*) override { return KVAPI_OK; }
    void Post(int type, uint32_t event)
    {
        for (const auto& s : m_Subs)
            if (s.type == type && (s.mask & event) != 0)
                s.fn(s.context, event, 0);
    }
    struct Sub
    {
        int type;
        uint32_t mask;
        ChannelEventFn fn;
        void* context;
    };
    std::list<Sub> m_Subs;
};


} // namespace Kvapi
