// ASI reception on a new-generation port: the card writes one 216-byte record per
// received packet into a DMA ring; a worker drains the ring every 10 ms through a
// transport-packet converter into an 8 MiB software FIFO, from which the application
// reads the packets in the receive mode's format.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Channel/Asi/AsiSdiRxImpl_Bb2.h"
#include "Channel/Base/IConverterOutput.h"
#include "Channel/Base/TrpFmtConverter.h"

namespace Kvapi {

class IXpCritSec;
class IXpEvent;
class IXpThread;
class KvAf;
class KvPalBURSTFIFO_Rx;
class KvPalCDMAC_Rx;
class KvProxyASIRX;

class AsiRxImpl_Bb2 : public AsiSdiRxImpl_Bb2, public IConverterOutput
{
public:
    static constexpr int kFifoBytes = 8388608;
    static constexpr int kDmaRingBytes = 2097152;

    AsiRxImpl_Bb2(Device* device, int port, KvPcieProxyCORE* core);
    ~AsiRxImpl_Bb2() override;

    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT ReadFrameEnd(uint32_t*, int, int&, bool&) override { return KVAPI_E_NOT_SDI_MODE; }
    KVAPI_RESULT GetFifoLoad(int& bytes) override;
    KVAPI_RESULT GetFlags(int& flags, int& latched) override;
    KVAPI_RESULT ReadFrameBegin(uint32_t*, int&, bool&) override { return KVAPI_E_NOT_SDI_MODE; }
    KVAPI_RESULT GetMaxFifoSize(int& bytes) override;
    KVAPI_RESULT GetRxControl(int& state) override;
    KVAPI_RESULT GetRxMode(int& mode) override;
    KVAPI_RESULT GetStatus(int& packetSize, int& numInv, int& clkDet, int& asiLock, int& rateOk,
                           int& asiInv) override;
    KVAPI_RESULT GetTsRateBps(int& bps) override;
    KVAPI_RESULT GetRxAuxValue(int& value) override;
    KVAPI_RESULT Attach(bool exclusive) override;
    KVAPI_RESULT PolarityControl(int value) override;
    /// Waits for the data while reception runs: KVAPI_E_IDLE once it stops, and
    /// KVAPI_E_CANCELLED once the owner's cancel flag is set.
    KVAPI_RESULT Read(uint8_t* buffer, int numBytes) override;
    /// 0: stop and clear the overflow flags; 1: also the sync-error flags.
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetIoConfig(const IoConfigRecord& rec) override;
    KVAPI_RESULT SetRxControl(int state) override;
    KVAPI_RESULT SetRxMode(int mode) override;

    // The converter's sink, inside the drain.
    int GetFreeSpace() override;
    void Write(const SecNsTime& time, int tag, const char* data, int numBytes) override;

private:
    struct AlignedDelete
    {
        void operator()(uint8_t* p) const;
    };

    static void WorkerBody(void* self);
    void Worker();
    /// Converts what the DMA ring holds into the software FIFO.
    KVAPI_RESULT Drain();
    KVAPI_RESULT ClearFlagsLocked(int flags);
    /// Idles receiver, burst FIFO and DMA; the first failure.
    KVAPI_RESULT IdleBlocks();
    void StopWorker();
    void CloseAfs();
    void FreeResources();
    int FifoLoad() const;
    void FifoTake(uint8_t* out, int n);

    std::atomic<bool> m_attached{false};
    std::atomic<int> m_rxControl{0};
    std::atomic<int> m_rxMode{17};
    std::unique_ptr<IXpCritSec> m_lock;
    std::unique_ptr<KvAf> m_afDma;
    std::unique_ptr<KvAf> m_afAsiSdiRx;
    std::unique_ptr<uint8_t, AlignedDelete> m_fifoBlock;
    uint8_t* m_fifo = nullptr;
    int m_fifoSize = 0;
    std::atomic<int> m_readPos{0};
    std::atomic<int> m_writePos{0};
    KvPalCDMAC_Rx* m_dmaPal = nullptr;
    KvPalBURSTFIFO_Rx* m_burstFifoPal = nullptr;
    KvProxyASIRX* m_asiRx = nullptr;
    bool m_ringAllocated = false;
    std::unique_ptr<IXpThread> m_worker;
    std::unique_ptr<IXpEvent> m_stopEvent;
    bool m_workerRunning = false;
    TrpFmtConverter m_converter;
};

} // namespace Kvapi
