/*
 * Receives packet records from the chip interface and hands the converted stream to the
 * application. PollRx, run by the worker and by the load and flag queries, moves data from the DMA
 * ring through the converter into PsHandler, which feeds the delivery callback or m_Ring; HwRead
 * empties that ring. m_Lock serialises polling with mode and control changes, since these share
 * the converter and the ring. An exclusive attach must take both hardware functions, then fetch
 * their proxies, then start the worker.
 */
#include "Channel/L3/DemodInpChannelPs_Bb2.h"

#include <algorithm>
#include <climits>

#include "Channel/Base/DemodRxPump.h"
#include "Channel/L3/PsFmtConverter.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Dma/KvPalBURSTFIFO_Rx.h"
#include "Proxy/Dma/KvPalCDMAC_Rx.h"
#include "Proxy/Core/KvProxyCORE_TOD.h"
#include "Proxy/Rf/KvProxySI2166ITF.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Xp.h"
#include "KvChannelCodes.h"

namespace Kvapi {

namespace {


// Holds the lock for a scope, so early error returns release it too. Copying is deleted because a
// copy would unlock a second time. The pointer must not be null.
class PsLockHold
{
public:
    explicit PsLockHold(IXpCritSec* lock) : m_lock(lock) { m_lock->Lock(); }
    ~PsLockHold() { m_lock->Unlock(); }
    PsLockHold(const PsLockHold&) = delete;
    PsLockHold& operator=(const PsLockHold&) = delete;

private:
    IXpCritSec* m_lock;
};

// The chip-interface output a receive mode needs: transport packets (0, 2), anything
// else (1, 3); GSE takes no extra bits.
KVAPI_RESULT PsChipOutput(int mode, KvSi2166Config* config)
{
    // The low five bits pick the format and the higher bits are options: mode 50 (0x32) gives 18,
    // a transport mode, and selects {0, 2}.
    const int low = mode & 0x1F;
    if (low == 17 || low == 18 || low == 19 || low == 20 || low == 25) {
        *config = {0, 2};
        return KVAPI_OK;
    }
    if (low == KVAPI_RXMODE_GSE && mode != KVAPI_RXMODE_GSE)
        return KVAPI_E_NOT_SUPPORTED;
    *config = {1, 3};
    return KVAPI_OK;
}

} // namespace

DemodInpChannelPs_Bb2::DemodInpChannelPs_Bb2(int port) : DemodInpChannel_Bb2(port)
{
    // A constructor cannot return an error, so a failed lock is left null and an exclusive attach
    // later reports it as KVAPI_E_OUT_OF_MEM.
    m_Lock = Xp::Instance().CreateCritSec();
    if (m_Lock == nullptr || m_Lock->Create() != KVAPI_OK)
        m_Lock.reset();
}

DemodInpChannelPs_Bb2::~DemodInpChannelPs_Bb2()
{
    // Detach comes before Close because the worker takes this lock in PollRx until ReleaseHw has
    // stopped it.
    Detach();
    if (m_Lock != nullptr)
        m_Lock->Close();
}

KVAPI_RESULT DemodInpChannelPs_Bb2::GetS2StreamSelection(KvDvbS2StreamSel* selection)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    if (selection == nullptr)
        return KVAPI_E_INVALID_ARG;
    return m_Client->GetS2Selection(selection);
}

KVAPI_RESULT DemodInpChannelPs_Bb2::SetS2StreamSelection(const KvDvbS2StreamSel& selection)
{
    // Unlike in the L3 channel, -1 is refused here, and -2 is the one negative value let through.
    if (selection.m_Isi != -2 && (selection.m_Isi < 0 || selection.m_Isi > 255))
        return KVAPI_E_PLP_ID;
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    return m_Client->SetS2Selection(selection);
}

// Whatever af held before is given back first. After a failure af may still be set with held
// false, a state that DropAf cleans up.
KVAPI_RESULT DemodInpChannelPs_Bb2::TakeAf(std::unique_ptr<KvAf>& af, int afId, bool& held)
{
    DropAf(af, held);
    af = std::make_unique<KvAf>();
    KVAPI_RESULT r = af->InitUnnamed(afId, GetCoreProxy(), Port());
    if (r == KVAPI_OK) {
        r = af->ExclusiveAccess(1);
        held = r == KVAPI_OK;
    }
    return r;
}

