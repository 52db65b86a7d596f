// Device-event subscriptions of the channels, behind a narrow seam. The source is the
// process's event-watcher registry unless another one is installed (tests install a
// recording source); callbacks come from whatever delivers the registry's events.
#pragma once

#include <atomic>
#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

class Device;

/// Event codes a channel acts on, and the subscription types and masks it asks for.
inline constexpr uint32_t kChannelEventRemoval = 2;
inline constexpr uint32_t kChannelEventPower = 4;
inline constexpr int kChannelSubDevice = 1;
inline constexpr int kChannelSubGlobal = 2;

/// Called on the watcher's thread with the event code and the serial number it concerns.
using ChannelEventFn = void (*)(void* context, uint32_t event, int64_t serial);

class IChannelEventSource
{
public:
    virtual ~IChannelEventSource() = default;
    virtual KVAPI_RESULT Subscribe(int type, Device* device, uint32_t mask, ChannelEventFn fn,
                                   void* context, void** handle) = 0;
    virtual KVAPI_RESULT Unsubscribe(void* handle) = 0;
};

/// The installed source, the registry's by default; never null.
IChannelEventSource* GetChannelEventSource();
/// Installs a source that outlives every channel subscribed through it; null puts the
/// registry's back.
void SetChannelEventSource(IChannelEventSource* source);

/// The two flags every channel keeps, and the subscriptions that set them.
class ChannelEventFlags
{
public:
    ChannelEventFlags() = default;
    ~ChannelEventFlags() { Unsubscribe(); }
    ChannelEventFlags(const ChannelEventFlags&) = delete;
    ChannelEventFlags& operator=(const ChannelEventFlags&) = delete;

    /// Clears the flags and, unless the device is a network device (category 3), subscribes
    /// to global then device events; the first failure is the result.
    KVAPI_RESULT Subscribe(Device* device);
    /// Global subscription first, then the device's.
    void Unsubscribe();
    /// KVAPI_E_EVENT_REMOVAL before KVAPI_E_EVENT_POWER, else KVAPI_OK.
    KVAPI_RESULT Check() const;
    bool Removed() const { return m_Removed.load(std::memory_order_relaxed); }

private:
    static void OnEvent(void* context, uint32_t event, int64_t serial);

    int64_t m_Serial = -1;
    IChannelEventSource* m_Source = nullptr;
    void* m_GlobalSub = nullptr;
    void* m_DeviceSub = nullptr;
    std::atomic<bool> m_Removed{false};
    std::atomic<bool> m_PowerFailed{false};
};

} // namespace Kvapi
