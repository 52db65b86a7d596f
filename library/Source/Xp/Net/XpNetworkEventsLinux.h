#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Xp/Net/IXpNetworkEvents.h"

namespace Kvapi {

class IXpSocket;

/// Polls every 100 ms: one non-blocking read of a netlink socket that hears IPv4
/// address changes, then the up flag of each watched adapter.
class XpNetworkEventsLinux : public IXpNetworkEvents
{
public:
    XpNetworkEventsLinux() = default;
    ~XpNetworkEventsLinux() override;
    XpNetworkEventsLinux(const XpNetworkEventsLinux&) = delete;
    XpNetworkEventsLinux& operator=(const XpNetworkEventsLinux&) = delete;

    KVAPI_RESULT Stop() override;
    KVAPI_RESULT Wait(uint32_t* event, XpEventArgs* args) override;
    KVAPI_RESULT Start() override;
    KVAPI_RESULT AddWatch(int32_t id, const uint8_t* mac, bool up) override;

    static constexpr unsigned WaitStepMs = 100;
    /// How soon a Stop ends a Wait's pause between two polls.
    static constexpr unsigned StopSliceMs = 10;
    static constexpr size_t ReceiveBufferSize = 4096;

    /// True when a netlink datagram announces a new address.
    static bool HasNewAddress(const uint8_t* data, size_t length);

private:
    struct WatchEntry
    {
        int32_t id;
        uint8_t mac[6];
        uint8_t lastUp;
        uint32_t unused;  // handed to IsAdapterUp, which ignores it
    };

    KVAPI_RESULT OpenAddressMonitor();
    bool CheckAddressChange();
    bool CheckLinkChange(int32_t& id, int32_t& state);
    void ReleaseMonitor();

    std::atomic<bool> m_stop{false};
    std::unique_ptr<IXpSocket> m_monitor;
    std::unique_ptr<IXpSocket> m_probe;
    std::vector<uint8_t> m_buffer;
    std::vector<WatchEntry> m_watches;
};

} // namespace Kvapi
