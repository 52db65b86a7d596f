/*
 * Reads a ring that the driver fills through a stream object borrowed from the device's layer. The
 * calls build on each other: Init binds the stream, AllocBuffer maps the ring, SetRxControl(1)
 * starts it, and only then do the reading calls deliver data. Each of those asks the driver for
 * its write offset and derives the waiting bytes from it and the local read offset. Consuming data
 * is just a move of the read offset. Equal offsets count as empty, so the load never exceeds the
 * ring size minus one.
 */
#include "Bb2/KvBb2RxStream.h"

#include <algorithm>
#include <cstring>

#include "Bb2/IDevice2.h"
#include "Bb2/IKvDal.h"
#include "Bb2/KvBb2Description.h"
#include "Xp/Base/XpAlignedAlloc.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

// Stream kinds 0 and 1 deliver data to the host.
constexpr int kFirstTransmitKind = 2;

} // namespace

KvBb2RxStream::~KvBb2RxStream()
{
    // FreeBuffer calls the borrowed stream object when a ring exists, so that object must still be
    // alive when such a handle is destroyed.
    FreeBuffer();
}

KVAPI_RESULT KvBb2RxStream::Init(IDevice2& device, const std::string& name, int owner)
{
    const KvBb2Description& d = device.GetDescription();
    if (owner < 0 || size_t(owner) >= d.m_Blocks.size())
        return KVAPI_E_CONFIG;
    int stream;
    // Stream names are looked up in the owner's own namespace, hence the bounds check on owner
    // before its block is read.
    if (!d.FindStreamIndex(d.m_Blocks[size_t(owner)].m_Namespace, name, &stream))
        return KVAPI_E_CONFIG;
    m_stream = stream;
    if (!d.ContainsPair(owner, BB2_REL_STREAM, stream) ||
        d.m_Streams[size_t(stream)].m_StreamKind >= kFirstTransmitKind)
        return KVAPI_E_CONFIG;
    const IKvDal* dal = device.GetDal();
    m_streamObject = dal != nullptr ? dal->GetStream() : nullptr;
    if (m_streamObject == nullptr)
        return KVAPI_E_DEV_DRIVER;
    m_bound = true;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2RxStream::AllocBuffer(int size)
{
    if (size <= 0)
        return KVAPI_E_INVALID_ARG;
    // One ring per handle: FreeBuffer has to come before a second allocation.
    if (m_buffer != nullptr)
        return KVAPI_E_INIT_ERROR;
    if (!m_bound)
        return KVAPI_E_NOT_INITIALIZED;
    // Rounds up in 64 bits, so a size near INT32_MAX cannot overflow in the addition. 5000 becomes
    // 9095 / 4096 = 2 pages, or 8192 bytes; 4096 stays 4096; INT32_MAX becomes 2147483648 and is
    // refused below.
    const int64_t rounded = (int64_t(size) + PageSize - 1) / PageSize * PageSize;
    if (rounded > INT32_MAX)
        return KVAPI_E_INVALID_ARG;  // the driver takes the size in 32 bits
    auto* buffer = static_cast<uint8_t*>(AlignedAlloc(PageSize, size_t(rounded)));
    if (buffer == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    const KVAPI_RESULT r = m_streamObject->MapBuffer(m_stream, buffer, int(rounded));
    // A child process must not share the pages the driver writes into.
    XpSetForkInheritance(buffer, size_t(rounded), false);
    if (r != KVAPI_OK) {
        AlignedFree(buffer);
        return r;
    }
    // The members change only after the driver has accepted the mapping, so a failed call leaves
    // the handle without a ring and it may try again.
    m_buffer = buffer;
    m_size = int(rounded);
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2RxStream::FreeBuffer()
{
    if (m_buffer != nullptr) {
        // The order matters: the driver must stop writing and let go of the pages before they
        // return to the allocator.
        m_streamObject->Stop(m_stream);
        m_streamObject->ReleaseBuffer(m_stream);
        AlignedFree(m_buffer);
        m_buffer = nullptr;
        m_size = 0;
    }
    m_rxControl = 0;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2RxStream::GetBufferSize(int* size) const
{
    if (m_buffer == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (size == nullptr)
        return KVAPI_E_INVALID_ARG;
    *size = m_size;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2RxStream::SetRxControl(int control)
{
    // Stopping without a ring is accepted. The control is 0 whenever there is no ring, so such a
    // call ends at the next test without reaching the driver.
    if (m_buffer == nullptr && control != 0)
        return KVAPI_E_NOT_INITIALIZED;
    // Repeating the current state makes no driver call, so a second start does not rewind a
    // running stream.
    if (control == m_rxControl)
        return KVAPI_OK;
    if (control == 1) {
        // Both sides have to agree on offset 0 before the stream starts, or the first load would
        // be computed from the position of the previous run.
        m_readOffset = 0;
        if (auto r = m_streamObject->SetReadOffset(m_stream, 0); r != KVAPI_OK)
            return r;
        if (auto r = m_streamObject->Start(m_stream, m_rate); r != KVAPI_OK)
            return r;
    } else if (control == 0) {
        if (auto r = m_streamObject->Stop(m_stream); r != KVAPI_OK)
            return r;
    } else {
        return KVAPI_E_INVALID_ARG;
    }
    // Reached only after the driver accepted the change; a failed start leaves the handle idle and
    // a failed stop leaves it receiving.
    m_rxControl = control;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2RxStream::GetRxControl(int* control) const
{
    if (control != nullptr)
        *control = m_rxControl;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2RxStream::SetRate(int64_t rate)
{
    if (m_rxControl != 0)
        return KVAPI_E_NOT_IDLE;
    m_rate = rate;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2RxStream::Status(int* writeOffset, int* load, int* statusWord)
{
    int w = 0, word = 0;
    if (auto r = m_streamObject->GetStatus(m_stream, &w, &word); r != KVAPI_OK)
        return r;
    // The offset comes from the driver: one outside the ring would make every copy and
    // every pointer run past it.
    if (w < 0 || w >= m_size)
        return KVAPI_E_DEV_DRIVER;
    if (writeOffset != nullptr)
        *writeOffset = w;
    // Adding the size keeps the dividend positive when the write offset has wrapped behind the
    // read offset. With a ring of 8192, read offset 8000 and write offset 100, the load is 8292 -
    // 8000 = 292. A size of 0 cannot reach the division, because the range test above refuses
    // every offset then.
    if (load != nullptr)
        *load = (m_size + w - m_readOffset) % m_size;
    if (statusWord != nullptr)
        *statusWord = word;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2RxStream::GetFifoLoad(int* load)
{
    if (m_buffer == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (load == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_rxControl == 0) {
        *load = 0;
        return KVAPI_OK;
    }
    return Status(nullptr, load, nullptr);
}

KVAPI_RESULT KvBb2RxStream::GetStatusWord(int* word)
{
    if (m_streamObject == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    int w = 0, status = 0;
    // Asks the driver directly instead of through Status, so the word can be read without a ring
    // and the write offset is not checked.
    if (auto r = m_streamObject->GetStatus(m_stream, &w, &status); r != KVAPI_OK)
        return r;
    if (word != nullptr)
        *word = status;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2RxStream::GetReadOffset(int* offset) const
{
    // After a stop the member still holds the last position, so idle is reported as 0 explicitly.
    if (offset != nullptr)
        *offset = m_rxControl != 0 ? m_readOffset : 0;
    return KVAPI_OK;
}

const uint8_t* KvBb2RxStream::Peek(int* load, int* contiguous)
{
    if (contiguous != nullptr)
        *contiguous = 0;
    if (m_rxControl == 0 || m_buffer == nullptr)
        return nullptr;
    int waiting;
    if (Status(nullptr, &waiting, nullptr) != KVAPI_OK)
        return nullptr;
    if (load != nullptr)
        *load = waiting;
    // Of 292 bytes waiting at offset 8000 in a ring of 8192, 192 lie before the end; the other 100
    // start at offset 0 and need a second Peek after an Advance. With nothing waiting the pointer
    // is still not null and contiguous is 0.
    if (contiguous != nullptr)
        *contiguous = std::min(waiting, m_size - m_readOffset);
    return m_buffer + m_readOffset;
}

const uint8_t* KvBb2RxStream::Peek()
{
    return Peek(nullptr, nullptr);
}

KVAPI_RESULT KvBb2RxStream::Read(void* destination, int count)
{
    if (m_rxControl == 0)
        return KVAPI_E_IDLE;
    int w, load;
    if (auto r = Status(&w, &load, nullptr); r != KVAPI_OK)
        return r;
    if (count < 0 || count > load)
        return KVAPI_E_INVALID_SIZE;
    // Tested before the destination, so a read of 0 bytes may pass a null pointer.
    if (count == 0)
        return KVAPI_OK;
    if (destination == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The length of the first piece, up to the write offset or, once that has wrapped, up to the
    // end of the ring. With read offset 8000, write offset 100 and a count of 250 in 8192 bytes,
    // 192 come from the end and 58 from the start.
    const int first = (w >= m_readOffset ? w : m_size) - m_readOffset;
    auto* to = static_cast<uint8_t*>(destination);
    if (first >= count) {
        std::memcpy(to, m_buffer + m_readOffset, size_t(count));
    } else {
        std::memcpy(to, m_buffer + m_readOffset, size_t(first));
        std::memcpy(to + first, m_buffer, size_t(count - first));
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2RxStream::ReadAndAdvance(void* destination, int count)
{
    if (m_rxControl == 0)
        return KVAPI_E_IDLE;
    if (auto r = Read(destination, count); r != KVAPI_OK)
        return r;
    // The sum is taken in 64 bits and wrapped: 8000 + 250 in a ring of 8192 gives 58.
    return MoveReadOffset(int((int64_t(m_readOffset) + count) % m_size));
}

KVAPI_RESULT KvBb2RxStream::Advance(int count)
{
    if (m_rxControl == 0)
        return KVAPI_E_IDLE;
    int load;
    if (auto r = Status(nullptr, &load, nullptr); r != KVAPI_OK)
        return r;
    // Consuming more than arrived would hand the driver's unwritten bytes to the next Peek.
    if (count < 0 || count > load)
        return KVAPI_E_INVALID_SIZE;
    return MoveReadOffset(int((int64_t(m_readOffset) + count) % m_size));
}

KVAPI_RESULT KvBb2RxStream::SetReadOffset(int offset)
{
    if (m_rxControl == 0)
        return KVAPI_E_IDLE;
    // Checked against the ring alone, not against the waiting bytes; later loads are computed from
    // whatever offset is set here.
    if (offset < 0 || offset >= m_size)
        return KVAPI_E_INVALID_ARG;
    return MoveReadOffset(offset);
}

KVAPI_RESULT KvBb2RxStream::MoveReadOffset(int offset)
{
    if (auto r = m_streamObject->SetReadOffset(m_stream, offset); r != KVAPI_OK)
        return r;
    m_readOffset = offset;
    return KVAPI_OK;
}

} // namespace Kvapi
