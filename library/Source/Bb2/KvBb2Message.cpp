#include "Bb2/KvBb2Message.h"

#include <algorithm>

#include "Xp/Driver/IXpDriver.h"

namespace Kvapi {

void KvBb2Message::MoveToHeap(size_t size)
{
    // Only the bytes written are sent, so the room beyond them need not be cleared.
    const size_t room = std::max(size, 2 * m_room);
    std::unique_ptr<uint8_t[]> heap(new uint8_t[room]);
    std::memcpy(heap.get(), Data(), std::min(m_size, m_room));  // what was written before
    m_heap = std::move(heap);
    m_data = m_heap.get();
    m_room = room;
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
