// EBU Latin, the DAB label character set 0: bytes below 0x80 are taken as they are, the
// upper half maps through this table.
#pragma once

#include <cstdint>

namespace Kvapi {

extern const uint16_t kDabEbuLatinHigh[128];

} // namespace Kvapi
