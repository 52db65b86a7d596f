// One receive stream of a new-generation device: the driver fills a ring in the
// application's memory and owns its write offset; this handle owns the read offset and
// tells the driver every change of it.
#pragma once

#include <cstdint>
#include <string>

#include "KvapiResult.h"

namespace Kvapi {

class IDevice2;
class KvDal_Stream;

/// Used by one thread, the receive path that reads it. The driver writes into the ring
/// concurrently; only its write offset, read afresh for every load, says how far the data
/// is valid.
class KvBb2RxStream
{
public:
    static constexpr int PageSize = 4096;

    KvBb2RxStream() = default;
    /// Stops the stream and frees the ring.
    virtual ~KvBb2RxStream();
    KvBb2RxStream(const KvBb2RxStream&) = delete;
    KvBb2RxStream& operator=(const KvBb2RxStream&) = delete;

    /// Binds to the stream entry of that name that the owner instance owns; KVAPI_E_CONFIG
    /// when it has none or the entry is not a receive stream.
    KVAPI_RESULT Init(IDevice2& device, const std::string& name, int owner);
    /// A page-aligned ring of size bytes rounded up to whole pages, handed to the driver
    /// and not inherited by child processes.
    KVAPI_RESULT AllocBuffer(int size);
    /// Stops, releases and frees; always KVAPI_OK.
    KVAPI_RESULT FreeBuffer();
    KVAPI_RESULT GetBufferSize(int* size) const;
    /// 1 starts with the read offset at 0, 0 stops.
    KVAPI_RESULT SetRxControl(int control);
    KVAPI_RESULT GetRxControl(int* control) const;
    /// The rate sent with the next start; KVAPI_E_NOT_IDLE while receiving.
    KVAPI_RESULT SetRate(int64_t rate);
    /// Bytes waiting; 0 while idle.
    KVAPI_RESULT GetFifoLoad(int* load);
    KVAPI_RESULT GetStatusWord(int* word);
    KVAPI_RESULT GetReadOffset(int* offset) const;
    /// The waiting bytes at the read offset: load is all of them, contiguous those before
    /// the ring wraps. Null while idle, without a ring or when the driver does not answer.
    const uint8_t* Peek(int* load, int* contiguous);
    const uint8_t* Peek();
    /// Copies count waiting bytes without consuming them; KVAPI_E_INVALID_SIZE beyond the
    /// load.
    KVAPI_RESULT Read(void* destination, int count);
    KVAPI_RESULT ReadAndAdvance(void* destination, int count);
    /// Consumes count waiting bytes; KVAPI_E_INVALID_SIZE beyond the load.
    KVAPI_RESULT Advance(int count);
    /// KVAPI_E_INVALID_ARG for an offset outside the ring.
    KVAPI_RESULT SetReadOffset(int offset);

    int Stream() const { return m_stream; }
    bool IsBound() const { return m_bound; }

private:
    /// The write offset and the load; KVAPI_E_DEV_DRIVER for an offset outside the ring.
    KVAPI_RESULT Status(int* writeOffset, int* load, int* statusWord);
    /// Tells the driver first; the local offset follows only when it accepted.
    KVAPI_RESULT MoveReadOffset(int offset);

    bool m_bound = false;
    uint8_t* m_buffer = nullptr;
    int m_size = 0;
    int m_readOffset = 0;
    int m_rxControl = 0;
    int64_t m_rate = 0;
    KvDal_Stream* m_streamObject = nullptr;
    int m_stream = -1;
};

} // namespace Kvapi
