/*
 * Passes bytes from a writing thread to a reading thread through a circular buffer. The writer has
 * Write copy its data in, or fills the run that WaitWrite returns and publishes it with Commit;
 * the reader looks through WaitRead or Peek and gives the space back with Consume. Blocked callers
 * sleep on an event that the other side sets. Init has to come before a buffer is allocated,
 * because the waits use its events and lock.
 */
#include "Modulation/SwModFifo.h"

#include <algorithm>
#include <cstring>

#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Threads/IXpEvent.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpAlignedAlloc.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {
// A wait that nobody ends still looks at the stop flag this often.
constexpr uint32_t kSwModFifoWaitStepMs = 100;
} // namespace

void SwModFifo::BufferFree::operator()(uint8_t* p) const
{
    AlignedFree(p);
}

SwModFifo::SwModFifo() = default;

SwModFifo::~SwModFifo()
{
    Destroy();
}

KVAPI_RESULT SwModFifo::Init()
{
    m_DataEvent = Xp::Instance().CreateEvent();
    m_RoomEvent = Xp::Instance().CreateEvent();
    m_Lock = Xp::Instance().CreateCritSec();
    if (!m_DataEvent || !m_RoomEvent || !m_Lock)
        return KVAPI_E_OUT_OF_MEM;
    if (auto r = m_DataEvent->Create(false); r != KVAPI_OK)
        return r;
    if (auto r = m_RoomEvent->Create(false); r != KVAPI_OK)
        return r;
    return m_Lock->Create();
}

void SwModFifo::Destroy()
{
    // Free takes the lock, so it has to run before the lock is closed and reset.
    Free();
    if (m_DataEvent)
        m_DataEvent->Close();
    if (m_RoomEvent)
        m_RoomEvent->Close();
    if (m_Lock)
        m_Lock->Close();
    m_DataEvent.reset();
    m_RoomEvent.reset();
    m_Lock.reset();
}

// No lock before Init (or after Destroy): then there is no buffer either.
void SwModFifo::Lock()
{
    if (m_Lock)
        m_Lock->Lock();
}

void SwModFifo::Unlock()
{
    if (m_Lock)
        m_Lock->Unlock();
}

// Takes no lock itself. The old buffer and size go first, so a failure leaves a ring without a
// buffer. Sizes up to 4 are refused because the reserve would leave no room for data.
KVAPI_RESULT SwModFifo::Allocate(int size)
{
    m_Buffer.reset();
    m_Begin = m_End = m_ReadPos = m_WritePos = nullptr;
    m_Size = 0;
    if (size <= 4)
        return KVAPI_E_INVALID_SIZE;
    m_Buffer.reset(static_cast<uint8_t*>(AlignedAlloc(4096, static_cast<size_t>(size))));
    if (!m_Buffer)
        return KVAPI_E_OUT_OF_MEM;
    m_Begin = m_ReadPos = m_WritePos = m_Buffer.get();
    m_End = m_Begin + size;
    m_Size = size;
    return KVAPI_OK;
}

KVAPI_RESULT SwModFifo::AllocateOnce(int size)
{
    if (m_Begin != nullptr)
        return KVAPI_E_INTERNAL;
    return Allocate(size);
}

KVAPI_RESULT SwModFifo::Reallocate(int size)
{
    Free();
    return Allocate(size);
}

void SwModFifo::Free()
{
    // Under the lock: a writer released by Stop may still be inside Write.
    Lock();
    m_Buffer.reset();
    m_Begin = m_End = m_ReadPos = m_WritePos = nullptr;
    m_Size = 0;
    Unlock();
}

int SwModFifo::LoadLocked() const
{
    // The difference is negative once the writer has wrapped: with size 100, read offset 90 and
    // write offset 10 it is -80, which gives a load of 20 and a room of 76.
    const int d = static_cast<int>(m_WritePos - m_ReadPos);
    return d < 0 ? d + m_Size : d;
}

