#pragma once

#include <cstdint>

#include "Xp/Base/IXpGlobalEvents.h"

namespace Kvapi {

/// Network changes of the host: a new IPv4 address anywhere, or a watched adapter going
/// up or down. Wait blocks until one happens or Stop.
class IXpNetworkEvents : public IInterface
{
public:
    /// Event codes of Wait.
    static constexpr uint32_t EventAddressAdded = 0x1000000;
    static constexpr uint32_t EventAdapterUpDown = 0x2000000;

    virtual KVAPI_RESULT Stop() = 0;
    /// Category 2; for an adapter change Value1 is the watch id and Value2 the new state
    /// (1 up). KVAPI_E_CANCELLED once stopped.
    virtual KVAPI_RESULT Wait(uint32_t* event, XpEventArgs* args) = 0;
    virtual KVAPI_RESULT Start() = 0;
    /// Watches the adapter with that MAC; must not run while another thread waits.
    virtual KVAPI_RESULT AddWatch(int32_t id, const uint8_t* mac, bool up) = 0;
};

} // namespace Kvapi
