// The DMA controller of a port: a ring in host memory that the library registers, the
// card's own FIFO in memfd-backed memory, and a thread of its own that moves data between
// the two and moves the card's ring offset, as the hardware does while the block runs.
//
// Receive: the port source fills the card FIFO, the thread copies it into the ring behind
// the card's write offset, never closer than the gap to the host's read offset.
// Transmit: the thread copies what the host queued into the card FIFO, moves the card's
// read offset, and hands the FIFO's bytes to the port sink.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/SimFunctionBlock.h"

namespace KvSim {

class SimNode;

struct SimCdmacConfig
{
    bool m_canReceive = true;
    bool m_canTransmit = true;
    int32_t m_pageMultiple = 1;  ///< ring unit in 4096-byte pages, as the block reports it
    int32_t m_reserveBits = 4096;
    uint32_t m_fifoSize = 64 * 1024;  ///< the card's own FIFO, a multiple of 4
    /// Data passes through the card's FIFO, one copy on the controller's thread. Off, the
    /// port works on the ring itself (with a null source or sink the controller then only
    /// moves offsets, a DMA engine that costs the host nothing).
    bool m_throughFifo = true;
    /// The controller never falls behind: each request for its offset first moves what
    /// there is to move, on the caller's thread (a DMA engine much faster than the host).
    /// Off, the controller's own thread does all the moving.
    bool m_keepsUp = false;
};

/// The port side: fills (receive) or takes (transmit) count bytes of the stream starting
/// at streamOffset. Runs on the controller's thread.
using SimPortData = std::function<void(uint64_t streamOffset, uint8_t* bytes, size_t count)>;

/// How many of the bytes in the card's FIFO the transmitting port takes now (at most
/// count): a port that sends only while its modulator runs holds the rest.
using SimPortGate = std::function<size_t(size_t count)>;

/// The pattern the default receive source sends: 32-bit little-endian words, word k of
/// the stream being k * 0x9E3779B1 + 1.
void SimStreamPattern(uint64_t streamOffset, uint8_t* bytes, size_t count);

/// Whether [address, address + size) is mapped in this process (address page-aligned): a
/// driver pins only such rings.
bool SimIsMapped(void* address, size_t size);

class SimCdmac : public SimFunctionBlock
{
public:
    static constexpr uint32_t Code = Kvapi::KvProxyTypeCode(Kvapi::KvProxyType::CDMAC);

    /// The card FIFO becomes a region of the node at regionOffset (a page multiple).
    SimCdmac(SimNode& node, uint64_t regionOffset, uint32_t fbId, int32_t port,
             SimCdmacConfig config = {});
    ~SimCdmac() override;

    /// The port's receive source (default: SimStreamPattern) and transmit sink (default:
    /// none). A null source replays the FIFO's content as it is; a null sink drops the bytes.
    void SetRxSource(SimPortData source);
    void SetTxSink(SimPortData sink);
    /// Without a gate the port takes everything the FIFO holds at once.
    void SetTxGate(SimPortGate gate);
    /// A transmitting port then sends out what its FIFO holds, whatever the gate says,
    /// before a clear empties it: a port stopped at a detach loses nothing it had taken in.
    void SetDrainOnClear(bool on);
    /// A paused controller moves nothing (tests fill or drain the ring deterministically).
    void Pause(bool paused);
    /// The port produces (receive) or takes (transmit) no more than this many stream bytes
    /// in all; unlimited by default.
    void SetStreamLimit(uint64_t bytes);

    int32_t Mode() const;
    int32_t DmaMode() const;
    uint8_t* RingAddress() const;
    uint32_t RingSize() const;
    int32_t Direction() const;
    /// The card's offset (write offset of a receive ring, read offset of a transmit ring)
    /// and the host's.
    uint32_t CardOffset() const { return m_cardOffset.load(); }
    uint32_t HostOffset() const { return m_hostOffset.load(); }
    /// Bytes the port produced (receive) or took (transmit).
    uint64_t StreamBytes() const { return m_streamBytes.load(); }
    /// Host offset updates that claimed data not yet there (receive) or overwrote data the
    /// card had not taken, or closed the 4-byte gap (transmit).
    uint64_t Violations() const { return m_violations.load(); }
    /// The smallest distance the host left behind the card's read offset (transmit).
    uint32_t TxMinGap() const { return m_minGap.load(); }
    uint32_t FifoLoad() const { return m_fifoLoad.load(); }
    uint32_t FifoSize() const { return m_config.m_fifoSize; }
    /// The model's view of its FIFO memory.
    uint8_t* FifoView() const { return m_fifo; }

    int32_t Command(SimFbCall& call) override;

private:
    void Run();
    /// One round of moving data; false when nothing moved.
    bool StepRx(uint8_t* ring, uint32_t size);
    bool StepTx(uint8_t* ring, uint32_t size);
    /// Both directions without the FIFO: the port works on the ring itself.
    bool PortOnRing(uint8_t* ring, uint32_t size, bool rx);
    bool Active() const;
    /// Waits until the thread is outside a round; the caller holds m_mutex.
    void WaitIdle(std::unique_lock<std::mutex>& lock);
    /// Makes the thread look again: Kick after a new host offset, KickLocked (holding
    /// m_mutex) after any other change.
    void Kick();
    void KickLocked();
    uint32_t Gap() const;
    /// The FIFO's bytes to the sink; the caller holds m_mutex with the thread idle.
    void DrainLocked();

    int32_t RegisterBuffer(SimFbCall& call);
    /// The host's offset (commands 11 and 13).
    int32_t SetHostOffset(SimFbCall& call);
    /// The moving that a controller which keeps up does before it answers its offset.
    void CatchUp();

    const SimCdmacConfig m_config;
    uint8_t* m_fifo = nullptr;
    std::vector<uint8_t> m_fifoFallback;  // when no memfd region could be made

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_roundDone;
    bool m_stop = false;
    bool m_busy = false;
    std::atomic<uint64_t> m_kicks{0};  // raised by every command the thread should see
    std::atomic<bool> m_sleeping{false};
    std::atomic<bool> m_paused{false};
    // Changed by commands under m_mutex; commands, which the node serialises, read them
    // without it.
    int32_t m_mode = 0;
    int32_t m_dmaMode = 0;
    uint8_t* m_ring = nullptr;
    uint32_t m_ringSize = 0;
    int32_t m_direction = -1;
    SimPortData m_source;
    SimPortData m_sink;
    SimPortGate m_gate;
    bool m_drainOnClear = false;
    std::atomic<uint64_t> m_streamLimit{UINT64_MAX};

    std::atomic<uint32_t> m_cardOffset{0};
    std::atomic<uint32_t> m_hostOffset{0};
    std::atomic<uint64_t> m_streamBytes{0};
    std::atomic<uint64_t> m_ringBytes{0};
    std::atomic<uint64_t> m_rounds{0};
    std::atomic<uint64_t> m_violations{0};
    std::atomic<uint32_t> m_minGap{UINT32_MAX};
    std::atomic<uint32_t> m_fifoLoad{0};
    uint32_t m_fifoRead = 0;   // thread-owned, and by commands while the thread is idle
    uint32_t m_fifoWrite = 0;

    std::thread m_thread;
};

} // namespace KvSim