// Readiness is tested before the stop flag, so a request that can be met at once succeeds even on
// a stopped ring. The waiting flag is set before the lock is released, so the other side finds it
// at its next move and sets the event.
template <class Ready>
KVAPI_RESULT SwModFifo::WaitLocked(Ready ready, bool& waitingFlag, IXpEvent* event, int timeoutMs)
{
    const uint32_t start = XpGetTickCount();
    while (!ready()) {
        if (m_Stopped.load())
            return KVAPI_E_CANCELLED;
        if (timeoutMs == 0)
            return KVAPI_E_TIMEOUT;
        uint32_t step = kSwModFifoWaitStepMs;
        if (timeoutMs > 0) {
            // Unsigned subtraction stays right when the tick count wraps. With a timeout of 250 ms
            // the steps are 100, 100 and at most 50.
            const uint32_t spent = XpGetTickCount() - start;
            if (spent >= static_cast<uint32_t>(timeoutMs))
                return KVAPI_E_TIMEOUT;
            step = std::min<uint32_t>(step, static_cast<uint32_t>(timeoutMs) - spent);
        }
        waitingFlag = true;
        Unlock();
        const KVAPI_RESULT r = event->WaitTimeout(step);
        Lock();
        if (r != KVAPI_OK && r != KVAPI_E_TIMEOUT)
            return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT SwModFifo::WaitRead(uint8_t*& ptr, int& contiguous, int n, int timeoutMs)
{
    Lock();
    if (m_Begin == nullptr) {
        Unlock();
        return KVAPI_E_NOT_INITIALIZED;
    }
    const KVAPI_RESULT r = WaitLocked([&] { return LoadLocked() >= n; }, m_ReaderWaiting,
                                      m_DataEvent.get(), timeoutMs);
    if (r == KVAPI_OK) {
        ptr = m_ReadPos;
        // The run may be shorter than n, since n counts the bytes on both sides of the ring's end.
        // It stays valid after the unlock because the writer keeps off unread bytes.
        contiguous = static_cast<int>(m_WritePos >= m_ReadPos ? m_WritePos - m_ReadPos : m_End - m_ReadPos);
    }
    Unlock();
    return r;
}

KVAPI_RESULT SwModFifo::WaitWrite(uint8_t*& ptr, int& contiguous, int n, int timeoutMs)
{
    Lock();
    if (m_Begin == nullptr) {
        Unlock();
        return KVAPI_E_NOT_INITIALIZED;
    }
    const KVAPI_RESULT r = WaitLocked([&] { return RoomLocked() >= n; }, m_WriterWaiting,
                                      m_RoomEvent.get(), timeoutMs);
    if (r == KVAPI_OK) {
        ptr = m_WritePos;
        const int room = RoomLocked();
        // With size 100, read offset 0 and write offset 50 the run to the end is 50 but the room
        // is 46, so the smaller figure counts.
        const int toLimit = static_cast<int>(m_ReadPos > m_WritePos ? m_ReadPos - 4 - m_WritePos
                                                                    : m_End - m_WritePos);
        contiguous = room < toLimit ? room : toLimit;
    }
    Unlock();
    return r;
}

KVAPI_RESULT SwModFifo::Peek(uint8_t* dst, int n)
{
    Lock();
    if (m_Begin == nullptr) {
        Unlock();
        return KVAPI_E_NOT_INITIALIZED;
    }
    if (n < 0 || LoadLocked() < n) {
        Unlock();
        return KVAPI_E_INSUF_LOAD;
    }
    const int first = std::min(n, static_cast<int>(m_End - m_ReadPos));
    std::memcpy(dst, m_ReadPos, static_cast<size_t>(first));
    std::memcpy(dst + first, m_Begin, static_cast<size_t>(n - first));
    Unlock();
    return KVAPI_OK;
}

// n is not checked against the load: the caller must already have seen that many bytes. As n is
// then below the ring size, one subtraction is enough to wrap.
void SwModFifo::Consume(int n)
{
    if (n <= 0)
        return;
    Lock();
    if (m_Begin == nullptr) {
        Unlock();
        return;
    }
    m_ReadPos += n;
    if (m_ReadPos >= m_End)
        m_ReadPos -= m_Size;
    if (m_WriterWaiting) {
        m_WriterWaiting = false;
        m_RoomEvent->Set();
    }
    Unlock();
}

void SwModFifo::Commit(int n)
{
    if (n <= 0)
        return;
    Lock();
    if (m_Begin == nullptr) {
        Unlock();
        return;
    }
    m_WritePos += n;
    if (m_WritePos >= m_End)
        m_WritePos -= m_Size;
    if (m_ReaderWaiting) {
        m_ReaderWaiting = false;
        m_DataEvent->Set();
    }
    Unlock();
}

KVAPI_RESULT SwModFifo::Write(const uint8_t* data, int n, int timeoutMs)
{
    if (n < 0 || (n > 0 && data == nullptr))
        return KVAPI_E_INVALID_ARG;
    // Checked under the lock: Free may run while a writer comes in.
    Lock();
    if (m_Begin == nullptr || n > MaxWrite() || n == 0) {
        const KVAPI_RESULT r = m_Begin == nullptr ? KVAPI_E_NOT_INITIALIZED
                               : n > MaxWrite()   ? KVAPI_E_BUF_TOO_LARGE
                                                  : KVAPI_OK;
        Unlock();
        return r;
    }
    const KVAPI_RESULT r = WaitLocked([&] { return RoomLocked() >= n; }, m_WriterWaiting,
                                      m_RoomEvent.get(), timeoutMs);
    if (r == KVAPI_OK) {
        // A block that crosses the end is copied in two parts: size 100, write offset 90 and n 30
        // put 10 bytes at the end and 20 at the start. The lock is held for both, so the reader
        // sees the block whole or not at all.
        const int first = std::min(n, static_cast<int>(m_End - m_WritePos));
        std::memcpy(m_WritePos, data, static_cast<size_t>(first));
        std::memcpy(m_Begin, data + first, static_cast<size_t>(n - first));
        m_WritePos += n;
        if (m_WritePos >= m_End)
            m_WritePos -= m_Size;
        if (m_ReaderWaiting) {
            m_ReaderWaiting = false;
            m_DataEvent->Set();
        }
    }
    Unlock();
    return r;
}

bool SwModFifo::HasData(int n)
{
    Lock();
    if (m_Begin == nullptr) {
        Unlock();
        return false;
    }
    const bool yes = LoadLocked() >= n;
    Unlock();
    return yes;
}

// For the writer a true answer holds until its own next write, because the reader can only add
// room.
bool SwModFifo::HasRoom(int n)
{
    Lock();
    if (m_Begin == nullptr) {
        Unlock();
        return false;
    }
    const bool yes = RoomLocked() >= n;
    Unlock();
    return yes;
}

int SwModFifo::Load()
{
    Lock();
    if (m_Begin == nullptr) {
        Unlock();
        return 0;
    }
    const int l = LoadLocked();
    Unlock();
    return l;
}

int SwModFifo::Room()
{
    Lock();
    if (m_Begin == nullptr) {
        Unlock();
        return 0;
    }
    const int r = RoomLocked();
    Unlock();
    return r;
}

void SwModFifo::Stop()
{
    // The flag goes first so that a woken waiter finds it. One that misses the event sees the flag
    // after its current wait step.
    m_Stopped.store(true);
    if (m_DataEvent)
        m_DataEvent->Set();
    if (m_RoomEvent)
        m_RoomEvent->Set();
}

void SwModFifo::Resume()
{
    m_Stopped.store(false);
}

} // namespace Kvapi
