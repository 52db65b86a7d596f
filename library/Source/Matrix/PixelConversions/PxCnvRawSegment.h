// Raw SDI lines between the hardware's two line parts (EAV, HANC and SAV symbols, then
// active video, both packed 10-bit) and the user's buffer, where the lines lie back to
// back as packed 10-bit, 16-bit or 8-bit symbols, so that a line may start at any bit.
#pragma once

#include <cstdint>

#include "Matrix/PixelConversions/PxCnvKernel.h"

namespace Kvapi::PixelConversions {

/// (bit offset of the line's first bit in the first user byte, source planes, destination
/// planes). Only line 0 and the symbol count of each plane are read.
using PxCnvRawSegmentFn = void (*)(int32_t offset, const PxCnvLines* src, const PxCnvLines* dst);

/// Hardware parts 0 and 1 into the user's packed stream from the bit offset on; the bits
/// of the first user byte below the offset keep their values.
void RawRxCopy10(int32_t offset, const PxCnvLines* hw, const PxCnvLines* user);
/// The user's packed stream from the bit offset on into hardware parts 0 and 1; reads no
/// byte past the last symbol.
void RawTxCopy10(int32_t offset, const PxCnvLines* user, const PxCnvLines* hw);
void RawRxCnv16(int32_t offset, const PxCnvLines* hw, const PxCnvLines* user);
void RawRxCnv8(int32_t offset, const PxCnvLines* hw, const PxCnvLines* user);
void RawTxCnv16(int32_t offset, const PxCnvLines* user, const PxCnvLines* hw);
void RawTxCnv8(int32_t offset, const PxCnvLines* user, const PxCnvLines* hw);

/// The converter for a raw piece's symbol format (1 packed 10-bit, 2 16-bit, any other
/// 8-bit) and direction, and the user symbol width in bits.
PxCnvRawSegmentFn PxCnvSelectRawSegment(int symbolFormat, bool receive, int& userBits);

} // namespace Kvapi::PixelConversions
