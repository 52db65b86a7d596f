// A list whose elements the matrix sets up (the rows of a callback, the audio channels and
// services of a frame); applications read and change the elements, not the list.
#pragma once

#include <cstddef>
#include <vector>

namespace Kvapi {

template <class T>
class KvFixedVector
{
public:
    KvFixedVector() = default;
    KvFixedVector(const KvFixedVector&) = default;
    KvFixedVector& operator=(const KvFixedVector&) = default;
    virtual ~KvFixedVector() = default;

    T* begin() { return m_Items.data(); }
    T* end() { return m_Items.data() + m_Items.size(); }
    const T* begin() const { return m_Items.data(); }
    const T* end() const { return m_Items.data() + m_Items.size(); }
    size_t size() const { return m_Items.size(); }
    size_t capacity() const { return m_Items.capacity(); }
    bool empty() const { return m_Items.empty(); }
    T& operator[](size_t i) { return m_Items[i]; }
    const T& operator[](size_t i) const { return m_Items[i]; }

    /// For the matrix: sizes the list with default elements.
    void Resize(size_t n) { m_Items.resize(n); }
    void Clear() { m_Items.clear(); }

private:
    std::vector<T> m_Items;
};

} // namespace Kvapi
