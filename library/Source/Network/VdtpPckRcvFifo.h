// Receive FIFO of a network input: payloads by sequence number, gap detection and repair,
// and a release delay that smooths the stream against network jitter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "KvapiResult.h"
#include "Network/VdtpClock.h"

namespace Kvapi {

class IXpMutex;

class VdtpPckRcvFifo
{
public:
    // Slot states.
    static constexpr uint16_t kFilled = 0x1;
    static constexpr uint16_t kMissing = 0x2;
    static constexpr uint16_t kReleased = 0x4;
    static constexpr uint16_t kPartlyRead = 0x8;
    static constexpr int kSlotBytes = 1024;
    static constexpr int kMaxSize = 8388608;

    explicit VdtpPckRcvFifo(IVdtpClock& clock = IVdtpClock::System());
    virtual ~VdtpPckRcvFifo();
    VdtpPckRcvFifo(const VdtpPckRcvFifo&) = delete;
    VdtpPckRcvFifo& operator=(const VdtpPckRcvFifo&) = delete;

    KVAPI_RESULT Init(int size, int maxGap, int delayMs, uint32_t mode);
    /// A multiple of 1024 that fits the capacity; a change of size empties the FIFO.
    KVAPI_RESULT SetSize(int size);
    KVAPI_RESULT Reset();
    /// Only while the FIFO is empty.
    KVAPI_RESULT SetMode(uint32_t mode);
    /// Stores 1024 payload bytes; missingCount > 0 asks for firstMissing and the numbers after it.
    KVAPI_RESULT Insert(uint16_t seqNum, int32_t time, const uint8_t* payload,
                        uint16_t* firstMissing, int* missingCount);
    /// Bytes the reader can take now; releases the due slots first.
    KVAPI_RESULT GetLoad(int* load);
    /// Waits in 10 ms steps until length bytes are released (timeoutMs -1: no limit), then
    /// copies them. KVAPI_E_TIMEOUT without copying when the time runs out.
    KVAPI_RESULT Read(uint8_t* dest, int length, int timeoutMs);
    /// Frees the slots; a waiting Read returns.
    void Teardown();

    bool IsInitialised() const { return m_initialised.load(); }
    uint32_t GetMode() const { return m_mode.load(); }
    int SlotCapacity() const { return m_capacity; }
    int SlotCount() const;
    int PacketSize() const;
    int Phase() const;
    /// 0x02 no room, 0x80 a restarted sequence or a gap filled with null packets; the owner
    /// reads and clears them without the lock.
    std::atomic<uint32_t>& LatchedFlags() { return m_latched; }

    /// Packet size of a receive mode word, -1 when it has none.
    static int PacketSizeOfMode(uint32_t mode);

private:
    struct Slot
    {
        uint16_t m_State;
        int32_t m_Time;
    };

    void StoreMode(uint32_t mode);
    void ReleaseDue();
    int LoadLocked() const;
    int Free() const { return Mod(m_readIndex - m_writeIndex - 1); }
    int Mod(int v) const { return ((v % m_count) + m_count) % m_count; }

    IVdtpClock& m_clock;
    std::unique_ptr<IXpMutex> m_lock;
    std::atomic<bool> m_initialised{false};
    std::atomic<int> m_readers{0};
    int m_maxGap = 0;
    std::atomic<uint32_t> m_mode{0};
    int m_packetSize = -1;
    int m_delayMs = 0;
    int m_capacity = 0;
    int m_count = 1;
    uint8_t** m_blocks = nullptr;
    Slot* m_slots = nullptr;
    int m_readOffset = 0;
    int m_readIndex = 0;
    int m_writeIndex = 0;
    int m_releaseIndex = 0;
    uint16_t m_expected = 1;
    bool m_resyncPending = true;
    int m_phase = kSlotBytes;
    std::atomic<uint32_t> m_latched{0};
    uint8_t* m_filler = nullptr;
};

} // namespace Kvapi
