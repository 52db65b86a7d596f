#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "KvapiResult.h"

namespace Kvapi {

class IXpPipeConnection;

/// Whole messages on a FIFO connection: a 16-bit little-endian length, or for 65535
/// bytes and more the marker FF FF 00 00 and a 32-bit little-endian length, then the body.
class PipeMessenger
{
public:
    /// Largest body accepted from a peer; the services send a few hundred kilobytes at
    /// most, and a length word beyond this is taken for a broken stream.
    static constexpr uint32_t MaxMessageSize = 64u * 1024 * 1024;
    /// Time-out of a body once its header has arrived, and of a body being sent; the
    /// whole body must make it in this time.
    static constexpr int BodyTimeoutMs = 500;

    /// Makes and owns its own connection.
    PipeMessenger();
    /// Uses the given connection; it is deleted with the messenger all the same.
    explicit PipeMessenger(IXpPipeConnection* connection);
    virtual ~PipeMessenger();
    PipeMessenger(const PipeMessenger&) = delete;
    PipeMessenger& operator=(const PipeMessenger&) = delete;

    virtual KVAPI_RESULT Flush();
    virtual bool Connect(const char* serviceName);
    virtual void Disconnect();
    virtual bool Reset();
    /// The caller frees *body with free(); a message of length 0 gives a valid buffer.
    /// False, with null and 0, when no whole message arrived (see Receive).
    virtual bool ReceiveMessage(void** body, int32_t* length, int headerTimeoutMs);
    /// ReceiveMessage with the reason of a failure: KVAPI_E_TIMEOUT when the header did
    /// not arrive within headerTimeoutMs or the body not within BodyTimeoutMs after it,
    /// KVAPI_E_COMMUNICATION when the peer has gone, KVAPI_E_CANCELLED after Cancel,
    /// KVAPI_E_INVALID_HEADER for a long form without its two zero bytes or a length
    /// beyond MaxMessageSize (the stream is then out of step until a Flush).
    KVAPI_RESULT Receive(void** body, int32_t* length, int headerTimeoutMs);
    /// Ends pending transfers within one wait step; they answer false.
    virtual KVAPI_RESULT Cancel();
    /// A negative length is refused.
    virtual bool SendMessage(const void* body, int32_t length);

    /// The header of a body of the given length; returns its size (2 or 8).
    static size_t EncodeHeader(uint32_t length, uint8_t* header);

    IXpPipeConnection* Connection() const { return m_connection.get(); }

private:
    bool m_owned;
    std::unique_ptr<IXpPipeConnection> m_connection;
    std::atomic<bool> m_cancelled{false};
};

} // namespace Kvapi
