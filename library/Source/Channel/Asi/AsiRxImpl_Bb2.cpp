/*
 * Runs packet reception from attach to teardown. Attach opens the two hardware functions and, when
 * exclusive, sets up ring, software FIFO and worker; SetRxControl then starts or idles the chain.
 * While receiving, the worker and callers asking for load or flags go through Drain, which hands
 * ring data to the converter, which calls back into Write. Read takes the bytes out at the other
 * end. The lock serialises drains and state changes; the FIFO positions are atomics because Read
 * copies without holding it.
 */
#include "Channel/Asi/AsiRxImpl_Bb2.h"

#include <algorithm>
#include <cstring>

#include "Device/Core/Device.h"
#include "Proxy/Core/CritSecAutoLock.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Core/KvFbConventions.h"
#include "Proxy/Dma/KvPalBURSTFIFO_Rx.h"
#include "Proxy/Dma/KvPalCDMAC_Rx.h"
#include "Proxy/Asi/KvProxyASIRX.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Threads/IXpEvent.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpAlignedAlloc.h"
#include "Xp/Base/XpFunctions.h"
#include "KvChannelCodes.h"

namespace Kvapi {

namespace {

constexpr int kAsiRxAfChannel = 2;  // AF_ASISDIRX
constexpr int kAsiRxAfDma = 7;      // AF_DMA
// Must stay below what the software FIFO can hold, because Read waits until a whole piece is
// present; a larger piece would never become available.
constexpr int kAsiRxReadPiece = 1048576;

// Compares only the masked mode bits with the accepted formats, so other option bits may be set
// alongside them. The 64-bit timestamp option is the one refused here.
bool AsiRxModeValid(int mode)
{
    const int m = mode & KVAPI_RXMODE_MASK;
    return (m == KVAPI_RXMODE_ST188 || m == KVAPI_RXMODE_ST204 || m == KVAPI_RXMODE_STMP2 || m == KVAPI_RXMODE_STRAW ||
            m == KVAPI_RXMODE_STTRP) &&
           (mode & KVAPI_RXMODE_TIMESTAMP64) == 0;
}

} // namespace

void AsiRxImpl_Bb2::AlignedDelete::operator()(uint8_t* p) const
{
    AlignedFree(p);
}

// The converter receives this object as its output sink, so converting calls back into
// GetFreeSpace and Write. A missing lock is not reported here; Attach and ClearFlags answer it
// with KVAPI_E_OUT_OF_MEM.
AsiRxImpl_Bb2::AsiRxImpl_Bb2(Device* device, int port, KvPcieProxyCORE* core)
    : AsiSdiRxImpl_Bb2(device, port, core), m_lock(Xp::Instance().CreateCritSec()), m_converter(this)
{
    if (m_lock)
        m_lock->Create();
}

// Order matters: reception is idled while the proxies still exist, the worker is joined before the
// FIFO it writes to goes away, and the ring is released through m_dmaPal before CloseAfs clears
// that pointer.
AsiRxImpl_Bb2::~AsiRxImpl_Bb2()
{
    if (m_attached)
        SetRxControl(KVAPI_RXCTRL_IDLE);
    StopWorker();
    FreeResources();
    CloseAfs();
    if (m_lock)
        m_lock->Close();
}

// Gives exclusive access back only if Attach got it for both functions. The proxy pointers are
// cleared together with the KvAf objects they were obtained from, and an empty m_afDma lets Attach
// run again.
void AsiRxImpl_Bb2::CloseAfs()
{
    if (m_attached) {
        m_afAsiSdiRx->ExclusiveAccess(2);
        m_afDma->ExclusiveAccess(2);
        m_attached = false;
    }
    m_dmaPal = nullptr;
    m_burstFifoPal = nullptr;
    m_asiRx = nullptr;
    m_afDma.reset();
    m_afAsiSdiRx.reset();
}

// Must run before CloseAfs, since releasing the ring needs m_dmaPal. Also serves an Attach that
// failed halfway: resetting empty pointers does nothing, and m_ringAllocated tells whether there
// is a ring to release.
void AsiRxImpl_Bb2::FreeResources()
{
    m_fifoBlock.reset();
    m_fifo = nullptr;
    m_fifoSize = 0;
    m_readPos = m_writePos = 0;
    m_stopEvent.reset();
    m_worker.reset();
    if (m_ringAllocated && m_dmaPal != nullptr)
        m_dmaPal->ReleaseBuffer();
    m_ringAllocated = false;
}

// A non-exclusive attach stops after fetching the proxies: m_attached stays false, so status and
// rate queries work while reading and receive control answer KVAPI_E_EXCL_ACCESS_REQD. Any failure
// undoes what was set up, so the call can be repeated.
KVAPI_RESULT AsiRxImpl_Bb2::Attach(bool exclusive)
{
    if (!m_lock)
        return KVAPI_E_OUT_OF_MEM;
    if (m_device == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    CritSecAutoLock lock(m_lock.get());
    // m_afDma marks an attachment of either kind; m_attached would miss a non-exclusive one.
    if (m_afDma)
        return KVAPI_E_ATTACHED;
    KvPcieProxyCORE* core = m_core != nullptr ? m_core : m_device->GetCoreProxy();
    m_afAsiSdiRx = std::make_unique<KvAf>();
    m_afDma = std::make_unique<KvAf>();
    KVAPI_RESULT r = m_afAsiSdiRx->InitUnnamed(kAsiRxAfChannel, core, m_port);
    if (r == KVAPI_OK)
        r = m_afDma->InitUnnamed(kAsiRxAfDma, core, m_port);
    if (r == KVAPI_OK && exclusive) {
        r = m_afAsiSdiRx->ExclusiveAccess(1);
        if (r == KVAPI_OK) {
            // Both functions or neither: if the second is refused, the first is handed back here,
            // because CloseAfs releases only when m_attached is set.
            r = m_afDma->ExclusiveAccess(1);
            if (r != KVAPI_OK)
                m_afAsiSdiRx->ExclusiveAccess(2);
            else
                m_attached = true;
        }
    }
    if (r == KVAPI_OK)
        r = m_afDma->GetPal("", &m_dmaPal);
    if (r == KVAPI_OK)
        r = m_afDma->GetPal("", &m_burstFifoPal);
    if (r == KVAPI_OK)
        r = m_afAsiSdiRx->GetPal("", &m_asiRx);
    if (r != KVAPI_OK) {
        CloseAfs();
        return r;
    }
    if (!exclusive)
        return KVAPI_OK;

    // Idle the hardware; each step only after the one before it worked.
    if (m_asiRx->SetOperationalMode(KvOpModeIdle) == KVAPI_OK &&
        m_burstFifoPal->SetOperationalMode(KvOpModeIdle) == KVAPI_OK &&
        m_dmaPal->SetRxControl(KvPalCDMAC_Rx::RxIdle) == KVAPI_OK)
        m_dmaPal->ClearFifo();

    r = m_dmaPal->AllocateBuffer(kDmaRingBytes);
    m_ringAllocated = r == KVAPI_OK;
    if (r == KVAPI_OK) {
        m_fifoBlock.reset(static_cast<uint8_t*>(AlignedAlloc(4096, static_cast<size_t>(kFifoBytes) + 4099)));
        m_fifo = m_fifoBlock.get();
        m_fifoSize = m_fifo != nullptr ? kFifoBytes : 0;
        m_readPos = m_writePos = 0;
        m_worker = Xp::Instance().CreateThread();
        m_stopEvent = Xp::Instance().CreateEvent();
        if (m_fifo == nullptr || !m_worker || !m_stopEvent)
            r = KVAPI_E_OUT_OF_MEM;
    }
    if (r == KVAPI_OK)
        r = m_asiRx->SetPolarityCtrl(0);
    if (r == KVAPI_OK)
        r = m_asiRx->SetParam10(0);
    if (r == KVAPI_OK)
        r = m_asiRx->SetRawMode(0);
    if (r == KVAPI_OK)
        r = ClearFlagsLocked(-1);
    if (r != KVAPI_OK) {
        FreeResources();
        CloseAfs();
        return r;
    }
    // ClearFlagsLocked passes only bits 0x6 on to the converter; this call clears its remaining
    // flags too.
    m_converter.ClearFlags(-1);
    m_rxControl = 0;
    m_rxMode = 17;
    return KVAPI_OK;
}

// The caller holds the lock. The converter is reached only if the burst FIFO accepted the clear,
// and gets just bits 0x2 and 0x4, the ones GetFlags merges from it.
KVAPI_RESULT AsiRxImpl_Bb2::ClearFlagsLocked(int flags)
{
    if (m_burstFifoPal == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (auto r = m_burstFifoPal->ClearFlags(flags); r != KVAPI_OK)
        return r;
    return m_converter.ClearFlags(flags & 0x6);
}

KVAPI_RESULT AsiRxImpl_Bb2::ClearFlags(int flags)
{
    if (!m_lock)
        return KVAPI_E_OUT_OF_MEM;
    CritSecAutoLock lock(m_lock.get());
    return ClearFlagsLocked(flags);
}

KVAPI_RESULT AsiRxImpl_Bb2::GetFlags(int& flags, int& latched)
{
    flags = latched = 0;
    if (!m_attached)
        return KVAPI_E_EXCL_ACCESS_REQD;
    // Draining first brings both flag sources up to date: the converter sees the waiting data and
    // the burst FIFO's flags are refreshed at the end. Drain takes the lock itself, so it is
    // called before the lock below.
    if (auto r = Drain(); r != KVAPI_OK)
        return r;
    CritSecAutoLock lock(m_lock.get());
    int current = 0, sticky = 0;
    if (auto r = m_burstFifoPal->GetFlags(&current, &sticky); r != KVAPI_OK)
        return r;
    int convCurrent = 0, convSticky = 0;
    m_converter.GetFlags(convCurrent, convSticky);
    flags = current | (convCurrent & 0x6);
    latched = sticky | (convSticky & 0x6);
    return KVAPI_OK;
}

int AsiRxImpl_Bb2::FifoLoad() const
{
    // Equal positions mean empty. After a wrap the difference is negative: read 8388600 and write
    // 40 give -8388560, plus 8388608 is 48 bytes.
    const int load = m_writePos - m_readPos;
    return load < 0 ? load + m_fifoSize : load;
}

// Holds back 4 bytes so that a full FIFO never ends with equal positions, which would read as
// empty. With both at 0 the result is 8388604; with read 100 and write 50 it is 46.
int AsiRxImpl_Bb2::GetFreeSpace()
{
    const int read = m_readPos, write = m_writePos;
    return read - write - 4 + (read <= write ? m_fifoSize : 0);
}

// Runs inside Drain, under the lock, so there is one writer at a time. Stores no more than the
// free space, splitting at the end of the buffer: 188 bytes at position 8388600 become 8 there and
// 180 from the start.
void AsiRxImpl_Bb2::Write(const SecNsTime&, int, const char* data, int numBytes)
{
    int n = std::min(numBytes, GetFreeSpace());
    int write = m_writePos;
    while (n > 0) {
        const int piece = std::min(n, m_fifoSize - write);
        std::memcpy(m_fifo + write, data, static_cast<size_t>(piece));
        data += piece;
        n -= piece;
        write = (write + piece) % m_fifoSize;
    }
    m_writePos = write;  // the bytes are in place before the reader sees them
}

// The caller must have checked that n bytes are present; nothing is checked here. The read
// position moves only after the copy, so the writer cannot reuse the space while it is being read.
void AsiRxImpl_Bb2::FifoTake(uint8_t* out, int n)
{
    int read = m_readPos;
    while (n > 0) {
        const int piece = std::min(n, m_fifoSize - read);
        std::memcpy(out, m_fifo + read, static_cast<size_t>(piece));
        out += piece;
        n -= piece;
        read = (read + piece) % m_fifoSize;
    }
    m_readPos = read;
}

// Called by the worker and by application threads, hence the lock around the whole pass. Does
// nothing unless reception is on, which also keeps a late worker round from refilling a FIFO that
// was just emptied.
KVAPI_RESULT AsiRxImpl_Bb2::Drain()
{
    CritSecAutoLock lock(m_lock.get());
    if (m_rxControl != 1)
        return KVAPI_OK;
    int load = 0, contiguous = 0;
    const uint8_t* block = m_dmaPal->GetReadPtr(&load, &contiguous);
    // While out of sync the converter needs a longer stretch of data to work on than the single
    // record that is enough once it is in sync, so the step is worked out again after each
    // conversion.
    auto step = [this] { return m_converter.IsOutOfSync() ? TrpFmtConverter::kScratchSize : TrpFmtConverter::kRecordSize; };
    int s = step();
    while (block != nullptr && load >= s) {
        int consumed = 0;
        // The data wraps at the end of the ring: a copy in the scratch buffer gives the converter
        // one unbroken stretch. Otherwise it works in place on all contiguous bytes.
        if (contiguous < s) {
            if (auto r = m_dmaPal->PeekData(m_converter.Scratch(), s); r != KVAPI_OK)
                return r;
            m_converter.Convert(m_converter.Scratch(), s, consumed);
        } else {
            m_converter.Convert(reinterpret_cast<const char*>(block), contiguous, consumed);
        }
        if (consumed <= 0)
            break;  // nothing the converter can use yet
        // Only what the converter used leaves the ring; the rest stays for the next pass.
        if (auto r = m_dmaPal->SkipData(consumed); r != KVAPI_OK)
            return r;
        load -= consumed;
        if (load < s)
            break;
        block = m_dmaPal->GetReadPtr(&load, &contiguous);
        s = step();
    }
    return m_burstFifoPal->UpdateFlags();
}

KVAPI_RESULT AsiRxImpl_Bb2::GetFifoLoad(int& bytes)
{
    bytes = 0;
    if (!m_attached)
        return KVAPI_E_EXCL_ACCESS_REQD;
    if (m_rxControl != 1)
        return KVAPI_OK;
    if (auto r = Drain(); r != KVAPI_OK)
        return r;
    bytes = FifoLoad();
    return KVAPI_OK;
}

KVAPI_RESULT AsiRxImpl_Bb2::GetMaxFifoSize(int& bytes)
{
    bytes = kFifoBytes;
    return KVAPI_OK;
}

KVAPI_RESULT AsiRxImpl_Bb2::GetRxControl(int& state)
{
    if (!m_attached)
        return KVAPI_E_EXCL_ACCESS_REQD;
    state = m_rxControl;
    return KVAPI_OK;
}

KVAPI_RESULT AsiRxImpl_Bb2::GetRxMode(int& mode)
{
    if (!m_attached)
        return KVAPI_E_EXCL_ACCESS_REQD;
    mode = m_rxMode;
    return KVAPI_OK;
}

KVAPI_RESULT AsiRxImpl_Bb2::GetStatus(int& packetSize, int& numInv, int& clkDet, int& asiLock, int& rateOk,
                                      int& asiInv)
{
    numInv = -1;
    if (m_asiRx == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (auto r = m_asiRx->GetStatus(&packetSize, &clkDet, &asiLock, &asiInv); r != KVAPI_OK)
        return r;
    int bps = 0;
    if (auto r = GetTsRateBps(bps); r != KVAPI_OK)
        return r;
    // A locked input alone is not enough: the measured rate must also exceed 900 bit/s.
    rateOk = asiLock == 1 && bps > 900 ? 1 : 0;
    return KVAPI_OK;
}

KVAPI_RESULT AsiRxImpl_Bb2::GetTsRateBps(int& bps)
{
    if (m_asiRx == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    uint32_t rate = 0;
    if (auto r = m_asiRx->GetParam5(&rate); r != KVAPI_OK)
        return r;
    // 64 bits are needed for the scaling below: 40800000 * 188 is 7670400000, beyond 32 bits, and
    // divided by 204 gives 37600000. In raw mode the rate is left unscaled.
    int64_t value = rate;
    if ((m_rxMode & 0x1F) != KVAPI_RXMODE_STRAW) {
        int size = 0, clock = 0, locked = 0, inversion = 0;
        if (auto r = m_asiRx->GetStatus(&size, &clock, &locked, &inversion); r != KVAPI_OK)
            return r;
        if (size == 3)
            value = value * 188 / 204;  // the rate of the 188-byte packets inside
    }
    bps = static_cast<int>(std::min<int64_t>(value, INT32_MAX));
    return KVAPI_OK;
}

KVAPI_RESULT AsiRxImpl_Bb2::GetRxAuxValue(int& value)
{
    if (m_asiRx == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    uint32_t word = 0;
    if (auto r = m_asiRx->GetParam6(&word); r != KVAPI_OK)
        return r;
    value = static_cast<int>(word);
    return KVAPI_OK;
}

KVAPI_RESULT AsiRxImpl_Bb2::PolarityControl(int value)
{
    if (value != 0 && value != 2 && value != 3)
        return KVAPI_E_INVALID_ARG;
    if (m_asiRx == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return m_asiRx->SetPolarityCtrl(value);
}

// Works in pieces of at most 1 MiB: 2500000 bytes are taken as 1048576, 1048576 and 402848. Each
// poll drains the ring itself through GetFifoLoad, so progress does not depend on the worker
// alone. Pieces copied before an error have already left the FIFO.
KVAPI_RESULT AsiRxImpl_Bb2::Read(uint8_t* buffer, int numBytes)
{
    if (!m_attached)
        return KVAPI_E_EXCL_ACCESS_REQD;
    if (buffer == nullptr && numBytes > 0)
        return KVAPI_E_INVALID_BUF;
    for (int done = 0; done < numBytes;) {
        const int piece = std::min(numBytes - done, kAsiRxReadPiece);
        for (;;) {
            int load = 0;
            if (auto r = GetFifoLoad(load); r != KVAPI_OK)
                return r;
            if (load >= piece)
                break;
            // Only the drain fills the FIFO: without reception nothing will come.
            if (Cancelled())
                return KVAPI_E_CANCELLED;
            if (m_rxControl != 1)
                return KVAPI_E_IDLE;
            XpSleep(5);
        }
        FifoTake(buffer + done, piece);
        done += piece;
    }
    return KVAPI_OK;
}

KVAPI_RESULT AsiRxImpl_Bb2::Reset(int mode)
{
    if (!m_attached)
        return KVAPI_E_EXCL_ACCESS_REQD;
    if (mode < 0 || mode > 1)
        return KVAPI_E_INVALID_MODE;
    if (auto r = SetRxControl(KVAPI_RXCTRL_IDLE); r != KVAPI_OK)
        return r;
    // Needed even though going idle clears some flags: when reception is already idle,
    // SetRxControl returns early and clears nothing.
    return ClearFlags(mode == 1 ? KVAPI_RX_FLAG_OVFL | KVAPI_RX_FLAG_SYNCERR : KVAPI_RX_FLAG_OVFL);
}

// Only confirms the one configuration this class serves; no hardware is touched and the sub-value
// is not looked at.
KVAPI_RESULT AsiRxImpl_Bb2::SetIoConfig(const IoConfigRecord& rec)
{
    return rec.m_Group == IOCONFIG_IOSTD && rec.m_Value == IOCONFIG_ASI ? KVAPI_OK : KVAPI_E_INVALID_ARG;
}

KVAPI_RESULT AsiRxImpl_Bb2::SetRxMode(int mode)
{
    if (!m_attached)
        return KVAPI_E_EXCL_ACCESS_REQD;
    if (!AsiRxModeValid(mode))
        return KVAPI_E_INVALID_MODE;
    // The converter is given the mode only when reception starts, so a change in between would
    // leave it and the receiver with different settings.
    if (m_rxControl == 1)
        return KVAPI_E_NOT_IDLE;
    if (auto r = m_asiRx->SetRawMode((mode & 0x1F) == KVAPI_RXMODE_STRAW ? 1 : 0); r != KVAPI_OK)
        return r;
    m_rxMode = mode;
    return KVAPI_OK;
}

KVAPI_RESULT AsiRxImpl_Bb2::IdleBlocks()
{
    // The initialisers run in order, and all of them run before any result is checked, so a
    // failure in one block does not keep the others from being idled.
    const KVAPI_RESULT results[] = {
        m_asiRx->SetOperationalMode(KvOpModeIdle),
        m_burstFifoPal->SetOperationalMode(KvOpModeIdle),
        m_dmaPal->SetRxControl(KvPalCDMAC_Rx::RxIdle),
    };
    for (KVAPI_RESULT r : results) {
        if (r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

// Any state other than 1 means idle, and asking for the current state changes nothing. Starting
// goes from the consumer back to the source: worker, DMA, burst FIFO, receiver. Stopping idles the
// receiver first, so that no new data enters the blocks behind it.
KVAPI_RESULT AsiRxImpl_Bb2::SetRxControl(int state)
{
    if (!m_attached)
        return KVAPI_E_EXCL_ACCESS_REQD;
    const int wanted = state == 1 ? 1 : 0;
    KVAPI_RESULT result = KVAPI_OK;
    bool stopWorker = false;
    {
        CritSecAutoLock lock(m_lock.get());
        if (wanted == m_rxControl)
            return KVAPI_OK;
        if (wanted == 1) {
            m_readPos = m_writePos = 0;
            if (auto r = ClearFlagsLocked(0x2); r != KVAPI_OK)
                return r;
            m_converter.SetRxMode(m_rxMode);
            m_stopEvent->Close();
            if (auto r = m_stopEvent->Create(false); r != KVAPI_OK)
                return r;
            // The worker may already run here, but its first drain waits for the lock and so sees
            // the final m_rxControl. If it cannot start, the hardware has not been switched on
            // yet.
            if (auto r = m_worker->Start(&AsiRxImpl_Bb2::WorkerBody, this); r != KVAPI_OK) {
                m_stopEvent->Close();
                return r;
            }
            m_workerRunning = true;
            m_worker->SetPriority(4);  // a refused priority leaves the worker as it is
            if (m_dmaPal->SetRxControl(KvPalCDMAC_Rx::RxReceive) == KVAPI_OK)
                m_dmaPal->ClearFlags();
            result = m_burstFifoPal->SetOperationalMode(KvOpModeRun);
            if (result == KVAPI_OK)
                result = m_burstFifoPal->SetFifoConfig(1, 1);
            if (result == KVAPI_OK)
                result = m_asiRx->SetOperationalMode(KvOpModeRun);
            if (result == KVAPI_OK) {
                m_rxControl = 1;
            } else {
                IdleBlocks();
                stopWorker = true;
            }
        } else {
            // All five run; the first failure is the answer.
            auto keep = [&result](KVAPI_RESULT r) {
                if (r != KVAPI_OK && result == KVAPI_OK)
                    result = r;
            };
            keep(m_asiRx->SetOperationalMode(KvOpModeIdle));
            keep(m_burstFifoPal->SetOperationalMode(KvOpModeIdle));
            keep(m_dmaPal->SetRxControl(KvPalCDMAC_Rx::RxIdle));
            keep(m_dmaPal->ClearFifo());
            m_rxControl = 0;
            m_readPos = m_writePos = 0;
            keep(ClearFlagsLocked(0x2));
            stopWorker = true;
        }
    }
    // The worker's drain takes the lock: it is joined outside.
    if (stopWorker)
        StopWorker();
    return result;
}

// Must be called without the lock. The event is set before Release, so the worker leaves its loop,
// and closed only afterwards, because the worker waits on it. Without a running worker the call
// does nothing.
void AsiRxImpl_Bb2::StopWorker()
{
    if (!m_workerRunning)
        return;
    m_stopEvent->Set();
    m_worker->Release();
    m_stopEvent->Close();
    m_workerRunning = false;
}

void AsiRxImpl_Bb2::WorkerBody(void* self)
{
    static_cast<AsiRxImpl_Bb2*>(self)->Worker();
}

void AsiRxImpl_Bb2::Worker()
{
    // The wait is both the 10 ms pacing and the stop signal. A failed drain does not end the loop;
    // the next round tries again.
    while (m_stopEvent->WaitTimeout(10) != KVAPI_OK)
        Drain();
}

} // namespace Kvapi
