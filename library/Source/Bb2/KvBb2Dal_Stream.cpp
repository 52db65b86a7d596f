/*
 * Drives a stream through small requests to the stream area, each naming the stream by number. A
 * ring buffer is mapped once, after which the driver writes into it directly; the reader follows
 * the write offset from GetStatus and reports its own progress with SetReadOffset.
 */
#include "Bb2/KvBb2Dal_Stream.h"

#include <cstdint>

#include "Bb2/KvBb2Message.h"

namespace Kvapi {

KVAPI_RESULT KvBb2Dal_Stream::MapBuffer(int stream, void* buffer, int size)
{
    // The size must be positive, which also keeps its cast to uint32_t exact. The memory has to
    // stay valid until ReleaseBuffer, as the driver goes on writing to it after this call.
    if (buffer == nullptr || size <= 0)
        return KVAPI_E_INVALID_ARG;
    KvBb2Message request;
    request.Cmd(KvWire::Bb2StreamCmd::MapBuffer)
        .I32(stream)
        .I32(size)
        .I64(int64_t(reinterpret_cast<uintptr_t>(buffer)));
    // The ring itself is the reply room: the driver writes into it from now on.
    return KvBb2Send(m_driver, KvWire::Bb2StreamArea, request, buffer, uint32_t(size));
}

KVAPI_RESULT KvBb2Dal_Stream::ReleaseBuffer(int stream)
{
    // A release is the offset command ending after the stream number.
    KvBb2Message request;
    request.Cmd(KvWire::Bb2StreamCmd::SetReadOffset).I32(stream);  // without an offset: a release
    return KvBb2Send(m_driver, KvWire::Bb2StreamArea, request);
}

KVAPI_RESULT KvBb2Dal_Stream::GetStatus(int stream, int* writeOffset, int* statusWord)
{
    KvBb2Message request;
    request.Cmd(KvWire::Bb2StreamCmd::Status).I32(stream);
    uint8_t reply[12] = {};
    if (auto r = KvBb2Send(m_driver, KvWire::Bb2StreamArea, request, reply, sizeof reply); r != KVAPI_OK)
        return r;
    // Either output may be null when not wanted, and neither is touched if the send fails.
    if (statusWord != nullptr)
        *statusWord = KvBb2GetI32(reply + 4);
    if (writeOffset != nullptr)
        *writeOffset = KvBb2GetI32(reply + 8);
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Dal_Stream::SetReadOffset(int stream, int offset)
{
    KvBb2Message request;
    // The offset must be sent even when it is 0, since the same command without one releases the
    // buffer.
    request.Cmd(KvWire::Bb2StreamCmd::SetReadOffset).I32(stream).I32(offset);
    return KvBb2Send(m_driver, KvWire::Bb2StreamArea, request);
}

KVAPI_RESULT KvBb2Dal_Stream::Start(int stream, int64_t rate)
{
    KvBb2Message request;
    request.Cmd(KvWire::Bb2StreamCmd::Start).I32(stream).I64(rate);
    return KvBb2Send(m_driver, KvWire::Bb2StreamArea, request);
}

KVAPI_RESULT KvBb2Dal_Stream::Stop(int stream)
{
    KvBb2Message request;
    request.Cmd(KvWire::Bb2StreamCmd::Stop).I32(stream);
    return KvBb2Send(m_driver, KvWire::Bb2StreamArea, request);
}

} // namespace Kvapi
