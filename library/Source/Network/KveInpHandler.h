// Receive side of one input port of a network device: the Vdtp channel, the receive FIFO,
// retransmission requests, keep-alives and the port's status from the extended headers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "KvapiResult.h"
#include "Network/VdtpChannel.h"
#include "Network/VdtpClock.h"

namespace Kvapi {

class IXpThread;
class VdtpPckRcvFifo;

class KveInpHandler
{
public:
    explicit KveInpHandler(IVdtpClock& clock = IVdtpClock::System());
    virtual ~KveInpHandler();
    KveInpHandler(const KveInpHandler&) = delete;
    KveInpHandler& operator=(const KveInpHandler&) = delete;

    /// Opens the channel to UDP port 6999 + port of the device and reports the local
    /// address and port the device must send to.
    KVAPI_RESULT Attach(const uint8_t* deviceIp, int port, int fifoSize, int keepAliveMs,
                        int rxTimeoutMs, int maxGap, int releaseDelayMs, uint8_t* localIp,
                        int* localPort);
    KVAPI_RESULT Start();
    KVAPI_RESULT Detach();

    KVAPI_RESULT Read(uint8_t* buffer, int length, int timeoutMs);
    KVAPI_RESULT GetFifoLoad(int* load);
    KVAPI_RESULT GetFifoSize(int* size);
    KVAPI_RESULT GetFlags(int* status, int* latched);
    KVAPI_RESULT ClearFlags(int mask);
    KVAPI_RESULT GetRxControl(int* control);
    KVAPI_RESULT SetRxControl(int control);
    KVAPI_RESULT GetRxMode(int* mode);
    KVAPI_RESULT SetRxMode(int mode);
    KVAPI_RESULT ResetFifo();
    KVAPI_RESULT GetStatus(int* packetSize, int* numInv, int* clkDet, int* asiLock, int* rateOk,
                           int* asiInv);
    KVAPI_RESULT GetTsRateBps(int* rate);
    KVAPI_RESULT GetAuxWord(int* word);

    /// The channel's packet callback (receive thread).
    void OnPacket(VdtpHeader* header);
    /// Body of the keep-alive thread.
    void KeepAliveLoop();

private:
    static void OnPacketEntry(void* self, VdtpHeader* header);
    static void KeepAliveEntry(void* self);
    void SendControl(uint8_t type, uint16_t seqNum);

    IVdtpClock& m_clock;
    std::atomic<bool> m_attached{false};
    std::atomic<bool> m_keepAliveStop{false};
    std::atomic<bool> m_rxEnabled{false};
    std::unique_ptr<IXpThread> m_keepAliveThread;
    bool m_keepAliveStarted = false;
    int m_fifoSize = 0;
    VdtpPckRcvFifo* m_fifo = nullptr;
    VdtpChannel* m_channel = nullptr;
    std::atomic<int32_t> m_msSinceKeepAlive{0};
    std::atomic<int32_t> m_msSincePacket{0};
    int m_rxTimeoutMs = 0;
    int m_keepAliveMs = 0;
    int m_maxGap = 0;
    int m_releaseDelayMs = 0;
    std::atomic<int32_t> m_tsRate{0};
    std::atomic<uint32_t> m_auxWord{0};
    std::atomic<int32_t> m_packetSize{0};
    std::atomic<int32_t> m_clkDet{0};
    std::atomic<int32_t> m_asiLock{0};
    std::atomic<int32_t> m_rateOk{0};
    std::atomic<int32_t> m_asiInv{0};
    std::atomic<uint32_t> m_status{0};
    std::atomic<uint32_t> m_latched{0};
    VdtpTimeRef m_timeRef;
    // Readers inside Read, so that Detach frees the FIFO only after they left.
    std::atomic<int> m_readers{0};
};

} // namespace Kvapi
