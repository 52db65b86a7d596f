// Conversions of lines of SDI symbols between sample widths.
#pragma once

#include <cstdint>

namespace Kvapi {

/// Converts numSymbols 10-bit symbols of a packed stream (least significant bit first,
/// symbol 0 at bitOffset bits from src, which need not be aligned) to bytes, dropping the
/// two low bits. Reads only the bytes that hold the symbols.
void SdiConvert10To8(uint8_t* dst, const uint8_t* src, int numSymbols, int bitOffset);

} // namespace Kvapi
