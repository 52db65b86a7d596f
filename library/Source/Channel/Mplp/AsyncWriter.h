// Decouples a producer (the software modulator's sink) from a slow output port: the
// producer copies its data into a 1 MiB ring and never blocks; the writer's own thread
// moves the data to the port in blocks of at least 256 KiB, only when the port's FIFO has
// that much room, and watches the FIFO for underflows while the port sends.
#pragma once

#include <atomic>
#include <cstdint>

#include "Channel/Base/AsyncWorker.h"
#include "KvapiResult.h"

namespace Kvapi {

class KvOutpChannel;

class AsyncWriter : public AsyncWorker
{
public:
    static constexpr int64_t kRingSize = 1048576;
    static constexpr int64_t kMinBlock = 262144;
    static constexpr int kUnderflowLoad = 100000;
    static constexpr unsigned kPollMs = 10;

    /// The channel is not owned and must outlive the writer. Without memory the ring is
    /// absent and every Write fails.
    explicit AsyncWriter(KvOutpChannel* channel);
    ~AsyncWriter() override;

    bool HasData(int64_t bytes) override { return Pending() >= bytes; }
    bool HasSpace(int64_t bytes) override { return m_Size - Pending() - 4 >= bytes; }
    void Run() override;

    /// Copies the bytes into the ring when they fit, without waiting; false when they do not.
    bool Write(const void* data, int64_t bytes);
    /// current: 2 while the port ran low during sending (0 unless the transmit control is
    /// send); latched: 2 once that happened.
    KVAPI_RESULT GetFlags(int& current, int& latched);
    /// Bit 1 (value 2) clears both underflow flags.
    void ClearFlags(int flags);
    /// The first failure of a write to the port since the last Rewind, KVAPI_OK if none.
    KVAPI_RESULT WriteError() const { return m_WriteError.load(); }
    /// Empties the ring and forgets a write failure; only while the thread is stopped.
    void Rewind();

    int64_t Pending() const
    {
        if (m_Size == 0)
            return 0;
        const int64_t d = m_Write.load(std::memory_order_acquire) -
                          m_Read.load(std::memory_order_acquire);
        return d < 0 ? d + m_Size : d;
    }
    int64_t Size() const { return m_Size; }

private:
    /// Whether the port's SFN logic holds the output (no underflow watch then).
    bool SfnHolds();
    void WatchUnderflow(int load);

    KvOutpChannel* m_Channel;
    uint8_t* m_Ring = nullptr;
    int64_t m_Size = 0;
    // The read position belongs to the worker, the write position to the producer; each
    // reads the other's without the lock.
    std::atomic<int64_t> m_Read{0};
    std::atomic<int64_t> m_Write{0};
    std::atomic<bool> m_Underflow{false};
    std::atomic<bool> m_UnderflowLatched{false};
    std::atomic<KVAPI_RESULT> m_WriteError{KVAPI_OK};
};

} // namespace Kvapi
