// Owners for the library's C-style create/end pairs, for C++ code (the library's own and
// its users'): a failed check or an early return cannot leak what they hold.
//
//     sigmd::COwned<resampler, &resampler_end> rs{resampler_create(...)};
//     if (!rs) return -1;
//     ...
//     return rs.release();  // a create function hands over what it built
//
//     sigmd::CRecord<ldpc_matrix, &ldpc_matrix_free> m;  // a record held by value
//     if (ldpc_matrix_init(m.get(), rows, cols) < 0) return -1;
//
//     sigmd::Made<dvbc_ctx> s{sigmd::Make<dvbc_ctx>()};  // a context with owning members
//     sigmd::MadeArray<stream> st{sigmd::MakeArray<stream>(count)};  // n of them
//     ...
//     void dvbc_close(void* s) { sigmd::Destroy(static_cast<dvbc_ctx*>(s)); }
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "core/utils.h"

namespace sigmd {

/// Calls End on a non-null pointer. End takes the pointer (void end(T*)), a reference to
/// it or its address (void destroy(T*&), void end(T**): an end that also clears the
/// caller's pointer).
template <auto End>
struct CEnd
{
    template <class T>
    void operator()(T* p) const noexcept
    {
        if constexpr (std::is_invocable_v<decltype(End), T*&>)
            End(p);
        else
            End(&p);
    }
};

/// A unique owner that ends its object with End.
template <class T, auto End>
using COwned = std::unique_ptr<T, CEnd<End>>;

/// A context made in the library's aligned memory, zero-filled and then value-initialised,
/// so that it can hold owners; null when memory is short. Ended with Destroy.
template <class T>
T* Make() noexcept
{
    static_assert(alignof(T) <= 64, "the library's blocks are 64-byte aligned");
    void* block = sigmd_mallocz(sizeof(T));
    return block ? new (block) T{} : nullptr;
}

/// Ends what Make made; null is ignored.
template <class T>
void Destroy(T* context) noexcept
{
    if (!context)
        return;
    context->~T();
    sigmd_free(context);
}

template <class T>
using Made = std::unique_ptr<T, CEnd<&Destroy<T>>>;

/// Ends the n elements of an array MakeArray made, last first, and frees the block.
template <class T>
struct DestroyArray
{
    size_t n = 0;
    void operator()(T* elements) const noexcept
    {
        for (size_t i = n; i-- > 0;)
            elements[i].~T();
        sigmd_free(elements);
    }
};

template <class T>
using MadeArray = std::unique_ptr<T[], DestroyArray<T>>;

/// n elements made as Make makes one (zero-filled, then value-initialised); empty when
/// memory is short.
template <class T>
MadeArray<T> MakeArray(size_t n) noexcept
{
    static_assert(alignof(T) <= 64, "the library's blocks are 64-byte aligned");
    if (n > SIZE_MAX / sizeof(T))
        return {};
    void* block = sigmd_mallocz(n * sizeof(T) > 0 ? n * sizeof(T) : 1);
    if (!block)
        return {};
    T* elements = static_cast<T*>(block);
    for (size_t i = 0; i < n; ++i)
        new (elements + i) T{};
    return MadeArray<T>(elements, DestroyArray<T>{n});
}

/// A record held by value that an init fills and End empties (void end(T*)): End runs
/// when the holder goes, after a failed init or none too, so End must accept the
/// zero-filled record the holder starts with.
template <class T, auto End>
class CRecord
{
public:
    CRecord() noexcept : m_record{} {}
    ~CRecord() { End(&m_record); }
    CRecord(const CRecord&) = delete;
    CRecord& operator=(const CRecord&) = delete;

    T* get() noexcept { return &m_record; }
    const T* get() const noexcept { return &m_record; }
    T* operator->() noexcept { return &m_record; }
    const T* operator->() const noexcept { return &m_record; }
    T& operator*() noexcept { return m_record; }
    const T& operator*() const noexcept { return m_record; }

private:
    T m_record;
};

} // namespace sigmd
