// Memory that starts on an alignment boundary (SIMD, DMA and sample buffers).
#pragma once

#include <cstddef>

namespace Kvapi {

/// A block of size bytes starting at a multiple of alignment, a power of two. Null when
/// the alignment is not a power of two, the size overflows or memory is short.
/// Free it with AlignedFree only.
void* AlignedAlloc(size_t alignment, size_t size);
/// Frees a block from AlignedAlloc; null is ignored.
void AlignedFree(void* block);

} // namespace Kvapi
