// An access object that keeps a ring buffer in host memory for its block: the ring and
// the queries about it that need nothing of the block.
#pragma once

#include <type_traits>

#include "Proxy/Core/KvPalSpecific.h"
#include "Proxy/Core/KvRing.h"

namespace Kvapi {

template <class P>
class KvPalRing : public KvPalSpecific<P>
{
public:
    /// Transfers are whole 32-bit words.
    static constexpr int32_t Granule = KvRingGranule;

    /// KVAPI_E_NOT_INITIALIZED without a ring.
    KVAPI_RESULT GetBuffer(uint8_t** buffer) { return Get(buffer, m_ring.Data()); }
    KVAPI_RESULT GetBufferSize(int* size) { return Get(size, m_ring.Size()); }
    /// The usable bytes: the ring less the block's reserve.
    KVAPI_RESULT GetFifoSize(int* size) { return Get(size, m_ring.FifoSize()); }

protected:
    explicit KvPalRing(KvProxy& proxy) : KvPalSpecific<P>(proxy) {}

    bool HasBuffer() const { return m_ring.Exists(); }

    KvRingBuffer m_ring;

private:
    template <class T>
    KVAPI_RESULT Get(T* out, std::type_identity_t<T> value) const
    {
        if (out == nullptr)
            return KVAPI_E_INVALID_ARG;
        if (!HasBuffer())
            return KVAPI_E_NOT_INITIALIZED;
        *out = value;
        return KVAPI_OK;
    }
};

} // namespace Kvapi
