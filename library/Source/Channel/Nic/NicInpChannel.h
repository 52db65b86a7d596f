// The receive channel of a host network adapter: a worker thread takes UDP or RTP
// datagrams of a transport stream from the adapter's socket, strips RTP, puts RTP
// datagrams back in sequence order, estimates the TS rate and fills a pool of buffers that
// Read drains.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "Channel/Base/InpChannel.h"
#include "Channel/Nic/NicWorker.h"
#include "KvapiIpPars.h"

namespace Kvapi {

class INicHal;
class IXpCritSec;

class NicInpChannel : public InpChannel
{
public:
    static constexpr int kPoolBuffers = 2827;
    static constexpr int kBufferData = 1484;
    static constexpr int kMaxFifoSize = 4194304;
    static constexpr int kMaxRead = 4194048;

    /// What one datagram gave: kind 0 plain UDP, 1 RTP, 2 invalid; the packet size (188 or
    /// 204), the packets and the bytes stored; the RTP sequence number.
    struct Formatted
    {
        int m_Kind = 2;
        int m_PacketSize = 0;
        int m_Packets = 0;
        int m_Bytes = 0;
        uint16_t m_Sequence = 0;
    };

    /// Tells UDP from RTP and writes the datagram's packets by the receive mode (with a
    /// time stamp before each when the mode asks) into out, which holds kBufferData bytes;
    /// no packets when the datagram is invalid or its packets would not fit. packetCount is
    /// the running packet number of mode 25.
    static Formatted FormatDatagram(const uint8_t* datagram, int length, int mode,
                                    uint32_t timeStamp, uint16_t* packetCount, uint8_t* out);

    explicit NicInpChannel(int port);
    ~NicInpChannel() override;

    /// Only with exclusive access.
    KVAPI_RESULT Attach(Device* device, bool exclusive) override;
    KVAPI_RESULT CheckReadSize(const void* buffer, int bytes) override;
    /// Bit 1 clears both overflow flags.
    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT GetFlags(int* status, int* latched) override;
    KVAPI_RESULT GetFifoLoad(int* bytes) override;
    KVAPI_RESULT GetMaxFifoSize(int* bytes) override;
    KVAPI_RESULT GetRxControl(int* control) override;
    KVAPI_RESULT GetRxMode(int* mode) override;
    /// Packet size code (2: 188, 3: 204), flowing, and rate OK above 9999 bit/s; the rest -1.
    KVAPI_RESULT GetStatus(int* packetSize, int* invalid, int* clock, int* lock, int* rateOk,
                           int* inversion) override;
    KVAPI_RESULT GetTsRateBps(int* bps) override;
    /// Waits until the pool holds the bytes, or as many as it can hold (2827 datagrams of
    /// whatever size they have): then it takes them and waits for the rest. Ends with
    /// KVAPI_E_CANCELLED once the channel detaches and KVAPI_E_IDLE when reception stops.
    KVAPI_RESULT Read(uint8_t* buffer, int bytes) override;
    /// No free buffer is left while reception runs.
    bool FifoFull() override;
    /// The bytes are read again before anything in the pool.
    void GiveBack(const uint8_t* bytes, int count) override;
    /// Stops reception and returns every buffer to the free queue.
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetRxControl(int control) override;
    KVAPI_RESULT SetRxMode(int mode) override;
    KVAPI_RESULT GetIpPars(IpPars* pars) override;
    /// Opens the adapter's receive socket for the parameters and joins a multicast group.
    KVAPI_RESULT SetIpPars(const IpPars* pars) override;

    KVAPI_RESULT SetIoConfig(int, int, int, int64_t, int64_t) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    using InpChannel::SetIoConfig;
    KVAPI_RESULT SetLoopBackMode(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxOption(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT CheckSdiFrame(uint32_t*, int, int*, bool*) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    KVAPI_RESULT GetSdiFrameSize(uint32_t*, int*, bool*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetSdiFrameFormat(bool*, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT LedControl(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT PolarityControl(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetIpStat(IpRxStatistics*) override { return KVAPI_E_NOT_SUPPORTED; }

private:
    struct Buffer
    {
        uint8_t m_Data[kBufferData];
        int m_Length;
        int m_Consumed;  ///< bytes Read took from the front; the rest was moved to the start
        uint16_t m_Sequence;
        uint32_t m_TimeStamp;
        int m_Kind;
    };

    /// A circular queue of buffer pointers with room for the whole pool.
    class Queue
    {
    public:
        void Reset() { m_Read = m_Write = 0; }
        bool Empty() const { return m_Read == m_Write; }
        int Size() const { return (m_Write - m_Read + kSlots) % kSlots; }
        void Push(Buffer* b);
        Buffer* Pop();
        Buffer*& At(int i) { return m_Slots[size_t((m_Read + i) % kSlots)]; }

    private:
        static constexpr int kSlots = kPoolBuffers + 1;
        Buffer* m_Slots[kSlots] = {};
        int m_Read = 0;
        int m_Write = 0;
    };

    /// One 100 ms measurement window of the rate estimate.
    struct Window
    {
        uint32_t m_Start;
        uint32_t m_End;
        int64_t m_Bytes;
    };

    static void ThreadMain(void* self);
    void Receive();
    /// Formats one datagram into the buffer; the number of packets, 0 when it is dropped.
    int Fill(Buffer* b, const uint8_t* datagram, int length, uint32_t timeStamp);
    void Measure(uint32_t now);
    void EmptyQueues();
    /// Copies up to bytes from the filled buffers in queue order; the bytes copied.
    int Take(uint8_t* out, int bytes);
    KVAPI_RESULT Attached() const { return m_Attached ? KVAPI_OK : KVAPI_E_NOT_ATTACHED; }
    uint32_t Ticks() const;

    bool m_Attached = false;
    INicHal* m_Nic = nullptr;
    int m_RefClkFreq = 0;
    std::atomic<int> m_RxControl{0};
    std::atomic<int> m_RxMode{19};
    IpPars m_Pars;
    bool m_ParsSet = false;
    std::atomic<int> m_RateBps{0};
    std::atomic<bool> m_Flowing{false};
    std::atomic<int> m_SizeCode{0};
    std::atomic<int> m_Kind{2};
    std::unique_ptr<Buffer[]> m_Pool;
    std::unique_ptr<Queue> m_Free, m_Filled;
    std::atomic<int> m_Load{0};
    // Bytes an unfinished read gave back, unread from m_ReturnedAt on; counted in m_Load.
    std::vector<uint8_t> m_Returned;
    size_t m_ReturnedAt = 0;
    std::atomic<bool> m_Overflow{false}, m_OverflowLatched{false};
    std::unique_ptr<IXpCritSec> m_Lock;
    NicWorker m_Worker;

    // Receive-thread state, reset when the thread starts.
    std::deque<Window> m_Windows;
    Window m_Window{};
    uint32_t m_TimeStamp = 0;
    uint16_t m_UdpCount = 0;
    uint16_t m_PacketCount = 0;
    int m_Mode = 19;
};

} // namespace Kvapi
