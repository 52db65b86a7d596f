// ASI transmission on a new-generation port: the application's data enter an 8 MiB
// software FIFO, a worker encodes them into 8b/10b symbols paced to the set rate and
// keeps the port's DMA ring filled; the card clocks the symbols out at 27 Msym/s. Also
// drives the port's slave ports (copies and monitors of the signal).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "IoConfigRecord.h"
#include "KvFraction.h"
#include "KvapiResult.h"
#include "Channel/Asi/AsiSdiTxImpl_Bb2.h"
#include "Channel/Asi/AsiSymbolEncoder.h"
#include "Channel/Base/AsiSdiTxSlavePorts_Bb2.h"

namespace Kvapi {

class Device;
class IXpCritSec;
class IXpEvent;
class IXpThread;
class KvAf;
class KvPalBURSTFIFO_Tx;
class KvPalCDMAC_Tx;
class KvProxyASITXG;
class KvProxyASITXSER;
class KvProxySDITXPHY;

class AsiTxImpl_Bb2 : public AsiSdiTxImpl_Bb2
{
public:
    static constexpr int kFifoBytes = 8388608;
    static constexpr int kMinFifoLoad = 32;
    static constexpr int kIdle = 1;
    static constexpr int kHold = 2;
    static constexpr int kSend = 3;

    /// `port` counts from 0; the device must outlive the object.
    AsiTxImpl_Bb2(Device* device, int port, KvPcieProxyCORE* core = nullptr);
    ~AsiTxImpl_Bb2() override;
    AsiTxImpl_Bb2(const AsiTxImpl_Bb2&) = delete;
    AsiTxImpl_Bb2& operator=(const AsiTxImpl_Bb2&) = delete;

    /// Opens and claims the port's blocks and its slave ports; idle afterwards, mode 49,
    /// no stuffing, 10 Mbit/s, FIFO size 8 MiB. Any failure releases everything.
    KVAPI_RESULT Init() override;

    KVAPI_RESULT SetTxPolarity(int polarity) override;
    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT GetFlags(int& flags, int& latched) override;
    KVAPI_RESULT GetMinFifoLoad(int& bytes) const override;
    /// Bytes written and not yet sent, in input bytes; never above the FIFO size.
    KVAPI_RESULT GetFifoLoad(int& bytes) override;
    KVAPI_RESULT GetMaxFifoSize(int& bytes) const override;
    KVAPI_RESULT GetFifoSizeMax(int& bytes) const override;
    KVAPI_RESULT GetFifoSizeTyp(int& bytes) const override;
    KVAPI_RESULT GetTsRateBps(int& bps) const override;
    KVAPI_RESULT GetTsRateBps(KvFraction& bps) const override;
    KVAPI_RESULT GetTxControl(int& state) const override;
    KVAPI_RESULT GetTxMode(int& mode, int& stuffing) const override;
    /// 0: FIFO; 1: FIFO and flags.
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetFifoSize(int bytes) override;
    KVAPI_RESULT SetTsRateBps(int bps) override;
    KVAPI_RESULT SetTsRateBps(const KvFraction& bps) override;
    KVAPI_RESULT SetTxControl(int state) override;
    KVAPI_RESULT SetTxMode(int mode, int stuffing) override;
    /// Waits for room while something drains the FIFO: KVAPI_E_IDLE at once when nothing
    /// will (idle, hold beyond the FIFO size, or the transmission stopped), and
    /// KVAPI_E_CANCELLED once Cancel was called.
    KVAPI_RESULT Write(const uint8_t* data, int length) override;
    /// Accepts only the ASI standard; writes nothing (the channel writes IO configuration).
    KVAPI_RESULT SetIoConfig(const IoConfigRecord& rec) override;
    /// Idles the port's blocks before an IO change (true) and brings them back (false).
    KVAPI_RESULT PrepareIoChange(bool before) override;
    KVAPI_RESULT SetTsRateRatio(int, int) override { return KVAPI_E_NOT_IMPLEMENTED; }
    /// Ends every wait of Write; for the channel's detach.
    void Cancel() { m_cancelled = true; }

    const AsiSdiTxSlavePorts_Bb2& SlavePorts() const { return m_slavePorts; }

private:
    struct AlignedDelete
    {
        void operator()(uint8_t* p) const;
    };

    static void WorkerBody(void* self);
    void Worker();
    void ReleaseAll();
    KVAPI_RESULT ToHold();
    KVAPI_RESULT ToSend();
    KVAPI_RESULT PreFillWait();
    KVAPI_RESULT HoldFromSend();
    KVAPI_RESULT ToIdle();
    void StopWorker();
    KVAPI_RESULT DmaFill();
    void InsertNullPackets();
    int QueuedInDma();
    /// L (the load reported) and U (bytes in the software FIFO).
    void LoadEstimate(int& reported, int& inFifo);
    int SwFifoBytes() const;
    void SwFifoPut(const uint8_t* data, int n);
    /// Where the next symbols go (after one that waits for its pair), and how many bytes fit.
    uint16_t* SymbolRoom(int& roomBytes);
    KVAPI_RESULT CommitSymbols(int producedBytes);

    std::atomic<int> m_txControl{kIdle};
    std::atomic<int> m_txMode{17};
    std::atomic<int> m_stuffing{0};
    KvFraction m_tsRate{0, 1};
    std::unique_ptr<AsiSymbolEncoder> m_encoder;
    std::atomic<int> m_fifoSize{kFifoBytes};
    std::atomic<int> m_bytesSinceHold{0};
    std::unique_ptr<IXpCritSec> m_opLock;
    std::unique_ptr<IXpCritSec> m_readLock;
    std::unique_ptr<uint8_t, AlignedDelete> m_swFifoBlock;
    uint8_t* m_swFifo = nullptr;
    std::atomic<int> m_readPos{0};
    std::atomic<int> m_writePos{0};
    std::unique_ptr<IXpThread> m_worker;
    std::unique_ptr<IXpEvent> m_wakeEvent;
    std::unique_ptr<IXpEvent> m_startedEvent;
    std::atomic<bool> m_workerRunning{false};
    std::atomic<bool> m_stopWorker{false};
    std::atomic<bool> m_underflow{false};
    std::atomic<bool> m_underflowLatched{false};
    std::atomic<bool> m_cancelled{false};
    uint32_t m_clockCopy = 0;
    std::deque<int32_t> m_sentQueueCopy;
    std::unique_ptr<KvAf> m_channelAf;
    std::unique_ptr<KvAf> m_dmaAf;
    bool m_afsAcquired = false;
    AsiSdiTxSlavePorts_Bb2 m_slavePorts;
    int m_burstFifoWord = 0;
    int m_dmaUsable = 0;  // the DMA ring's usable size
    int m_pendingBytes = 0;  // a symbol written but not yet committed
    KvPalCDMAC_Tx* m_cdmac = nullptr;
    KvPalBURSTFIFO_Tx* m_burstFifo = nullptr;
    KvProxyASITXG* m_asiTxg = nullptr;
    KvProxyASITXSER* m_asiTxSer = nullptr;
    KvProxySDITXPHY* m_sdiTxPhy = nullptr;
};

} // namespace Kvapi
