/*
 * Sends a transport stream on an ASI port: Write fills a software ring, and DmaFill encodes from
 * it into the DMA ring that feeds the hardware. After Init, SetTxControl moves between idle, hold
 * and send, passing through hold both ways. In hold the writing thread runs DmaFill itself; in
 * send a worker thread does, and can add null packets. m_opLock covers state changes and encoding,
 * while m_readLock, taken inside it, keeps the read position and the DMA queue consistent for load
 * estimates. The worker needs m_opLock to finish a fill, so it is joined with that lock released.
 */
#include "Channel/Asi/AsiTxImpl_Bb2.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "IoConfigRecord.h"
#include "Device/Core/Device.h"
#include "Proxy/Core/CritSecAutoLock.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Core/KvFbConventions.h"
#include "Proxy/Dma/KvPalBURSTFIFO_Tx.h"
#include "Proxy/Dma/KvPalCDMAC_Tx.h"
#include "Proxy/Asi/KvProxyASITXG.h"
#include "Proxy/Asi/KvProxyASITXSER.h"
#include "Proxy/Sdi/KvProxySDITXPHY.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Threads/IXpEvent.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpAlignedAlloc.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

constexpr int kAsiTxAfChannel = 3;  // AF_ASISDITX
constexpr int kAsiTxAfDma = 7;      // AF_DMA
// Equal read and write positions mean an empty ring, so Write stops 4 bytes short to keep a full
// ring from looking empty.
constexpr int kAsiTxSwFifoMaxFill = AsiTxImpl_Bb2::kFifoBytes - 4;
// Write wakes the worker early once this many bytes wait; smaller amounts are picked up after the
// worker's timed wait.
constexpr int kAsiTxWakeBytes = 18801;
// DmaFill encodes data only when more than this is free in the DMA ring, so it works in batches
// instead of a few symbols at a time.
constexpr int kAsiTxFillThreshold = 1048575;
// Counted in bytes of queued symbols. The line uses 27,000,000 symbols of 2 bytes a second, so
// 2,700,000 bytes last 50 ms.
constexpr int kAsiTxStuffingTarget = 2700000;
constexpr int kAsiTxWriteChunk = 1048576;
constexpr int kAsiTxIoStdAsi = 34;

// Results up to 0xFFF do not count as failures; SetTxControl reports them as KVAPI_OK.
bool AsiTxFailed(KVAPI_RESULT r)
{
    return r > 0xFFF;
}

// Packet size on the input side, not on the line: mode 20 sends 204 bytes but takes 188, mode 21
// sends 188 but takes 204.
int AsiTxPacketSize(int mode)
{
    const int m = mode & 0x1F;
    return m == 19 || m == 21 ? 204 : 188;
}

} // namespace

// Memory from AlignedAlloc, as used in Init, has to go back through AlignedFree and not through
// delete.
void AsiTxImpl_Bb2::AlignedDelete::operator()(uint8_t* p) const
{
    AlignedFree(p);
}

// A constructor returns no result, so a lock that could not be created shows up later as
// KVAPI_E_OUT_OF_MEM from Init.
AsiTxImpl_Bb2::AsiTxImpl_Bb2(Device* device, int port, KvPcieProxyCORE* core)
    : AsiSdiTxImpl_Bb2(device, port, core), m_opLock(Xp::Instance().CreateCritSec()),
      m_readLock(Xp::Instance().CreateCritSec()), m_slavePorts(device)
{
    if (m_opLock)
        m_opLock->Create();
    if (m_readLock)
        m_readLock->Create();
}

// SetTxControl normally stops the worker on its way to idle, but a hardware step that fails can
// end it earlier. StopWorker covers that case, and does nothing if the worker is already gone. The
// thread must have ended before ReleaseAll frees the encoder and the ring it uses.
AsiTxImpl_Bb2::~AsiTxImpl_Bb2()
{
    if (m_afsAcquired)
        SetTxControl(kIdle);
    StopWorker();
    ReleaseAll();
    if (m_opLock)
        m_opLock->Close();
    if (m_readLock)
        m_readLock->Close();
}

// Also cleans up after an Init that stopped half way, hence the null tests. The blocks are idled
// while the port is still claimed, and the pointers are cleared before the objects that supplied
// them go. The worker must not be running.
void AsiTxImpl_Bb2::ReleaseAll()
{
    m_worker.reset();
    m_wakeEvent.reset();
    m_startedEvent.reset();
    m_encoder.reset();
    if (m_cdmac != nullptr)
        m_cdmac->ReleaseBuffer();
    if (m_burstFifo != nullptr)
        m_burstFifo->SetOperationalMode(KvOpModeIdle);
    if (m_asiTxSer != nullptr)
        m_asiTxSer->SetOperationalMode(KvOpModeIdle);
    if (m_sdiTxPhy != nullptr)
        m_sdiTxPhy->SetOperationalMode(KvOpModeIdle);
    if (m_asiTxg != nullptr)
        m_asiTxg->SetOperationalMode(KvOpModeIdle);
    m_swFifoBlock.reset();
    m_swFifo = nullptr;
    m_cdmac = nullptr;
    m_burstFifo = nullptr;
    m_asiTxg = nullptr;
    m_asiTxSer = nullptr;
    m_sdiTxPhy = nullptr;
    if (m_afsAcquired) {
        m_channelAf->ExclusiveAccess(2);
        m_dmaAf->ExclusiveAccess(2);
        m_afsAcquired = false;
    }
    m_channelAf.reset();
    m_dmaAf.reset();
    m_slavePorts.Clear();
}

