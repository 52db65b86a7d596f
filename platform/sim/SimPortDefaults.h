// What a card's driver answers for a port that the model was given nothing for. The driver
// keeps an IO direction for every port; a port without any capability (the ports of a
// described card) has no direction to offer and reads as disabled.
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace KvSim {

/// A model's integer properties by name and port (-1 for the device).
using SimIntProperties = std::map<std::pair<std::string, int>, int64_t>;

/// Whether the port lies within the device's "PORT_COUNT" and no "CAP_" property of it is set.
inline bool SimPortIsBare(const SimIntProperties& properties, int port)
{
    const auto count = properties.find({"PORT_COUNT", -1});
    if (port < 0 || count == properties.end() || port >= count->second)
        return false;
    for (auto it = properties.lower_bound({"CAP_", INT_MIN});
         it != properties.end() && it->first.first.rfind("CAP_", 0) == 0; ++it)
        if (it->first.second == port && it->second != 0)
            return false;
    return true;
}

/// The value and sub-value of an IO-configuration group that nothing set, or null where the
/// driver has none: "IODIR" of a bare port is "DISABLED".
inline const char* SimUnsetIoConfig(const SimIntProperties& properties, int port, const std::string& group)
{
    return group == "IODIR" && SimPortIsBare(properties, port) ? "DISABLED" : nullptr;
}

} // namespace KvSim
