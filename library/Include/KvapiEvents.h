// Callbacks for events of devices, the host network and the library as a whole.
#pragma once

#include <cstdint>

namespace Kvapi {

struct KvEventArgs;

/// Called with the event code and its arguments; the result is not used.
using KvEventCallback = uint32_t (*)(uint32_t event, KvEventArgs* args);

} // namespace Kvapi
