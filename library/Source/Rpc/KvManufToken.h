// The manufacturing service's per-request token. Client and device form it alike; to speak
// to devices that form it otherwise, replace this function and the two settings.
#pragma once

#include <cstdint>

namespace Kvapi::KvManufToken {

/// The auxiliary input of every request the library sends: build setting
/// KV_MANUF_TOKEN_AUX.
uint32_t FixedAux();
/// Counter value of a new client and after a granted Attach.
constexpr uint32_t CounterStart = 0;

/// The token of request number counter of the attachment deviceId.
uint32_t Make(uint32_t deviceId, uint32_t counter, uint32_t aux);

} // namespace Kvapi::KvManufToken
