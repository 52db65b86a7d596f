// Packed 10-bit symbols (least significant bit first in little-endian 32-bit words: 16
// symbols fill 5 words) to and from bytes and 16-bit words, and the symbol writers and
// down-scalers of the USB frame reads.
#pragma once

#include <cstdint>

namespace Kvapi {

class KvSdiSymbolPtr;

/// Blanking of a 4:2:2 line: C on even positions, Y on odd ones.
constexpr uint16_t kSdiBlankC10 = 0x200;
constexpr uint16_t kSdiBlankY10 = 0x040;
constexpr uint16_t SdiBlank10(int position) { return (position & 1) ? kSdiBlankY10 : kSdiBlankC10; }

/// count symbols from startBit, counted from src taken down to a 4-byte boundary, as bytes
/// (each symbol >> 2).
void Unpack10To8(uint8_t* out, const void* src, int count, int64_t startBit);
/// The same as 16-bit words holding one symbol each.
void Unpack10To16(uint16_t* out, const void* src, int count, int64_t startBit);
/// count symbols of src, each kept to 10 bits, packed from bit 0 of out. Writes exactly
/// the words the symbols touch.
void Pack16To10(uint32_t* out, const uint16_t* src, int count);
/// Copies count packed symbols from bit srcBit of src to bit outBit of out; bits of out
/// outside the run keep their value.
void CopyPacked10(void* out, int64_t outBit, const void* src, int count, int64_t srcBit);

/// count symbols of src at the cursor's position in its format, then blanking up to total.
void WriteSymbols(KvSdiSymbolPtr& cursor, const uint16_t* src, int count, int total);
/// Pairs C, Y at positions 2i, 2i + 1; positions past either source get blanking, up to
/// total symbols.
void WriteCySymbols(KvSdiSymbolPtr& cursor, const uint16_t* y, int yCount, const uint16_t* c,
                    int cCount, int total);

/// One group C, Y, C, Y per factor x factor block of an 8-bit 4:2:2 picture: C from the
/// block's last line, each Y the truncated mean of its half of the block. symsPerLine is
/// the input's symbols per line, strideBytes the distance between its lines.
void Downscale8(uint8_t* out, const uint8_t* src, int factor, int lines, int symsPerLine,
                int strideBytes);
/// The same from a packed 10-bit picture (line l at startBit + l x strideSyms x 10),
/// writing 8-bit values: Y the mean of the 10-bit samples >> 2.
void Downscale10To8(uint8_t* out, const void* src, int64_t startBit, int factor, int lines,
                    int symsPerLine, int strideSyms);

} // namespace Kvapi
