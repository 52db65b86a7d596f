/*
 * Sizes a frame's storage and places its data pointer on the requested alignment, which must be a
 * power of two.
 */
#include "Channel/Ip/FrameImpl.h"

#include <cstddef>

namespace Kvapi::AvFifo {

void FrameImpl::Reserve(int32_t capacity, int32_t align, int32_t extra)
{
    if (capacity == m_Capacity && m_Data != nullptr)
        return;
    m_Capacity = capacity;
    m_Storage.resize(size_t(capacity) + size_t(align) + size_t(extra));
    const uintptr_t base = reinterpret_cast<uintptr_t>(m_Storage.data());
    const uintptr_t mask = uintptr_t(align) - 1;
    // With align 16, a base 9 past a multiple moves up 7.
    m_Data = m_Storage.data() + ((align - (base & mask)) & mask);
}

} // namespace Kvapi::AvFifo
