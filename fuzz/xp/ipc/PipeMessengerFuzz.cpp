// The receive side of the framed messenger over a connection that hands out the input as
// the peer's bytes: every message taken must be the bytes that followed its header, and a
// broken frame must be refused without reading past what the peer sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Xp/Ipc/IXpPipeConnection.h"
#include "Xp/Ipc/PipeMessenger.h"
#include "FuzzCheck.h"

using namespace Kvapi;

namespace {

// A peer that has written the input and then stays silent: a read past it times out
// with what was there consumed, as a timed read of a FIFO does.
class InputConnection : public IXpPipeConnection
{
public:
    InputConnection(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    KVAPI_RESULT Create() override { return KVAPI_OK; }
    KVAPI_RESULT Connect(const char*) override { return KVAPI_OK; }
    KVAPI_RESULT Flush() override { return KVAPI_OK; }
    KVAPI_RESULT Write(const void*, size_t, int) override { return KVAPI_OK; }
    KVAPI_RESULT Read(void* buffer, size_t size, int) override
    {
        const size_t n = size < m_size - m_pos ? size : m_size - m_pos;
        if (n != 0)
            std::memcpy(buffer, m_data + m_pos, n);
        m_pos += n;
        return n == size ? KVAPI_OK : KVAPI_E_TIMEOUT;
    }
    KVAPI_RESULT CancelIo() override { return KVAPI_OK; }
    KVAPI_RESULT ResumeIo() override { return KVAPI_OK; }
    void Disconnect() override {}
    bool RemoveIfOwnerGone(const char*, int) override { return true; }

    size_t Position() const { return m_pos; }
    bool Exhausted() const { return m_pos == m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto* connection = new InputConnection(data, size);
    PipeMessenger messenger(connection);  // deletes the connection
    while (!connection->Exhausted()) {
        const size_t before = connection->Position();
        void* body = nullptr;
        int32_t length = -1;
        const KVAPI_RESULT r = messenger.Receive(&body, &length, 0);
        const size_t after = connection->Position();
        FuzzCheck(after > before && after <= size);
        if (r != KVAPI_OK) {
            FuzzCheck(body == nullptr && length == 0);
            FuzzCheck(r == KVAPI_E_TIMEOUT || r == KVAPI_E_INVALID_HEADER);
            continue;  // out of step: the next read starts where this one stopped
        }
        FuzzCheck(body != nullptr && length >= 0 && uint32_t(length) <= PipeMessenger::MaxMessageSize);
        const size_t header = after - before - size_t(length);
        FuzzCheck(header == 2 || header == 8);
        FuzzCheck(header == 2 ? length < 0xFFFF : data[before + 2] == 0 && data[before + 3] == 0);
        FuzzCheck(std::memcmp(body, data + before + header, size_t(length)) == 0);
        std::free(body);
    }
    return 0;
}
