// Owners for the library's C-style create/end pairs, for C++ code (the library's own and
// its users'): a failed check or an early return cannot leak what they hold.
//
//     sigmd::COwned<resampler, &resampler_end> rs{resampler_create(...)};
//     if (!rs) return -1;
#pragma once

#include <memory>

namespace sigmd {

/// Calls End on a non-null pointer.
template <auto End>
struct CEnd
{
    template <class T>
    void operator()(T* p) const noexcept
    {
        End(p);
    }
};

/// A unique owner that ends its object with End.
template <class T, auto End>
using COwned = std::unique_ptr<T, CEnd<End>>;

} // namespace sigmd
