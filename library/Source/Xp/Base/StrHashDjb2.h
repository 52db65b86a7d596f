#pragma once

#include <cstdint>

namespace Kvapi {

/// The djb2 string hash (h = h * 33 + c from 5381, characters as signed char);
/// a null text gives 5381.
uint32_t StrHashDjb2(const char* text);

} // namespace Kvapi
