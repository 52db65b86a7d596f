// Transmit side of one output port of a network device: packs the stream into Vdtp data
// packets, keeps them for retransmission, keeps the link alive and estimates the device's
// FIFO load from its status packets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "KvapiResult.h"
#include "Network/VdtpChannel.h"
#include "Network/VdtpClock.h"

namespace Kvapi {

class IXpMutex;
class IXpThread;
class VdtpPckSndFifo;

class KveOutpHandler
{
public:
    // Transmit control.
    static constexpr int kTxIdle = 1;
    static constexpr int kTxHold = 2;
    static constexpr int kTxSend = 3;

    explicit KveOutpHandler(IVdtpClock& clock = IVdtpClock::System());
    virtual ~KveOutpHandler();
    KveOutpHandler(const KveOutpHandler&) = delete;
    KveOutpHandler& operator=(const KveOutpHandler&) = delete;

    /// Opens the channel to UDP port 7099 + port of the device; linkTimeout in 10 ms units.
    KVAPI_RESULT Attach(const uint8_t* deviceIp, int port, int maxFifoSize, int keepAliveMs,
                        int linkTimeout, int prefillMs, uint8_t* localIp, int* localPort);
    KVAPI_RESULT Start();
    KVAPI_RESULT Detach();

    /// Sends whole packets; up to 1023 bytes wait for the next call.
    KVAPI_RESULT Write(const uint8_t* data, int length);
    KVAPI_RESULT GetFifoLoad(int* load);
    KVAPI_RESULT GetFifoSize(int* size);
    KVAPI_RESULT SetFifoSize(int size);
    KVAPI_RESULT GetMaxFifoSize(int* size);
    KVAPI_RESULT GetFlags(int* status, int* latched);
    KVAPI_RESULT ClearFlags(int mask);
    KVAPI_RESULT GetTxControl(int* control);
    KVAPI_RESULT SetTxControl(int control);
    KVAPI_RESULT SetTsRate(int bps);
    KVAPI_RESULT ClearFifo();
    bool IsUnderflowPending() const { return m_underflowPending; }
    void ClearUnderflowPending() { m_underflowPending = false; }

    /// The channel's packet callback (receive thread).
    void OnPacket(VdtpHeader* header);
    /// Body of the keep-alive thread.
    void KeepAliveLoop();

private:
    static void OnPacketEntry(void* self, VdtpHeader* header);
    static void KeepAliveEntry(void* self);
    /// Stores one packet in the send FIFO and sends it; false when nothing was stored.
    bool StoreAndSend(const uint8_t* packet);

    IVdtpClock& m_clock;
    std::atomic<bool> m_attached{false};
    std::atomic<bool> m_keepAliveStop{false};
    std::atomic<int> m_txControl{kTxIdle};
    std::unique_ptr<IXpThread> m_keepAliveThread;
    bool m_keepAliveStarted = false;
    uint8_t* m_partial;
    int m_partialCount = 0;  // written under m_lock, which the load estimate takes
    std::atomic<int32_t> m_tsRate{0};
    VdtpPckSndFifo* m_fifo = nullptr;
    VdtpChannel* m_channel = nullptr;
    std::atomic<int32_t> m_msSinceSend{0};
    std::atomic<int32_t> m_msSincePacket{0};
    std::atomic<bool> m_prefillPending{false};
    int m_linkTimeout = 0;
    int m_keepAliveMs = 0;
    int m_prefillMs = 0;
    std::atomic<uint32_t> m_status{0};
    std::atomic<uint32_t> m_latched{0};
    VdtpTimeRef m_timeRef;
    std::unique_ptr<IXpMutex> m_lock;
    uint16_t m_devSeqNum = 0;
    int32_t m_devFifoLoad = 0;
    int32_t m_devTime = 0;
    std::atomic<int> m_fifoSize{0};
    int m_maxFifoSize = 0;
    std::atomic<bool> m_underflowPending{false};
};

} // namespace Kvapi
