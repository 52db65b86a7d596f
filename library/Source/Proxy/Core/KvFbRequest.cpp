#include "Proxy/Core/KvFbRequest.h"

#include <new>

namespace Kvapi {

KvFbRequest::KvFbRequest(uint32_t fbId, int32_t portIndex, int32_t command, uint32_t size)
    : m_size(size < HeaderSize ? HeaderSize : size)
{
    if (m_size <= InlineSize) {
        m_data = m_inline;
    } else {
        m_heap.reset(new (std::nothrow) uint8_t[m_size]);
        m_data = m_heap.get();
        if (m_data == nullptr)
            return;
    }
    // Bytes no field covers are zero, so the recorded requests are reproducible.
    std::memset(m_data, 0, m_size);
    const KvWire::FbHeader header{fbId, portIndex, command, -1};
    std::memcpy(m_data, &header, sizeof header);
}

} // namespace Kvapi
