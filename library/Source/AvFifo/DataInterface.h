// The bases of the per-format data interfaces. A transmit interface writes packets into
// the pipe's transmit ring behind a header area the FIFO fills; a receive interface is
// handed every record the pipe received and delivers frames through the FIFO's callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "AvFifo.h"
#include "AvFifo/FramePool.h"

namespace Kvapi {
class KvAf;
class KvPalPipe_Nw;
}

namespace Kvapi::AvFifo {

/// Bytes any packet occupies at most, and the room a packet built in place needs.
inline constexpr int kTxPacketRoom = 1600;
inline constexpr int64_t kTxLeadNs = 14800;
inline constexpr int kRtpHeaderBytes = 12;

class TxDataInterface
{
public:
    /// (header bytes out, packet or null, RTP length, UDP port offset)
    using HeaderBuilder = std::function<void(int&, uint8_t*, int, int)>;

    TxDataInterface(int alignment, int extraBytes) : m_Pool(alignment, extraBytes) {}
    virtual ~TxDataInterface() = default;
    TxDataInterface(const TxDataInterface&) = delete;
    TxDataInterface& operator=(const TxDataInterface&) = delete;

    virtual void GetPipeType(int& type, int& kind) const = 0;
    virtual int GetDefaultSharedBufferSize() const = 0;
    virtual void Start() = 0;
    /// False when the ring lacks room (nothing consumed); true once the frame is sent and
    /// back in the pool. InvalidFormatError after the frame is back in the pool.
    virtual bool SendFrame(FrameImpl* frame) = 0;

    /// Stores what the packets need, then starts the interface.
    void StartBase(KvPalPipe_Nw* pipe, HeaderBuilder builder, int payloadType);

    FramePool& Pool() { return m_Pool; }
    int FramesSent() const { return m_FramesSent.load(); }
    void ResetFramesSent() { m_FramesSent = 0; }

protected:
    /// The write position in the ring while packets of one frame are written.
    struct Cursor
    {
        uint8_t* m_At = nullptr;
        int m_Free = 0;
        int m_Contiguous = 0;
        int m_Pending = 0;  ///< written, not yet committed
        bool m_InBounce = false;
    };

    /// False without a ring.
    bool OpenCursor(Cursor& c);
    /// Where the next packet is built: in the ring with 1600 contiguous bytes, else in the
    /// bounce buffer.
    uint8_t* PacketSpace(Cursor& c);
    /// Fills the headers, the timed-transmission flag and the time of the packet just
    /// built, and moves the cursor behind it.
    void FinishPacket(Cursor& c, uint8_t* packet, int rtpLength, int portOffset, const SecNsTime& when);
    void Commit(Cursor& c);
    /// The RTP header with the next sequence number.
    void WriteRtpHeader(uint8_t* rtp, bool marker, uint32_t timestamp);
    void FrameDone(FrameImpl* frame);
    /// Returns the frame, then throws InvalidFormatError.
    [[noreturn]] void RefuseFrame(FrameImpl* frame, const std::string& message);
    static SecNsTime PacketTime(const SecNsTime& frameTime, int64_t offsetNs);

    HeaderBuilder m_BuildHeaders;
    FramePool m_Pool;
    KvPalPipe_Nw* m_Pipe = nullptr;
    uint8_t* m_Shared = nullptr;
    int m_PayloadType = 0;
    bool m_PropertyFlag = false;
    int m_AlignUnit = 8;
    int m_HeaderBytes = 0;
    uint32_t m_Ssrc = 0;
    std::vector<uint8_t> m_Bounce;
    uint32_t m_Seq = 0;  ///< low 16 bits RTP sequence, high 16 bits extended
    std::atomic<int> m_FramesSent{0};
};

/// A received packet located in its record.
struct RxPacket
{
    const uint8_t* m_Udp = nullptr;
    int m_Bytes = 0;  ///< present from the UDP header on
    SecNsTime m_Arrival;

    int UdpLength() const { return m_Udp[4] << 8 | m_Udp[5]; }
    bool Marker() const { return (m_Udp[9] & 0x80) != 0; }
    uint16_t Sequence() const { return uint16_t(m_Udp[10] << 8 | m_Udp[11]); }
    uint32_t Timestamp() const
    {
        return uint32_t(m_Udp[12]) << 24 | uint32_t(m_Udp[13]) << 16 | uint32_t(m_Udp[14]) << 8 | m_Udp[15];
    }
};

/// False for a record too short for its descriptor, or whose UDP header lies outside it.
bool ParseRxRecord(const uint8_t* record, int length, RxPacket& packet);

class RxDataInterface
{
public:
    using FrameCallback = std::function<bool(FrameImpl*)>;

    RxDataInterface(int alignment, int extraBytes) : m_Pool(alignment, extraBytes) {}
    virtual ~RxDataInterface() = default;
    RxDataInterface(const RxDataInterface&) = delete;
    RxDataInterface& operator=(const RxDataInterface&) = delete;

    virtual void GetPipeType(int& type, int& kind) const = 0;
    virtual int GetDefaultSharedBufferSize() const = 0;
    /// One record of the pipe; never throws for what the record holds.
    virtual void OnPacket(const uint8_t* record, int length) = 0;
    virtual void Start(const IpPars& pars, FrameCallback callback);
    virtual bool GetFecPorts(int& first, int& second) const;
    virtual void Stop() {}

    FramePool& Pool() { return m_Pool; }
    RxFifoStats Statistics() const;
    void ResetStatistics();
    /// Returns the frame under assembly to the pool.
    void DropAssembly();
    /// Forgets the frame under assembly and deletes every frame.
    void ClearFrames()
    {
        m_Assembly = nullptr;
        m_Pool.Clear();
    }
    void CountResync() { Count(Resyncs); }

protected:
    enum Counter { Delivered, Incomplete, FormatError, SeqGaps, BadPackets, Refused, Resyncs, kCounters };

    void Count(Counter c) { m_Counters[c].fetch_add(1, std::memory_order_relaxed); }
    /// Counts the frame and hands it on; a refused frame goes back to the pool.
    void Deliver(FrameImpl* frame);

    FrameCallback m_Callback;
    FramePool m_Pool;
    FrameImpl* m_Assembly = nullptr;

private:
    std::atomic<int32_t> m_Counters[kCounters] = {};
};

} // namespace Kvapi::AvFifo
