// The base of the engine's shared frame objects (buffers, actions, frame data): a count
// that starts at 1; the release that reaches 0 deletes the object.
#pragma once

#include <atomic>
#include <cstdint>

namespace Kvapi {

class MxRefCountObject
{
public:
    MxRefCountObject() = default;
    MxRefCountObject(const MxRefCountObject&) = delete;
    MxRefCountObject& operator=(const MxRefCountObject&) = delete;

    void AddRef() { m_RefCount.fetch_add(1, std::memory_order_relaxed); }
    void Release()
    {
        if (m_RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    int32_t GetRefCount() const { return m_RefCount.load(); }

protected:
    virtual ~MxRefCountObject() = default;

private:
    std::atomic<int32_t> m_RefCount{1};
};

/// Releases a held reference and clears the holder.
template <class T>
void MxReleaseRef(T*& object)
{
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

} // namespace Kvapi
