#include "Bb2/KvBb2Message.h"

#include "Xp/IXpDriver.h"

namespace Kvapi {

uint8_t* KvBb2Message::Grow(size_t count)
{
    const size_t at = m_size;
    m_size += count;
    if (!m_onHeap && m_size > InlineSize) {
        m_heap.assign(m_inline, m_inline + at);
        m_onHeap = true;
    }
    if (m_onHeap)
        m_heap.resize(m_size);
    return Data() + at;
}

KvBb2Message& KvBb2Message::Put(uint64_t v, int bytes)
{
    uint8_t* p = Grow(size_t(bytes));
    for (int i = 0; i < bytes; ++i)
        p[i] = uint8_t(v >> (8 * i));
    return *this;
}

KvBb2Message& KvBb2Message::Bytes(const void* data, size_t count)
{
    if (count != 0)
        std::memcpy(Grow(count), data, count);
    return *this;
}

KVAPI_RESULT KvBb2Send(IXpDriver& driver, uint32_t code, KvBb2Message& message, void* reply,
                       uint32_t replySize)
{
    if (reply == nullptr || replySize == 0)
        return driver.IoCtl(code, message.Data(), uint32_t(message.Size()), nullptr, nullptr, nullptr);
    uint32_t room = replySize;
    return driver.IoCtl(code, message.Data(), uint32_t(message.Size()), reply, &room, nullptr);
}

} // namespace Kvapi