KVAPI_RESULT AsiTxImpl_Bb2::Init()
{
    if (!m_opLock || !m_readLock)
        return KVAPI_E_OUT_OF_MEM;
    if (m_device == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    // Held through all of Init. The steps below call SetTxMode and SetTsRateBps, which take this
    // lock again, so it must be one that its owner can re-enter.
    CritSecAutoLock lock(m_opLock.get());
    if (m_afsAcquired)
        return KVAPI_E_ATTACHED;
    KvPcieProxyCORE* core = m_core != nullptr ? m_core : m_device->GetCoreProxy();
    m_channelAf = std::make_unique<KvAf>();
    m_dmaAf = std::make_unique<KvAf>();
    KVAPI_RESULT r = m_channelAf->InitUnnamed(kAsiTxAfChannel, core, m_port);
    if (r == KVAPI_OK)
        r = m_dmaAf->InitUnnamed(kAsiTxAfDma, core, m_port);
    if (r == KVAPI_OK)
        r = m_channelAf->ExclusiveAccess(1);
    // Both claims or neither: if the second is refused, the first is given back, and m_afsAcquired
    // stays false.
    if (r == KVAPI_OK) {
        r = m_dmaAf->ExclusiveAccess(1);
        if (r != KVAPI_OK)
            m_channelAf->ExclusiveAccess(2);
    }
    if (r != KVAPI_OK) {
        m_channelAf.reset();
        m_dmaAf.reset();
        return r;
    }
    // From here on a failure goes through ReleaseAll, which returns both claims.
    m_afsAcquired = true;
    m_encoder = std::make_unique<AsiSymbolEncoder>();

    auto steps = [&]() -> KVAPI_RESULT {
        if (auto e = m_dmaAf->GetPal("", &m_cdmac); e != KVAPI_OK)
            return e;
        if (auto e = m_dmaAf->GetPal("", &m_burstFifo); e != KVAPI_OK)
            return e;
        if (auto e = m_burstFifo->GetFifoSize(&m_burstFifoWord); e != KVAPI_OK)
            return e;
        if (auto e = m_channelAf->GetPal("", &m_asiTxg); e != KVAPI_OK)
            return e;
        const KVAPI_RESULT phy = m_channelAf->GetPal("", &m_sdiTxPhy);
        const KVAPI_RESULT ser = m_channelAf->GetPal("", &m_asiTxSer);
        if (phy != KVAPI_OK && ser != KVAPI_OK)
            return phy;  // one of the two serialisers must be there
        if (auto e = m_cdmac->AllocateBuffer(kFifoBytes); e != KVAPI_OK)
            return e;
        if (auto e = m_cdmac->GetFifoSize(&m_dmaUsable); e != KVAPI_OK)
            return e;
        std::vector<int> slaves;
        if (auto e = m_slavePorts.FindSlavePorts(m_port + 1, slaves); e != KVAPI_OK)
            return e;
        if (auto e = m_slavePorts.Init(slaves); e != KVAPI_OK)
            return e;
        if (auto e = m_slavePorts.ApplyIoConfig({m_port + 1, IOCONFIG_IOSTD, kAsiTxIoStdAsi, -1, -1, -1});
            e != KVAPI_OK)
            return e;
        // The order matters. The DMA side is idled and emptied first, then the blocks go to
        // standby and on to run, with the slave ports ahead of this port's serialiser. SetTxMode
        // comes before SetTsRateBps because the encoder refuses a rate while it has no packet
        // size. Mode 49 is 17 + 32: 188-byte packets with burst pacing.
        const std::function<KVAPI_RESULT()> known[] = {
            [&] { return m_cdmac->SetTxControl(KvPalCDMAC_Tx::TxIdle); },
            [&] { return m_cdmac->ClearFifo(); },
            [&] { return m_asiTxg->ClearFlags(); },
            [&] { return m_burstFifo->SetOperationalMode(KvOpModeIdle); },
            [&] { return m_slavePorts.SetOperationalMode(KvOpModeStandby); },
            [&] { return m_asiTxg->SetOperationalMode(KvOpModeStandby); },
            [&] { return m_sdiTxPhy ? m_sdiTxPhy->SetOperationalMode(KvOpModeStandby) : KVAPI_OK; },
            [&] { return m_slavePorts.SetOperationalMode(KvOpModeRun); },
            [&] { return m_sdiTxPhy ? m_sdiTxPhy->SetOperationalMode(KvOpModeRun) : KVAPI_OK; },
            [&] { return m_asiTxSer ? m_asiTxSer->SetOperationalMode(KvOpModeRun) : KVAPI_OK; },
            [&] { return SetTxPolarity(0); },
            [&] { return SetTxMode(49, 0); },
            [&] { return SetTsRateBps(10000000); },
        };
        for (const auto& step : known) {
            if (auto e = step(); e != KVAPI_OK)
                return e;
        }
        m_swFifoBlock.reset(static_cast<uint8_t*>(AlignedAlloc(4096, static_cast<size_t>(kFifoBytes) + 4099)));
        if (!m_swFifoBlock)
            return KVAPI_E_OUT_OF_MEM;
        m_swFifo = m_swFifoBlock.get();
        m_readPos = m_writePos = 0;
        m_fifoSize = kFifoBytes;
        m_bytesSinceHold = 0;
        // Only the objects are made here. ToSend starts the thread and creates the events anew for
        // each transmission.
        m_worker = Xp::Instance().CreateThread();
        m_wakeEvent = Xp::Instance().CreateEvent();
        m_startedEvent = Xp::Instance().CreateEvent();
        if (!m_worker || !m_wakeEvent || !m_startedEvent)
            return KVAPI_E_OUT_OF_MEM;
        // -1 has every bit set, so this clears the burst FIFO's flags as well as the sync and
        // underflow flags kept in software.
        return ClearFlags(-1);
    };
    r = steps();
    if (r != KVAPI_OK)
        ReleaseAll();
    return r;
}

KVAPI_RESULT AsiTxImpl_Bb2::SetTxPolarity(int polarity)
{
    if (polarity != 0 && polarity != 1)
        return KVAPI_E_INVALID_ARG;
    if (m_asiTxg == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return m_asiTxg->SetParam2(polarity);
}

// Bit 4 is the encoder's loss of sync and bit 2 the underflow noted by InsertNullPackets. The
// hardware is cleared first; if that fails, the software flags stay.
KVAPI_RESULT AsiTxImpl_Bb2::ClearFlags(int flags)
{
    if (m_burstFifo == nullptr || !m_encoder)
        return KVAPI_E_NOT_ATTACHED;
    if (auto r = m_burstFifo->ClearFlags(flags); r != KVAPI_OK)
        return r;
    if (flags & 4)
        m_encoder->ClearSyncLost();
    if (flags & 2)
        m_underflow = m_underflowLatched = false;
    return KVAPI_OK;
}

KVAPI_RESULT AsiTxImpl_Bb2::GetFlags(int& flags, int& latched)
{
    if (m_burstFifo == nullptr || !m_encoder)
        return KVAPI_E_NOT_ATTACHED;
    int current = 0, sticky = 0;
    if (auto r = m_burstFifo->GetFlags(&current, &sticky); r != KVAPI_OK)
        return r;
    {
        // The worker may be encoding at this moment, and the encoder has no lock of its own.
        CritSecAutoLock lock(m_opLock.get());
        current |= m_encoder->SyncLost() ? 4 : 0;
        sticky |= m_encoder->SyncLostLatched() ? 4 : 0;
    }
    // Bit 2 merges two sources: the burst FIFO's own bit and the shortage found by
    // InsertNullPackets.
    current |= m_underflow ? 2 : 0;
    sticky |= m_underflowLatched ? 2 : 0;
    flags = current;
    latched = sticky;
    return KVAPI_OK;
}

KVAPI_RESULT AsiTxImpl_Bb2::GetMinFifoLoad(int& bytes) const
{
    bytes = kMinFifoLoad;
    return KVAPI_OK;
}

KVAPI_RESULT AsiTxImpl_Bb2::GetMaxFifoSize(int& bytes) const
{
    bytes = m_fifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT AsiTxImpl_Bb2::GetFifoSizeMax(int& bytes) const
{
    bytes = kFifoBytes;
    return KVAPI_OK;
}

KVAPI_RESULT AsiTxImpl_Bb2::GetFifoSizeTyp(int& bytes) const
{
    bytes = kFifoBytes;
    return KVAPI_OK;
}

KVAPI_RESULT AsiTxImpl_Bb2::GetTsRateBps(int& bps) const
{
    bps = static_cast<int>(m_tsRate.Round());
    return KVAPI_OK;
}

KVAPI_RESULT AsiTxImpl_Bb2::GetTsRateBps(KvFraction& bps) const
{
    bps = m_tsRate.Normalized();
    return KVAPI_OK;
}

KVAPI_RESULT AsiTxImpl_Bb2::GetTxControl(int& state) const
{
    state = m_txControl;
    return KVAPI_OK;
}

KVAPI_RESULT AsiTxImpl_Bb2::GetTxMode(int& mode, int& stuffing) const
{
    mode = m_txMode;
    stuffing = m_stuffing;
    return KVAPI_OK;
}

KVAPI_RESULT AsiTxImpl_Bb2::SetFifoSize(int bytes)
{
    if (m_txControl != kIdle)
        return KVAPI_E_NOT_IDLE;
    if (bytes < 1 || bytes > kFifoBytes)
        return KVAPI_E_INVALID_ARG;
    // This is only a limit for Write and for the reported load; the ring keeps its kFifoBytes.
    m_fifoSize = bytes;
    return KVAPI_OK;
}

KVAPI_RESULT AsiTxImpl_Bb2::SetTxMode(int mode, int stuffing)
{
    if (stuffing != 0 && stuffing != 1)
        return KVAPI_E_INVALID_ARG;
    if (mode == 23 && stuffing == 1)
        return KVAPI_E_INVALID_MODE;  // raw bytes cannot be padded with null packets
    if (!m_encoder)
        return KVAPI_E_NOT_ATTACHED;
    CritSecAutoLock lock(m_opLock.get());
    // The encoder judges the mode first, so a refused mode leaves m_txMode and m_stuffing as they
    // were.
    if (auto r = m_encoder->SetTxMode(mode); r != KVAPI_OK)
        return r;
    m_txMode = mode;
    m_stuffing = stuffing;
    return KVAPI_OK;
}

KVAPI_RESULT AsiTxImpl_Bb2::SetTsRateBps(int bps)
{
    return SetTsRateBps(KvFraction(bps));
}

KVAPI_RESULT AsiTxImpl_Bb2::SetTsRateBps(const KvFraction& bps)
{
    if (!m_encoder)
        return KVAPI_E_NOT_ATTACHED;
    CritSecAutoLock lock(m_opLock.get());
    if (auto r = m_encoder->SetTsRate(bps); r != KVAPI_OK)
        return r;
    m_tsRate = bps;
    return KVAPI_OK;
}

KVAPI_RESULT AsiTxImpl_Bb2::Reset(int mode)
{
    if (mode < 0 || mode > 1)
        return KVAPI_E_INVALID_MODE;
    // Leaving hold or send for idle also drops the data not yet sent, in ToIdle.
    if (auto r = SetTxControl(kIdle); AsiTxFailed(r))
        return r;
    return ClearFlags(mode == 1 ? KVAPI_TX_FLAG_FIFO_UFL | KVAPI_TX_FLAG_SYNCERR : KVAPI_TX_FLAG_FIFO_UFL);
}

// Idle and send are never joined directly: each way runs the hold step first, and if the second
// step fails the port stays in hold. Asking for the present state does nothing. The lock is taken
// once here, which lets HoldFromSend and ToSend release it while they join the worker.
KVAPI_RESULT AsiTxImpl_Bb2::SetTxControl(int state)
{
    if (state < kIdle || state > kSend)
        return KVAPI_E_INVALID_ARG;
    if (!m_encoder || m_cdmac == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    CritSecAutoLock lock(m_opLock.get());
    KVAPI_RESULT r = KVAPI_OK;
    const int from = m_txControl;
    if (from == state)
        return KVAPI_OK;
    if (from == kIdle) {
        r = ToHold();
        if (r == KVAPI_OK && state == kSend)
            r = ToSend();
    } else if (from == kHold) {
        r = state == kSend ? ToSend() : ToIdle();
    } else {
        r = HoldFromSend();
        if (r == KVAPI_OK && state == kIdle)
            r = ToIdle();
    }
    return AsiTxFailed(r) ? r : KVAPI_OK;
}

// Starts the DMA side while the burst FIFO is only in standby, so data written in hold can be
// queued ahead of sending. The pending half word belongs to the emptied ring and is dropped with
// it.
KVAPI_RESULT AsiTxImpl_Bb2::ToHold()
{
    const std::function<KVAPI_RESULT()> steps[] = {
        [&] { return m_cdmac->ClearFifo(); },
        [&] { return m_asiTxg->ClearFlags(); },
        [&] { return m_cdmac->SetTxControl(KvPalCDMAC_Tx::TxSend); },
        [&] { return m_burstFifo->SetOperationalMode(KvOpModeStandby); },
    };
    for (const auto& step : steps) {
        if (auto r = step(); r != KVAPI_OK)
            return r;
    }
    m_bytesSinceHold = 0;
    m_pendingBytes = 0;
    // Restart works the pacing out again, so a rate that no longer fits the mode is refused here
    // and the state stays idle.
    if (auto r = m_encoder->Restart(); r != KVAPI_OK)
        return r;
    m_txControl = kHold;
    return KVAPI_OK;
}

// Starts the worker, waits until the hardware is filled from what hold has queued, and only then
// sets the blocks running. The caller holds m_opLock throughout, so the worker's first fill waits
// until the state is kSend or the start has failed.
KVAPI_RESULT AsiTxImpl_Bb2::ToSend()
{
    // Left true by the last StopWorker; a new worker would end at once if it stayed so.
    m_stopWorker = false;
    m_wakeEvent->Close();
    m_startedEvent->Close();
    KVAPI_RESULT r = m_wakeEvent->Create(false);
    if (r == KVAPI_OK)
        r = m_startedEvent->Create(false);
    if (r == KVAPI_OK)
        r = m_worker->Start(&AsiTxImpl_Bb2::WorkerBody, this);
    if (r == KVAPI_OK) {
        // Set as soon as the thread exists, so that the failure path below joins it even if a
        // later step fails.
        m_workerRunning = true;
        m_worker->SetPriority(5);  // real time where allowed; refused, the worker still runs
        r = m_startedEvent->WaitTimeout(100);
    }
    // The FIFO is filled before anything runs, and old flags are cleared before the start so that
    // they do not count against the new transmission. The burst FIFO runs before the block that
    // takes its data.
    const std::function<KVAPI_RESULT()> steps[] = {
        [&] { return PreFillWait(); },
        [&] { return m_burstFifo->SetFifoConfig(1, 1); },
        [&] { return m_burstFifo->ClearFlags(2); },
        [&] { return m_cdmac->ClearFlags(); },
        [&] { return m_sdiTxPhy ? m_sdiTxPhy->Command7() : KVAPI_OK; },
        [&] { return m_burstFifo->SetOperationalMode(KvOpModeRun); },
        [&] { return m_asiTxg->SetOperationalMode(KvOpModeRun); },
    };
    for (const auto& step : steps) {
        if (r != KVAPI_OK)
            break;
        r = step();
    }
    if (r != KVAPI_OK) {
        // The worker's fill takes the operation lock: let it finish before joining.
        m_opLock->Unlock();
        StopWorker();
        m_opLock->Lock();
        return r;
    }
    m_txControl = kSend;
    return KVAPI_OK;
}

// Polls up to six times, with a sleep between tries. The worker is held off by the lock, so the
// level can rise only from what is already queued in the DMA ring; the target is therefore capped
// by that amount, and with an empty queue it is 0 and met at once.
KVAPI_RESULT AsiTxImpl_Bb2::PreFillWait()
{
    int capacity = 0;
    if (auto r = m_burstFifo->GetFifoSize(&capacity); r != KVAPI_OK)
        return r;
    int target = 0;
    const bool burst = capacity > 0;
    if (burst) {
        // Three quarters of the smaller amount, in steps of 32 bytes: 1000 gives 31 x 24 = 744.
        target = std::min(capacity, QueuedInDma()) / 32 * 24;
    } else if (auto r = m_cdmac->GetHwFifoSize(&capacity); r != KVAPI_OK) {
        return r;
    } else {
        target = std::min(capacity, QueuedInDma()) / 32 * 24;
    }
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (attempt > 0)
            XpSleep(1);
        int level = 0, unused = 0;
        const KVAPI_RESULT r = burst ? m_burstFifo->GetFifoLoad(&level) : m_cdmac->GetStatus(&level, &unused);
        if (r != KVAPI_OK)
            return r;
        if (level >= target)
            return KVAPI_OK;
    }
    return KVAPI_E_TIMEOUT;
}

KVAPI_RESULT AsiTxImpl_Bb2::HoldFromSend()
{
    if (auto r = m_asiTxg->SetOperationalMode(KvOpModeStandby); r != KVAPI_OK)
        return r;
    if (auto r = m_burstFifo->SetOperationalMode(KvOpModeStandby); r != KVAPI_OK)
        return r;
    int load = 0;
    // Must be read before the state changes, since LoadEstimate goes by the state. In hold this
    // figure stands for the load and Write adds to it.
    GetFifoLoad(load);
    m_bytesSinceHold = load;
    m_txControl = kHold;
    // The worker's fill takes the operation lock: let it finish before joining.
    m_opLock->Unlock();
    StopWorker();
    m_opLock->Lock();
    return KVAPI_OK;
}

KVAPI_RESULT AsiTxImpl_Bb2::ToIdle()
{
    const std::function<KVAPI_RESULT()> steps[] = {
        [&] { return m_burstFifo->SetOperationalMode(KvOpModeIdle); },
        [&] { return m_cdmac->SetTxControl(KvPalCDMAC_Tx::TxIdle); },
        [&] { return m_cdmac->ClearFifo(); },
        [&] { return m_asiTxg->ClearFlags(); },
    };
    for (const auto& step : steps) {
        if (auto r = step(); r != KVAPI_OK)
            return r;
    }
    {
        // Unsent bytes are dropped by moving the read position up to the write position, under the
        // lock that load estimates use.
        CritSecAutoLock lock(m_readLock.get());
        m_readPos = m_writePos.load();
    }
    ClearFlags(2);
    m_encoder->Stop();
    m_bytesSinceHold = 0;
    m_txControl = kIdle;
    return KVAPI_OK;
}

void AsiTxImpl_Bb2::StopWorker()
{
    if (!m_workerRunning)
        return;
    m_stopWorker = true;
    // Ends the worker's wait at once instead of letting it run to its timeout. The stop flag has
    // to be set first, or the worker could wake, miss it and wait again.
    m_wakeEvent->Set();
    m_worker->Release();
    m_wakeEvent->Close();
    m_startedEvent->Close();
    m_workerRunning = false;
}

void AsiTxImpl_Bb2::WorkerBody(void* self)
{
    static_cast<AsiTxImpl_Bb2*>(self)->Worker();
}

// Runs on its own thread during send. Each round starts on a wake from Write or after a wait of
// 10, so small writes are sent too. Null packets come after DmaFill, so they make up only what
// real data left short. A failed fill is tried again in the next round.
void AsiTxImpl_Bb2::Worker()
{
    m_startedEvent->Set();
    while (!m_stopWorker) {
        const bool woken = m_wakeEvent->WaitTimeout(10) == KVAPI_OK;
        if (woken && m_stopWorker)
            break;
        DmaFill();
        if (m_stuffing == 1 && m_txControl == kSend)
            InsertNullPackets();
    }
}

// Symbol bytes waiting in the DMA ring. A failed query counts as an empty queue.
int AsiTxImpl_Bb2::QueuedInDma()
{
    int free = 0;
    if (m_cdmac->GetFreeSpace(&free) != KVAPI_OK)
        return 0;
    return std::max(m_dmaUsable - free, 0);
}

int AsiTxImpl_Bb2::SwFifoBytes() const
{
    const int w = m_writePos.load(std::memory_order_acquire);
    const int r = m_readPos.load(std::memory_order_acquire);
    return w >= r ? w - r : w + kFifoBytes - r;
}

// The caller must have checked the room, and only one thread may write at a time. A block that
// reaches the end goes on at the start: with 100 bytes left, 188 are split into 100 and 88. The
// write position is published last, so a reader that sees it also sees the bytes.
void AsiTxImpl_Bb2::SwFifoPut(const uint8_t* data, int n)
{
    const int w = m_writePos.load(std::memory_order_relaxed);
    const int first = std::min(n, kFifoBytes - w);
    std::memcpy(m_swFifo + w, data, static_cast<size_t>(first));
    std::memcpy(m_swFifo, data + first, static_cast<size_t>(n - first));
    m_writePos.store((w + n) % kFifoBytes, std::memory_order_release);
}

// Gives two figures: inFifo is what really sits in the software ring, and reported adds the data
// already encoded but not yet sent, in input bytes.
void AsiTxImpl_Bb2::LoadEstimate(int& reported, int& inFifo)
{
    const int state = m_txControl;
    if (state == kIdle) {
        // Nothing is sent while idle, but what was written still takes room.
        inFifo = SwFifoBytes();
        reported = inFifo;
    } else if (state == kHold) {
        inFifo = SwFifoBytes();
        reported = m_bytesSinceHold;
    } else {
        // DmaFill moves the read position and commits the symbols under this same lock; without
        // it, bytes on their way to the DMA ring could be counted twice or not at all.
        CritSecAutoLock lock(m_readLock.get());
        inFifo = SwFifoBytes();
        int64_t load = inFifo;
        const int queued = QueuedInDma();
        if (m_txMode & 0x40) {
            // The same test as in ReleaseSentPackets, made on copies, so the estimate need not
            // wait for m_opLock while a fill is encoding. Each packet left counts with its 4-byte
            // stamp: 192 or 208 bytes.
            while (!m_sentQueueCopy.empty() &&
                   static_cast<int32_t>(m_clockCopy - static_cast<uint32_t>(queued) -
                                        static_cast<uint32_t>(m_sentQueueCopy.front())) >= 0)
                m_sentQueueCopy.pop_front();
            load += static_cast<int64_t>(m_sentQueueCopy.size()) * (AsiTxPacketSize(m_txMode) + 4);
        } else if (queued >= kMinFifoLoad && m_encoder->Decrement() > 0) {
            // Two bytes make a symbol, and s of t symbols carry data. At 10,000,000 bit/s with
            // 188-byte packets, 2,000,000 bytes are 1,000,000 symbols, or about 46,319 data bytes.
            // A queue below kMinFifoLoad is left out, since DmaFill keeps the ring near that level
            // with commas alone.
            int64_t e = m_encoder->Increment() * (static_cast<int64_t>(queued) + m_burstFifoWord) * 8 /
                        (m_encoder->Decrement() * 16);
            const int packetMode = m_txMode & 0x1F;
            // Turns line bytes into input bytes: in mode 21, 18,800 bytes sent stand for 20,400
            // written, and mode 20 is the reverse.
            if (packetMode == 21)
                e = e * 204 / 188;
            else if (packetMode == 20)
                e = e * 188 / 204;
            load += e;
        }
        reported = static_cast<int>(std::min<int64_t>(load, m_fifoSize.load()));
    }
    // With this cap the room that Write computes from the limit is never negative.
    reported = std::min(reported, m_fifoSize.load());
}

KVAPI_RESULT AsiTxImpl_Bb2::GetFifoLoad(int& bytes)
{
    if (m_swFifo == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    int inFifo = 0;
    LoadEstimate(bytes, inFifo);
    return KVAPI_OK;
}

// Blocks until all bytes are stored, piece by piece. When it returns with an error part way, the
// pieces already stored stay in the ring.
KVAPI_RESULT AsiTxImpl_Bb2::Write(const uint8_t* data, int length)
{
    if (m_swFifo == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (length < 0 || (data == nullptr && length > 0))
        return KVAPI_E_INVALID_ARG;
    int at = 0;
    while (at < length) {
        // A piece larger than the set FIFO size could never fit, and the wait below would not end.
        const int chunk = std::min({m_fifoSize.load(), kAsiTxWriteChunk, length - at});
        for (;;) {
            if (m_cancelled || (m_cancelFlag != nullptr && m_cancelFlag->load()))
                return KVAPI_E_CANCELLED;
            int reported = 0, inFifo = 0;
            LoadEstimate(reported, inFifo);
            // Both limits count: the first protects the ring itself, the second keeps to the size
            // set by SetFifoSize, which includes data already encoded.
            if (chunk <= kAsiTxSwFifoMaxFill - inFifo && chunk <= m_fifoSize - reported)
                break;
            // Only a sending worker makes room; idle and hold never drain the FIFO.
            if (m_txControl != kSend || !m_workerRunning)
                return KVAPI_E_IDLE;
            XpSleep(5);
        }
        SwFifoPut(data + at, chunk);
        at += chunk;
        if (m_txControl == kHold)
            m_bytesSinceHold += chunk;
    }
    // No worker is started for hold, so the caller's thread encodes the data.
    if (m_txControl == kHold)
        return DmaFill();
    if (m_txControl == kSend && SwFifoBytes() >= kAsiTxWakeBytes && m_wakeEvent)
        m_wakeEvent->Set();
    return KVAPI_OK;
}

// Gives the place for the next symbols, behind any that are written but not yet committed, and
// rounds the room down to whole symbols. With 4096 contiguous bytes and 2 pending, the result is
// 4094 bytes at offset 2. Null means that not even one symbol fits.
uint16_t* AsiTxImpl_Bb2::SymbolRoom(int& roomBytes)
{
    int free = 0, contiguous = 0;
    auto* at = m_cdmac->GetWritePtr(&free, &contiguous);
    if (at == nullptr || contiguous - m_pendingBytes < 2) {
        roomBytes = 0;
        return nullptr;
    }
    roomBytes = (contiguous - m_pendingBytes) & ~1;
    return reinterpret_cast<uint16_t*>(at + m_pendingBytes);
}

// With 2 bytes pending and 4 produced, 4 are committed and 2 stay pending. SymbolRoom steps over
// those 2 bytes, so the next symbol lands behind them and completes the word.
KVAPI_RESULT AsiTxImpl_Bb2::CommitSymbols(int producedBytes)
{
    // The ring takes whole 4-byte words: an odd symbol waits, written, for the next one.
    const int total = m_pendingBytes + producedBytes;
    const int whole = total & ~3;
    m_pendingBytes = total - whole;
    if (whole == 0)
        return KVAPI_OK;
    return m_cdmac->CommitData(whole);
}

KVAPI_RESULT AsiTxImpl_Bb2::DmaFill()
{
    CritSecAutoLock lock(m_opLock.get());
    if (m_txControl == kIdle)
        return KVAPI_OK;
    // A snapshot: bytes written after this wait for the next call.
    int u = SwFifoBytes();
    int free = 0, contiguous = 0;
    if (auto r = m_cdmac->GetFreeAndContiguous(&free, &contiguous); r != KVAPI_OK)
        return r;
    const int queued = std::max(m_dmaUsable - free, 0);
    if (queued < kMinFifoLoad && u == 0) {
        // Keep the link busy with commas while no data come.
        int room = 0;
        auto* out = SymbolRoom(room);
        // Tops the queue up to about kMinFifoLoad at two bytes a symbol. EmitComma moves the
        // encoder's disparity on, so data that follow continue with the right symbol form.
        const int n = std::min((kMinFifoLoad - queued) / 2, room / 2);
        if (out == nullptr || n <= 0)
            return KVAPI_OK;
        for (int i = 0; i < n; ++i)
            out[i] = m_encoder->EmitComma();
        CritSecAutoLock readLock(m_readLock.get());
        return CommitSymbols(2 * n);
    }
    m_encoder->ReleaseSentPackets(queued);
    if (u <= 0 || free <= kAsiTxFillThreshold)
        return KVAPI_OK;
    do {
        const int r = m_readPos.load(std::memory_order_acquire);
        // The encoder needs contiguous input, so a pass ends at the end of the ring and the next
        // goes on at its start: with 100 bytes to the end and 500 waiting, the passes offer 100
        // and then 400. The encoder resumes inside a packet.
        const int cu = std::min(u, kFifoBytes - r);
        int room = 0;
        auto* out = SymbolRoom(room);
        if (out == nullptr)
            return KVAPI_OK;  // the ring is full
        int consumed = 0, produced = 0;
        m_encoder->Encode(m_swFifo + r, cu, out, room, consumed, produced);
        {
            // The read position moves only after Encode has read the bytes, since Write may then
            // reuse their room. The commit and the copies for LoadEstimate belong to the same
            // step.
            CritSecAutoLock readLock(m_readLock.get());
            m_readPos.store((r + consumed) % kFifoBytes, std::memory_order_release);
            if (auto e = CommitSymbols(produced); e != KVAPI_OK)
                return e;
            m_clockCopy = m_encoder->Clock();
            m_sentQueueCopy = m_encoder->SentQueue();
        }
        u -= consumed;
        free -= produced;
        if (consumed == 0 && produced == 0)
            break;  // the encoder waits for more input
    } while (u > 0 && free > 0);
    return KVAPI_OK;
}

// Tops up a DMA queue that real data left below the target, and sets the underflow flags. The
// current flag clears once the queue reaches the target again, while the latched one waits for
// ClearFlags.
void AsiTxImpl_Bb2::InsertNullPackets()
{
    CritSecAutoLock lock(m_opLock.get());
    const int queued = QueuedInDma();
    if (queued > kAsiTxStuffingTarget - 1) {
        m_underflow = false;
        return;
    }
    m_underflow = m_underflowLatched = true;
    const int64_t s = m_encoder->Increment();
    const int64_t t = m_encoder->Decrement();
    if (s <= 0 || t <= 0)
        return;
    const int p = AsiTxPacketSize(m_txMode);
    // Converts the missing symbol bytes into packet bytes, as LoadEstimate does, and rounds up to
    // whole packets. With 700,000 bytes queued, 2,000,000 are missing; at 10,000,000 bit/s in
    // 188-byte packets that is 46,319 bytes, or 247 packets.
    const int64_t b = s * (kAsiTxStuffingTarget - queued) * 8 / (t * 16);
    int64_t packets = (b + p - 1) / p;
    // A transport stream null packet with PID 0x1FFF; the bytes after the header are zero, also
    // where 204 are used.
    uint8_t null[204] = {0x47, 0x1F, 0xFF, 0x10};
    while (packets > 0) {
        int at = 0;
        // The room may end inside a packet where the DMA ring wraps, so the packet is fed on from
        // where the encoder stopped.
        while (at < p) {
            int room = 0;
            auto* out = SymbolRoom(room);
            if (out == nullptr)
                return;  // the ring is full
            int consumed = 0, produced = 0;
            m_encoder->Encode(null + at, p - at, out, room, consumed, produced);
            {
                CritSecAutoLock readLock(m_readLock.get());
                if (CommitSymbols(produced) != KVAPI_OK)
                    return;
            }
            at += consumed;
            if (consumed == 0 && produced == 0)
                return;
        }
        --packets;
    }
}

// Changes nothing: Init has already set the port up for this one standard, and any other value is
// refused.
KVAPI_RESULT AsiTxImpl_Bb2::SetIoConfig(const IoConfigRecord& rec)
{
    return rec.m_Group == IOCONFIG_IOSTD && rec.m_Value == kAsiTxIoStdAsi ? KVAPI_OK : KVAPI_E_INVALID_ARG;
}

// Allowed only in idle, when no worker runs and no data are queued for sending. The steps stop at
// the first failure.
KVAPI_RESULT AsiTxImpl_Bb2::PrepareIoChange(bool before)
{
    if (m_txControl != kIdle)
        return KVAPI_E_NOT_IDLE;
    if (m_asiTxg == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    std::vector<std::function<KVAPI_RESULT()>> steps;
    if (before) {
        steps = {
            [&] { return m_asiTxSer ? m_asiTxSer->SetOperationalMode(KvOpModeIdle) : KVAPI_OK; },
            [&] { return m_sdiTxPhy ? m_sdiTxPhy->SetOperationalMode(KvOpModeIdle) : KVAPI_OK; },
            [&] { return m_slavePorts.SetOperationalMode(KvOpModeIdle); },
            [&] { return m_asiTxg->SetOperationalMode(KvOpModeIdle); },
        };
    } else {
        // Follows the order of Init: standby for the blocks first, then run from the slave ports
        // to the serialisers. m_asiTxg stays in standby, as ToSend is what sets it running.
        steps = {
            [&] { return m_asiTxg->SetOperationalMode(KvOpModeStandby); },
            [&] { return m_slavePorts.SetOperationalMode(KvOpModeStandby); },
            [&] { return m_sdiTxPhy ? m_sdiTxPhy->SetOperationalMode(KvOpModeStandby) : KVAPI_OK; },
            [&] { return m_slavePorts.SetOperationalMode(KvOpModeRun); },
            [&] { return m_sdiTxPhy ? m_sdiTxPhy->SetOperationalMode(KvOpModeRun) : KVAPI_OK; },
            [&] { return m_asiTxSer ? m_asiTxSer->SetOperationalMode(KvOpModeRun) : KVAPI_OK; },
        };
    }
    for (const auto& step : steps) {
        if (auto r = step(); r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

} // namespace Kvapi
