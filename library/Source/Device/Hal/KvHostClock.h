// The host clock of the HAL's time stamps, in 54 MHz ticks. A test may put its own clock
// in place; null goes back to the steady clock.
#pragma once

#include <cstdint>

namespace Kvapi {

using KvHostClockSource = int64_t (*)();

int64_t KvHostClockTicks();
void KvSetHostClockSource(KvHostClockSource source);

} // namespace Kvapi