// Can be called repeatedly and on a null af; access is given back only if it was taken, and before
// the object goes.
void DemodInpChannelPs_Bb2::DropAf(std::unique_ptr<KvAf>& af, bool& held)
{
    if (af != nullptr && held)
        af->ExclusiveAccess(2);
    held = false;
    af.reset();
}

KVAPI_RESULT DemodInpChannelPs_Bb2::AttachHw(Device* device, bool exclusive)
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!exclusive)
        return KVAPI_OK;
    if (m_Lock == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    // The order matters: CreatePals needs both functions, and StartRx needs the proxies that
    // CreatePals fetches.
    KVAPI_RESULT r = TakeAf(m_ChipAf, kChipAfId, m_ChipHeld);
    if (r == KVAPI_OK)
        r = TakeAf(m_DmaAf, kDmaAfId, m_DmaHeld);
    if (r == KVAPI_OK)
        r = CreatePals();
    if (r == KVAPI_OK)
        r = StartRx();
    return r;  // the base detaches on a failure
}

KVAPI_RESULT DemodInpChannelPs_Bb2::CreatePals()
{
    if (const KVAPI_RESULT r = m_ChipAf->GetPal("", &m_Chip); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = m_DmaAf->GetPal("", &m_Dma); r != KVAPI_OK)
        return r;
    return m_DmaAf->GetPal("", &m_Fifo);
}

KVAPI_RESULT DemodInpChannelPs_Bb2::StartRx()
{
    if (const KVAPI_RESULT r = PrepareRxDma(m_Dma, m_Fifo, kDmaSize); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = m_Chip->SetOperationalMode(0); r != KVAPI_OK)
        return r;
    // The output starts out as transport packets; HwSetRxMode changes it when another mode is
    // chosen.
    if (const KVAPI_RESULT r = m_Chip->SetEnable({0, 2}); r != KVAPI_OK)
        return r;
    // Held until the return, so the worker's first PollRx cannot run before the setup is complete.
    PsLockHold hold(m_Lock.get());
    m_Converter = std::make_unique<PsFmtConverter>(&m_Handler);
    m_Ring = std::make_unique<RingBuffer>(kRingSize);
    if (!m_Ring->Exists())
        return KVAPI_E_OUT_OF_MEM;
    m_Converter->SetRxMode(GetRxModeState());
    m_Converter->Restart();
    // The worker starts last because PollRx uses the converter and the ring. It converts nothing
    // until the receive control state becomes 1.
    return m_RxWorker.Start([](void* self) { static_cast<DemodInpChannelPs_Bb2*>(self)->PollRx(); }, this);
}

