#include "Xp/Base/XpAlignedAlloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Kvapi {

// The raw start of the allocation sits in the pointer-wide word right before the
// block. That word is aligned only to the block's alignment, so it is copied bytewise.

void* AlignedAlloc(size_t alignment, size_t size)
{
    constexpr size_t w = sizeof(void*);
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
        return nullptr;
    size_t extra;
    size_t total;
    if (__builtin_add_overflow(alignment, w - 1, &extra)
        || __builtin_add_overflow(size, extra, &total))
        return nullptr;
    void* raw = std::malloc(total);
    if (raw == nullptr)
        return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t block = (start + extra) & ~(static_cast<uintptr_t>(alignment) - 1);
    std::memcpy(reinterpret_cast<void*>(block - w), &raw, w);
    return reinterpret_cast<void*>(block);
}

void AlignedFree(void* block)
{
    if (block == nullptr)
        return;
    void* raw;
    std::memcpy(&raw, static_cast<const char*>(block) - sizeof(void*), sizeof raw);
    std::free(raw);
}

} // namespace Kvapi
