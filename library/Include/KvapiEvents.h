// Callbacks for events of devices, the host network and the library as a whole.
#pragma once

#include <cstdint>

namespace Kvapi {

/// The record handed to a subscriber with each event.
struct KvEventArgs
{
    int32_t m_Category = 0;  ///< device category; 3 for the network-device service; 2 network
    int64_t m_Serial = 0;    ///< serial number of the device (not set for network events)
    int32_t m_Value1 = 0;
    int32_t m_Value2 = 0;
    void* m_Context = nullptr;  ///< the receiving subscription's context
};

/// Called with the event code and its arguments; the result is not used.
using KvEventCallback = uint32_t (*)(uint32_t event, KvEventArgs* args);

} // namespace Kvapi
