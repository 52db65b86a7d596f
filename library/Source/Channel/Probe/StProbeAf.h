// The stream-probe hardware function of a port, shared by the probe and inject channels:
// made, initialised and held exclusively, or nothing on failure.
#pragma once

#include <memory>

#include "KvapiResult.h"

namespace Kvapi {

class Device;
class KvAf;

/// The port's stream-probe function with its exclusive access taken (exclusive is set
/// when it was); on failure the access is given back and af stays empty.
KVAPI_RESULT OpenStProbeAf(Device* device, int port, std::unique_ptr<KvAf>* af, bool* exclusive);
/// Gives the exclusive access back (when held) and deletes the function.
void CloseStProbeAf(std::unique_ptr<KvAf>* af, bool* exclusive);

} // namespace Kvapi
