// A holder of one reference to an object counted by AddRef and Release (the object
// deletes itself when its count reaches 0), so that whoever holds it releases it once,
// on every way out.
#pragma once

#include <cstddef>
#include <utility>

namespace Kvapi {

/// Releases the reference it holds when reset, given a new one or destroyed. Copies
/// take a reference of their own; a move hands the reference over.
template <class T>
class KvRef
{
public:
    KvRef() noexcept = default;
    /// Takes over a reference the caller holds: no AddRef.
    explicit KvRef(T* adopted) noexcept : m_Object(adopted) {}
    KvRef(const KvRef& other) noexcept : m_Object(other.m_Object)
    {
        if (m_Object != nullptr)
            m_Object->AddRef();
    }
    KvRef(KvRef&& other) noexcept : m_Object(std::exchange(other.m_Object, nullptr)) {}
    KvRef& operator=(KvRef other) noexcept
    {
        std::swap(m_Object, other.m_Object);
        return *this;
    }
    ~KvRef() { Reset(); }

    T* Get() const noexcept { return m_Object; }
    T* operator->() const noexcept { return m_Object; }
    T& operator*() const noexcept { return *m_Object; }
    explicit operator bool() const noexcept { return m_Object != nullptr; }
    friend bool operator==(const KvRef& ref, std::nullptr_t) noexcept
    {
        return ref.m_Object == nullptr;
    }

    /// Releases the reference held, if any.
    void Reset() noexcept
    {
        if (T* object = std::exchange(m_Object, nullptr))
            object->Release();
    }
    /// Hands the reference to the caller, who releases it.
    T* Detach() noexcept { return std::exchange(m_Object, nullptr); }
    /// Releases the reference held and lends the slot to a function that stores a new
    /// reference through a T** parameter.
    T** Receive() noexcept
    {
        Reset();
        return &m_Object;
    }

private:
    T* m_Object = nullptr;
};

} // namespace Kvapi
