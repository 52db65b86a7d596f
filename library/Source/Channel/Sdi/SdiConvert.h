// Conversions of lines of SDI symbols between sample widths.
#pragma once

#include <cstdint>

namespace Kvapi {

/// Converts numSymbols 10-bit symbols of a packed stream (least significant bit first,
/// symbol 0 at bitOffset bits from src, which need not be aligned) to bytes, dropping the
/// two low bits. Reads only the bytes that hold the symbols.
void SdiConvert10To8(uint8_t* dst, const uint8_t* src, int numSymbols, int bitOffset);

/// The reverse: numSymbols bytes to packed 10-bit symbols (each byte the top 8 bits, the two
/// low bits 0) from bit 0 of dst; the last byte is written whole.
void SdiConvert8To10(uint8_t* dst, const uint8_t* src, int numSymbols);

} // namespace Kvapi

namespace Kvapi {

/// Every symbol of a frame of the format (packed 10-bit, least significant bit first) into
/// one 16-bit word; returns the bytes written (the 16-bit frame size), 0 for a format
/// without a size.
int UnpackSdi10To16(const uint8_t* in, uint32_t inFormat, uint8_t* out);
/// The reverse, the low 10 bits of each word; returns the packed bytes without the zero
/// bytes that round a frame up to whole words (those are not written).
int PackSdi16To10(const uint8_t* in, uint32_t inFormat, uint8_t* out);

} // namespace Kvapi