KVAPI_RESULT DemodInpChannelPs_Bb2::PollRx()
{
    if (m_Lock == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    PsLockHold hold(m_Lock.get());
    // An idle or partly built channel is not an error: the worker keeps polling and the queries
    // still get their answer.
    if (GetRxControlState() != 1 || m_Dma == nullptr || m_Converter == nullptr || m_Ring == nullptr)
        return KVAPI_OK;
    // Three units in sync, at least one whole record while searching.
    int unused = 0;
    // The converter owns the buffer that the DMA data is copied into; the size is asked for
    // separately below.
    uint8_t* copy = m_Converter->GetReadChunk(&unused);
    // A callable rather than a fixed number, because the wanted size changes when the converter
    // gains or loses sync.
    auto chunk = [this] {
        int size = 0;
        m_Converter->GetReadChunk(&size);
        return std::max(size, PsFmtConverter::kMaxRecord);
    };
    DemodPumpRing(*m_Dma, copy, chunk, [this](const uint8_t* data, int length, int* consumed) {
        m_Converter->ProcessBuffer(data, length, consumed);
    });
    m_Fifo->UpdateFlags();
    return KVAPI_OK;
}

// With a callback there is no ring to fill, so the space is unlimited. Otherwise it is the ring's
// free space, at most 8388608 bytes, which fits an int.
int DemodInpChannelPs_Bb2::PsHandler::GetFreeSpace()
{
    if (m_Ch.m_Delivery)
        return INT_MAX;
    return m_Ch.m_Ring != nullptr ? int(m_Ch.m_Ring->Free()) : 0;
}

// The time and tag reach the callback only; the ring path stores bare bytes.
void DemodInpChannelPs_Bb2::PsHandler::Write(const SecNsTime& time, int tag, const char* data, int numBytes)
{
    if (m_Ch.m_Delivery) {
        m_Ch.DeliverData(time, tag, reinterpret_cast<const uint8_t*>(data), numBytes);
        return;
    }
    if (m_Ch.m_Ring != nullptr && numBytes > 0)
        m_Ch.m_Ring->Put(reinterpret_cast<const uint8_t*>(data), size_t(numBytes));
}

KVAPI_RESULT DemodInpChannelPs_Bb2::HwGetFifoLoad(int* bytes)
{
    // Polling first makes the load include data still waiting in the DMA ring. PollRx also fails
    // on a null m_Lock, so the hold below gets a valid one.
    if (const KVAPI_RESULT r = PollRx(); r != KVAPI_OK)
        return r;
    PsLockHold hold(m_Lock.get());
    *bytes = m_Ring != nullptr ? int(m_Ring->Load()) : 0;
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannelPs_Bb2::HwGetMaxFifoSize(int* bytes)
{
    *bytes = int(kRingSize);
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannelPs_Bb2::HwGetFlags(int* status, int* latched)
{
    if (const KVAPI_RESULT r = PollRx(); r != KVAPI_OK)
        return r;
    PsLockHold hold(m_Lock.get());
    if (m_Fifo == nullptr || m_Converter == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    const KVAPI_RESULT r = m_Fifo->GetFlags(status, latched);
    if (r == KVAPI_OK) {
        // The converter's flags are added to those of the FIFO: a FIFO status of 2 and a converter
        // status of 4 give 6.
        int s = 0, l = 0;
        m_Converter->GetFlags(&s, &l);
        *status |= s;
        *latched |= l;
    }
    return r;
}

KVAPI_RESULT DemodInpChannelPs_Bb2::HwClearFlags(int flags)
{
    PsLockHold hold(m_Lock.get());
    if (m_Fifo == nullptr || m_Converter == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (const KVAPI_RESULT r = m_Fifo->ClearFlags(flags); r != KVAPI_OK)
        return r;
    // Bit by bit: value 2 the overflow flags, value 4 the sync-error flags.
    m_Converter->ClearFlags(flags & 2);
    // Passing the bits separately means a clear bit becomes a call with 0: flags 2 leads to calls
    // with 2 and then 0.
    m_Converter->ClearFlags(flags & 4);
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannelPs_Bb2::HwGetTsRateBps(int* bps)
{
    KvPcieProxyCORE* core = GetCoreProxy();
    if (core == nullptr || core->GetTod() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    SecNsTime now;
    // The clock is read before the lock is taken, so polling is not held up by the hardware
    // access.
    if (const KVAPI_RESULT r = core->GetTod()->GetTime(&now); r != KVAPI_OK)
        return r;
    PsLockHold hold(m_Lock.get());
    if (m_Converter == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    return m_Converter->GetTsRateBps(now, bps);
}

// Takes all the requested bytes or none. A negative count becomes a huge size_t and fails the load
// test as well.
KVAPI_RESULT DemodInpChannelPs_Bb2::HwRead(uint8_t* buffer, int bytes)
{
    if (m_Ring == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // The base read waited until the load covers the request; never take more.
    if (size_t(bytes) > m_Ring->Load())
        return KVAPI_E_INTERNAL;
    m_Ring->Take(buffer, size_t(bytes));
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannelPs_Bb2::HwReset(int mode)
{
    if (mode > 1)
        return KVAPI_E_INVALID_MODE;
    // Receiving goes idle first, since PollRx could otherwise refill the ring after it is cleared.
    // Modes 1 and below are treated alike.
    if (const KVAPI_RESULT r = DemodInpChannel_Bb2::SetRxControl(KVAPI_RXCTRL_IDLE); r != KVAPI_OK)
        return r;
    if (m_Ring != nullptr)
        m_Ring->Clear();
    // -1 has every bit set, so no flag is left out.
    return DemodInpChannel_Bb2::ClearFlags(-1);
}

KVAPI_RESULT DemodInpChannelPs_Bb2::HwSetRxMode(int mode)
{
    PsLockHold hold(m_Lock.get());
    if (GetRxControlState() != 0)
        return KVAPI_E_NOT_IDLE;
    if (m_Chip == nullptr || m_Converter == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    KvSi2166Config output;
    // Checked before the chip is touched, so an unsupported mode leaves the running setup as it
    // was.
    if (const KVAPI_RESULT r = PsChipOutput(mode, &output); r != KVAPI_OK)
        return r;
    // The chip interface is switched off while its output changes; HwSetRxControl turns it on
    // again.
    if (const KVAPI_RESULT r = m_Chip->SetOperationalMode(0); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = m_Chip->SetEnable(output); r != KVAPI_OK)
        return r;
    // Bytes converted under the old mode must not be read as data of the new one.
    if (m_Ring != nullptr)
        m_Ring->Clear();
    return m_Converter->SetRxMode(mode);
}

// A control of 1 starts reception and any other value stops it. Starting goes from the DMA back to
// the chip, so the receiving end is ready before data flows; stopping begins at the chip.
KVAPI_RESULT DemodInpChannelPs_Bb2::HwSetRxControl(int control)
{
    PsLockHold hold(m_Lock.get());
    if (m_Chip == nullptr || m_Converter == nullptr || m_Dma == nullptr || m_Ring == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (control == 1) {
        m_Ring->Clear();
        if (const KVAPI_RESULT r = DemodInpChannel_Bb2::ClearFlags(2); r != KVAPI_OK)
            return r;
        m_Converter->SetRxMode(GetRxModeState());
        // The DMA PAL has no flags of its own to clear: the FIFO's were cleared above.
        KVAPI_RESULT r = m_Dma->SetRxControl(1);
        if (r == KVAPI_OK)
            r = m_Fifo->SetOperationalMode(2);
        if (r == KVAPI_OK)
            r = m_Fifo->SetFifoConfig(1, 1);
        if (r == KVAPI_OK)
            r = m_Chip->SetOperationalMode(2);
        // This call takes m_Lock again on the same thread, so the lock must allow its owner to
        // re-enter. The error returned is that of the failed start.
        if (r != KVAPI_OK)
            HwSetRxControl(0);  // a failed start leaves nothing running
        return r;
    }
    KVAPI_RESULT first = KVAPI_OK;
    // The braced list runs all four calls from left to right before the loop looks at a result. If
    // the FIFO call fails, the DMA is still stopped and the FIFO's error is returned.
    for (const KVAPI_RESULT r : {m_Chip->SetOperationalMode(0), m_Fifo->SetOperationalMode(0),
                                 m_Dma->SetRxControl(0), m_Dma->ClearFifo()})
        if (first == KVAPI_OK && r != KVAPI_OK)
            first = r;
    m_Ring->Clear();
    DemodInpChannel_Bb2::ClearFlags(2);
    return first;
}

void DemodInpChannelPs_Bb2::ReleaseHw()
{
    // Without a lock StartRx was never reached, so there is no worker to stop. Otherwise it must
    // stop before the ring and converter it uses are freed.
    if (m_Lock != nullptr) {
        m_RxWorker.Release();
    }
    m_Ring.reset();
    m_Converter.reset();
    // Released whenever taken, also after a failed attach.
    DropAf(m_ChipAf, m_ChipHeld);
    DropAf(m_DmaAf, m_DmaHeld);
    // These point into the functions just dropped; PollRx and the hooks test for null.
    m_Chip = nullptr;
    m_Dma = nullptr;
    m_Fifo = nullptr;
}

} // namespace Kvapi
