// The transmit channel of a host network adapter: Write fills a FIFO ring, and a worker
// thread sends it as UDP or RTP datagrams of 1 to 7 transport packets, paced at the set TS
// rate.
#pragma once

#include <atomic>
#include <cstdint>

#include "Channel/Nic/NicWorker.h"
#include "Channel/Base/OutpChannel.h"
#include "KvChannelCodes.h"
#include "KvapiIpPars.h"

namespace Kvapi {

class INicHal;

class NicOutpChannel : public OutpChannel
{
public:
    static constexpr int kDefaultFifoSize = 4194304;
    static constexpr int kMaxFifoSize = 8388608;
    static constexpr int kMaxRate = 1000000000;

    explicit NicOutpChannel(int port);
    ~NicOutpChannel() override;

    KVAPI_RESULT Attach(Device* device) override;
    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT GetFlags(int* status, int* latched) override;
    using OutpChannel::GetFifoLoad;
    /// 0 while idle.
    KVAPI_RESULT GetFifoLoad(int* bytes) override;
    KVAPI_RESULT GetFifoSize(int* bytes) override;
    KVAPI_RESULT GetMaxFifoSize(int* bytes) override;
    KVAPI_RESULT GetDefaultFifoSize(int* bytes) override;
    using OutpChannel::GetTsRateBps;
    KVAPI_RESULT GetTsRateBps(int* bps) override;
    KVAPI_RESULT GetTxControl(int* control) override;
    KVAPI_RESULT GetTxMode(int* mode, int* stuffing) override;
    using OutpChannel::SetTsRateBps;
    KVAPI_RESULT SetTsRateBps(int bps) override;
    KVAPI_RESULT SetFifoSize(int bytes) override;
    KVAPI_RESULT SetTxMode(int mode, int stuffing) override;
    /// Idle -> hold allocates the ring, hold -> send starts the transmit thread.
    KVAPI_RESULT SetTxControl(int control) override;
    KVAPI_RESULT Reset(int mode) override;
    using OutpChannel::Write;
    /// Never waits: more than the free ring space is KVAPI_E_INTERNAL.
    KVAPI_RESULT Write(const uint8_t* buffer, int bytes) override;
    KVAPI_RESULT GetIpPars(IpPars* pars) override;
    /// Opens the adapter's transmit socket to the destination.
    KVAPI_RESULT SetIpPars(const IpPars* pars) override;

    using OutpChannel::SetIoConfig;
    KVAPI_RESULT SetIoConfig(int, int, int, int64_t, int64_t) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    KVAPI_RESULT SetLoopBackMode(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetMaxPendingBytes(int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetExtTsRateBps(int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT LedControl(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetTsRateRatio(int, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetTxPolarity(int) override { return KVAPI_E_NOT_SUPPORTED; }

private:
    static void ThreadMain(void* self);
    void Transmit();
    KVAPI_RESULT Attached() const { return m_Attached ? KVAPI_OK : KVAPI_E_NOT_ATTACHED; }
    KVAPI_RESULT AllocateRing();
    void FreeRing();
    int Load() const;
    void SetFlag(int flag) { m_Status |= flag; m_Latched |= flag; }
    void ClearStatus(int flag) { m_Status &= ~flag; }

    bool m_Attached = false;
    INicHal* m_Nic = nullptr;
    int m_RefClkFreq = 0;
    std::atomic<int> m_TxControl{1};
    int m_TxMode = 17;
    std::atomic<int> m_RateBps{0};
    int m_FifoSize = kDefaultFifoSize;
    std::atomic<int> m_Status{0}, m_Latched{0};
    IpParsFixed m_Pars{};
    bool m_ParsSet = false;
    // The ring: Write moves the write offset, the thread the read offset; each publishes
    // its bytes with release and reads the other's offset with acquire.
    uint8_t* m_Ring = nullptr;
    int m_RingSize = 0;
    std::atomic<int> m_Read{0}, m_Write{0};
    NicWorker m_Worker;
};

} // namespace Kvapi
