// Owned buffers of the ATSC 3.0 stages, in the library's memory.
#pragma once

#include <cstddef>

#include "core/owned.h"

template <class T>
using atsc3_buf = sigmd::COwned<T[], &sigmd_free>;

/// n elements left as they are, or empty when memory is short.
template <class T>
atsc3_buf<T> atsc3_alloc(size_t n)
{
    return atsc3_buf<T>(static_cast<T*>(sigmd_malloc(sizeof(T) * n)));
}

/// n zero-filled elements, or empty when memory is short.
template <class T>
atsc3_buf<T> atsc3_allocz(size_t n)
{
    return atsc3_buf<T>(static_cast<T*>(sigmd_mallocz(sizeof(T) * n)));
}
