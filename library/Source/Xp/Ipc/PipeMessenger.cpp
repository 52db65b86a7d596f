/*
 * Sends and receives whole messages over a connection by putting a length header before each body.
 * SendMessage writes header and body as two transfers; Receive reads the header, checks the
 * length, allocates a buffer and fills it. Both look at m_cancelled, which Cancel raises and Reset
 * lowers, since a cancelled transfer reports success like a finished one.
 */
#include "Xp/Ipc/PipeMessenger.h"

#include <cstdlib>

#include "Xp/Ipc/IXpPipeConnection.h"
#include "Xp/Xp.h"

namespace Kvapi {

PipeMessenger::PipeMessenger()
    : m_owned(true)
    , m_connection(Xp::Instance().CreatePipeConnection())
{
}

PipeMessenger::PipeMessenger(IXpPipeConnection* connection)
    : m_owned(false)
    , m_connection(connection)
{
}

PipeMessenger::~PipeMessenger()
{
    m_connection.reset();
}

KVAPI_RESULT PipeMessenger::Flush()
{
    return m_connection != nullptr ? m_connection->Flush() : KVAPI_E_NOT_INITIALIZED;
}

bool PipeMessenger::Connect(const char* serviceName)
{
    return m_connection != nullptr && m_connection->Connect(serviceName) == KVAPI_OK;
}

void PipeMessenger::Disconnect()
{
    if (m_connection != nullptr)
        m_connection->Disconnect();
}

bool PipeMessenger::Reset()
{
    m_cancelled = false;
    // m_owned matters only here: a connection passed in from outside is not put through Create.
    if (!m_owned)
        return true;
    return m_connection != nullptr && m_connection->Create() == KVAPI_OK;
}

KVAPI_RESULT PipeMessenger::Cancel()
{
    if (m_connection == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // The connection answers 0 for a transfer it gave up; this flag tells it from a
    // complete one.
    m_cancelled = true;
    // The flag goes up before this call; in the other order a transfer could end with 0 while the
    // flag is still down.
    return m_connection->CancelIo();
}

// The header array needs room for 8 bytes. 300 (0x012C) becomes 2C 01; 65535 must take the long
// form, FF FF 00 00 FF FF 00 00, because its short form would be the marker itself.
size_t PipeMessenger::EncodeHeader(uint32_t length, uint8_t* header)
{
    if (length < 0xFFFF) {
        header[0] = static_cast<uint8_t>(length);
        header[1] = static_cast<uint8_t>(length >> 8);
        return 2;
    }
    header[0] = header[1] = 0xFF;
    header[2] = header[3] = 0x00;
    for (int i = 0; i < 4; i++)
        header[4 + i] = static_cast<uint8_t>(length >> (8 * i));
    return 8;
}

bool PipeMessenger::SendMessage(const void* body, int32_t length)
{
    if (m_connection == nullptr || length < 0 || (body == nullptr && length > 0))
        return false;
    uint8_t header[8];
    const size_t headerSize = EncodeHeader(static_cast<uint32_t>(length), header);
    // The header waits for room without a time limit, so only Cancel or an error ends that wait;
    // the body is bounded.
    if (m_connection->Write(header, headerSize, -1) != KVAPI_OK || m_cancelled)
        return false;
    return m_connection->Write(body, static_cast<size_t>(length), BodyTimeoutMs) == KVAPI_OK
           && !m_cancelled;
}

bool PipeMessenger::ReceiveMessage(void** body, int32_t* length, int headerTimeoutMs)
{
    return Receive(body, length, headerTimeoutMs) == KVAPI_OK;
}

KVAPI_RESULT PipeMessenger::Receive(void** body, int32_t* length, int headerTimeoutMs)
{
    if (body == nullptr || length == nullptr)
        return KVAPI_E_INVALID_ARG;
    *body = nullptr;
    *length = 0;
    if (m_connection == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // A transfer given up through Cancel answers 0 like a complete one.
    auto read = [this](void* to, size_t size, int timeoutMs) {
        const KVAPI_RESULT r = m_connection->Read(to, size, timeoutMs);
        // Only a success is turned into a cancellation; a time-out or an error keeps its own code.
        return r == KVAPI_OK && m_cancelled ? KVAPI_E_CANCELLED : r;
    };
    uint8_t header[8] = {};
    // Two bytes at first, since a short header has no more and further bytes would belong to the
    // body.
    if (const KVAPI_RESULT r = read(header, 2, headerTimeoutMs); r != KVAPI_OK)
        return r;
    uint32_t size = header[0] | (header[1] << 8);
    if (header[0] == 0xFF && header[1] == 0xFF) {
        // These six bytes get a fresh headerTimeoutMs, so a long header may take twice that time.
        if (const KVAPI_RESULT r = read(header + 2, 6, headerTimeoutMs); r != KVAPI_OK)
            return r;
        // The long form has two zero bytes before its length; anything else there is
        // a stream out of step.
        if (header[2] != 0 || header[3] != 0)
            return KVAPI_E_INVALID_HEADER;
        size = header[4] | (header[5] << 8) | (header[6] << 16) | (static_cast<uint32_t>(header[7]) << 24);
    }
    // Checked before the allocation, and it keeps the later cast to int32_t in range.
    if (size > MaxMessageSize)
        return KVAPI_E_INVALID_HEADER;
    // malloc(0) may return null, which would pass for lack of memory.
    void* buffer = std::malloc(size != 0 ? size : 1);
    if (buffer == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    if (const KVAPI_RESULT r = read(buffer, size, BodyTimeoutMs); r != KVAPI_OK) {
        std::free(buffer);
        return r;
    }
    *body = buffer;
    *length = static_cast<int32_t>(size);
    return KVAPI_OK;
}

} // namespace Kvapi
