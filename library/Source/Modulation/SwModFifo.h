// The blocking byte ring of host modulation: one writer, one reader, each of which can
// wait for data or room. Four bytes always stay free, so equal positions mean empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "KvapiResult.h"

namespace Kvapi {

class IXpCritSec;
class IXpEvent;

class SwModFifo
{
public:
    SwModFifo();
    ~SwModFifo();
    SwModFifo(const SwModFifo&) = delete;
    SwModFifo& operator=(const SwModFifo&) = delete;

    /// Creates the events and the lock; no buffer.
    KVAPI_RESULT Init();
    void Destroy();
    /// A buffer of size bytes on a page boundary, both positions at its start.
    KVAPI_RESULT Allocate(int size);
    /// KVAPI_E_INTERNAL while a buffer exists.
    KVAPI_RESULT AllocateOnce(int size);
    KVAPI_RESULT Reallocate(int size);
    void Free();
    bool HasBuffer() const { return m_Begin != nullptr; }

    /// Waits until n bytes can be read; ptr and contiguous give the readable run. A
    /// timeout of 0 does not wait, -1 waits until data comes or the ring is stopped.
    KVAPI_RESULT WaitRead(uint8_t*& ptr, int& contiguous, int n, int timeoutMs);
    /// The same for room to write n bytes.
    KVAPI_RESULT WaitWrite(uint8_t*& ptr, int& contiguous, int n, int timeoutMs);
    /// Copies n bytes from the read position without consuming them.
    KVAPI_RESULT Peek(uint8_t* dst, int n);
    void Consume(int n);
    void Commit(int n);
    /// Copies all n bytes once there is room; more than the ring can ever hold gives
    /// KVAPI_E_BUF_TOO_LARGE, a stop while waiting KVAPI_E_CANCELLED.
    KVAPI_RESULT Write(const uint8_t* data, int n, int timeoutMs);
    bool HasData(int n);
    bool HasRoom(int n);
    int Load();
    int Room();
    int Size() const { return m_Size; }
    /// The largest write that can ever complete.
    int MaxWrite() const { return m_Size > 4 ? m_Size - 4 : 0; }
    uint8_t* Begin() const { return m_Begin; }
    uint8_t* End() const { return m_End; }

    /// Ends every wait at once with KVAPI_E_CANCELLED until Resume.
    void Stop();
    void Resume();

private:
    int LoadLocked() const;
    int RoomLocked() const { return m_Size - LoadLocked() - 4; }
    /// Waits, with the lock held on entry and exit, until ready() holds.
    template <class Ready>
    KVAPI_RESULT WaitLocked(Ready ready, bool& waitingFlag, IXpEvent* event, int timeoutMs);
    void Lock();
    void Unlock();

    struct BufferFree
    {
        void operator()(uint8_t* p) const;
    };

    std::unique_ptr<IXpEvent> m_DataEvent;
    std::unique_ptr<IXpEvent> m_RoomEvent;
    bool m_ReaderWaiting = false;
    bool m_WriterWaiting = false;
    std::unique_ptr<IXpCritSec> m_Lock;
    std::unique_ptr<uint8_t, BufferFree> m_Buffer;  // the allocation itself
    uint8_t* m_Begin = nullptr;
    uint8_t* m_End = nullptr;
    std::atomic<int32_t> m_Size{0};  // read by status calls without the lock
    uint8_t* m_ReadPos = nullptr;
    uint8_t* m_WritePos = nullptr;
    std::atomic<bool> m_Stopped{false};
};

} // namespace Kvapi
