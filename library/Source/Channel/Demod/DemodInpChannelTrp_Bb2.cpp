/*
 * Receives transport packets through a DMA channel, a burst FIFO and a format block, and turns the
 * received records into a byte stream for the reader. PollRx, run by the worker and by the load
 * and flag queries, pumps DMA data into the converter, which writes to TrpHandler. From there data
 * goes to the ring buffer or straight to a delivery; for ATSC 3.0 it passes through m_Alp first.
 * The channel's lock guards the state shared by worker and callers. An exclusive attach must come
 * first, since it creates the blocks, converter and ring.
 */
#include "Channel/Demod/DemodInpChannelTrp_Bb2.h"

#include <climits>

#include "Channel/Base/DemodRxPump.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Dma/KvPalBURSTFIFO_Rx.h"
#include "Proxy/Dma/KvPalCDMAC_Rx.h"
#include "Proxy/Core/KvPalTransparent.h"
#include "Proxy/Core/KvProxyCORE_TOD.h"
#include "Proxy/Asi/KvProxyTSRXFMT.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Xp.h"
#include "KvChannelCodes.h"

namespace Kvapi {

namespace {

constexpr int kTrpAfTsTrpRx = 30;

// Holds the channel's lock for a scope.
class TrpLockHold
{
public:
    // The lock must not be null; it is used without a test.
    explicit TrpLockHold(IXpCritSec* lock) : m_lock(lock) { m_lock->Lock(); }
    ~TrpLockHold() { m_lock->Unlock(); }
    TrpLockHold(const TrpLockHold&) = delete;
    TrpLockHold& operator=(const TrpLockHold&) = delete;

private:
    IXpCritSec* m_lock;
};

// The braced list is evaluated from left to right before the call, so every step in it runs even
// when an earlier one fails.
KVAPI_RESULT TrpFirstFailure(std::initializer_list<KVAPI_RESULT> results)
{
    for (const KVAPI_RESULT r : results)
        if (r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

} // namespace

DemodInpChannelTrp_Bb2::DemodInpChannelTrp_Bb2(int port) : DemodInpChannel_Bb2(port)
{
    // A constructor cannot return a failure, so a lock that cannot be created stays null and
    // AttachHw reports it.
    m_Lock = Xp::Instance().CreateCritSec();
    if (m_Lock == nullptr || m_Lock->Create() != KVAPI_OK)
        m_Lock.reset();
}

DemodInpChannelTrp_Bb2::~DemodInpChannelTrp_Bb2()
{
    // Detaching has to happen here, because the base destructor can no longer reach this class's
    // overrides. The lock is closed afterwards, as the worker's step uses it.
    Detach();
    if (m_Lock != nullptr)
        m_Lock->Close();
}

KVAPI_RESULT DemodInpChannelTrp_Bb2::AttachHw(Device* device, bool exclusive)
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    // A non-exclusive attach gets no blocks, converter, ring or worker, which is why the other
    // methods test these for null.
    if (!exclusive)
        return KVAPI_OK;
    if (m_Lock == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    m_Af = std::make_unique<KvAf>();
    KVAPI_RESULT r = m_Af->InitUnnamed(kTrpAfTsTrpRx, GetCoreProxy(), Port());
    if (r == KVAPI_OK) {
        r = m_Af->ExclusiveAccess(1);
        // Remembers whether access was really obtained, so that ReleaseHw gives back only what is
        // held.
        m_AfHeld = r == KVAPI_OK;
    }
    if (r == KVAPI_OK)
        r = CreatePals();
    if (r == KVAPI_OK)
        r = StartRx();
    return r;  // the base detaches on a failure
}

KVAPI_RESULT DemodInpChannelTrp_Bb2::CreatePals()
{
    if (const KVAPI_RESULT r = m_Af->GetPal("", &m_Dma); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = m_Af->GetPal("", &m_Fifo); r != KVAPI_OK)
        return r;
    return m_Af->GetPal("", &m_Format);
}

KVAPI_RESULT DemodInpChannelTrp_Bb2::StartRx()
{
    if (const KVAPI_RESULT r = PrepareRxDma(m_Dma, m_Fifo, kDmaSize); r != KVAPI_OK)
        return r;
    // Held until the method returns, so the worker's first step waits even though the worker is
    // started in the last line.
    TrpLockHold hold(m_Lock.get());
    // The format block is configured in mode 0 and then put in mode 1; HwSetRxControl moves it to
    // mode 2 when reception starts.
    KVAPI_RESULT r = m_Format->SetOperationalMode(0);
    if (r == KVAPI_OK)
        r = m_Format->SetParam6(0);
    if (r == KVAPI_OK)
        r = m_Format->SetRawMode(0);
    if (r == KVAPI_OK)
        r = m_Format->SetOperationalMode(1);
    if (r != KVAPI_OK)
        return r;
    m_Converter = std::make_unique<TrpFmtConverter>(&m_TrpHandler);
    m_Ring = std::make_unique<RingBuffer>(kRingSize);
    if (!m_Ring->Exists())
        return KVAPI_E_OUT_OF_MEM;
    m_Converter->SetRxMode(GetRxModeState());
    m_Converter->ClearFlags(255);
    return m_RxWorker.Start([](void* self) { static_cast<DemodInpChannelTrp_Bb2*>(self)->PollRx(); }, this);
}

void DemodInpChannelTrp_Bb2::StoreCurrentPars(const KvDemodPars& pars)
{
    // The worker's step reads them (ATSC 3.0 or not).
    if (m_Lock == nullptr) {
        // Without a lock AttachHw refuses to set up reception, so no worker can be reading the
        // parameters.
        m_CurrentPars = pars;
        return;
    }
    TrpLockHold hold(m_Lock.get());
    m_CurrentPars = pars;
}

// Returns KVAPI_OK without moving data while reception is off or not set up, so callers can poll
// in any state once the lock exists.
KVAPI_RESULT DemodInpChannelTrp_Bb2::PollRx()
{
    if (m_Lock == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    TrpLockHold hold(m_Lock.get());
    if (GetRxControlState() != 1 || m_Dma == nullptr || m_Converter == nullptr || m_Ring == nullptr)
        return KVAPI_OK;
    // The transfer size follows the converter's state: kScratchSize while it is out of sync,
    // kRecordSize once it has sync.
    auto chunk = [this] {
        return m_Converter->IsOutOfSync() ? TrpFmtConverter::kScratchSize : TrpFmtConverter::kRecordSize;
    };
    DemodPumpRing(*m_Dma, reinterpret_cast<uint8_t*>(m_Converter->Scratch()), chunk,
                  [this](const uint8_t* data, int length, int* consumed) {
                      m_Converter->Convert(reinterpret_cast<const char*>(data), length, *consumed);
                  });
    m_Fifo->UpdateFlags();
    return KVAPI_OK;
}

int DemodInpChannelTrp_Bb2::TrpHandler::GetFreeSpace()
{
    if (m_Ch.IsAtsc3()) {
        // Bytes already waiting in m_Alp still need room at the output, so they are subtracted.
        // With 1000 bytes free and 1200 waiting the result is -200, reported as 0.
        const int free = m_Ch.m_AlpHandler.GetFreeSpace() - m_Ch.m_Alp.GetFill();
        return free < 0 ? 0 : free;
    }
    // A delivery takes the data directly and the ring is not used, so its free space sets no
    // limit.
    if (m_Ch.m_Delivery)
        return INT_MAX;
    return m_Ch.m_Ring != nullptr ? int(m_Ch.m_Ring->Free()) : 0;
}

void DemodInpChannelTrp_Bb2::TrpHandler::Write(const SecNsTime& time, int tag, const char* data, int numBytes)
{
    if (m_Ch.IsAtsc3()) {
        // One whole packet per call; stamps and padding are written apart and dropped.
        if (numBytes >= 188 && uint8_t(data[0]) == 0x47) {
            // Missing ATSC 3.0 parameters count as m_Ainca being off.
            const KvDemodAtsc3Pars* pars = m_Ch.m_CurrentPars.GetAtsc3Pars();
            m_Ch.m_Alp.AddPacket(reinterpret_cast<const uint8_t*>(data), &time,
                                 pars != nullptr && pars->m_Ainca ? 1 : 0);
        }
        // Returns for dropped pieces too, so unprocessed ATSC 3.0 input never reaches the delivery
        // or the ring.
        return;
    }
    if (m_Ch.m_Delivery) {
        m_Ch.DeliverData(time, tag, reinterpret_cast<const uint8_t*>(data), numBytes);
        return;
    }
    m_Ch.Store(data, numBytes);
}

int DemodInpChannelTrp_Bb2::AlpHandler::GetFreeSpace()
{
    if (m_Ch.m_Delivery)
        return INT_MAX;
    return m_Ch.m_Ring != nullptr ? int(m_Ch.m_Ring->Free()) : 0;
}

void DemodInpChannelTrp_Bb2::AlpHandler::Write(const SecNsTime& time, int tag, const char* data, int numBytes)
{
    if (m_Ch.m_Delivery) {
        m_Ch.DeliverData(time, tag, reinterpret_cast<const uint8_t*>(data), numBytes);
        return;
    }
    m_Ch.Store(data, numBytes);
}

void DemodInpChannelTrp_Bb2::Store(const char* data, int numBytes)
{
    // The sign test matters because a negative count would become a huge size_t.
    if (m_Ring != nullptr && numBytes > 0)
        m_Ring->Put(reinterpret_cast<const uint8_t*>(data), size_t(numBytes));
}

KVAPI_RESULT DemodInpChannelTrp_Bb2::HwGetFifoLoad(int* bytes)
{
    // Polling first makes the load include data still waiting in the DMA buffer. PollRx takes and
    // releases the lock itself and fails when there is none, so the lock can be used below.
    if (const KVAPI_RESULT r = PollRx(); r != KVAPI_OK)
        return r;
    TrpLockHold hold(m_Lock.get());
    *bytes = m_Ring != nullptr ? int(m_Ring->Load()) : 0;
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannelTrp_Bb2::HwGetMaxFifoSize(int* bytes)
{
    *bytes = int(kRingSize);
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannelTrp_Bb2::HwGetFlags(int* status, int* latched)
{
    if (const KVAPI_RESULT r = PollRx(); r != KVAPI_OK)
        return r;
    TrpLockHold hold(m_Lock.get());
    if (m_Fifo == nullptr || m_Converter == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // The FIFO's flags and the converter's are merged bit by bit: 2 from one and 1 from the other
    // give 3.
    const KVAPI_RESULT r = m_Fifo->GetFlags(status, latched);
    if (r == KVAPI_OK) {
        int s = 0, l = 0;
        m_Converter->GetFlags(s, l);
        *status |= s;
        *latched |= l;
    }
    return r;
}

KVAPI_RESULT DemodInpChannelTrp_Bb2::HwClearFlags(int flags)
{
    TrpLockHold hold(m_Lock.get());
    if (m_Fifo == nullptr || m_Converter == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    const KVAPI_RESULT r = m_Fifo->ClearFlags(flags);
    // The converter's flags are left alone when clearing the FIFO's fails.
    if (r == KVAPI_OK)
        m_Converter->ClearFlags(flags);
    return r;
}

KVAPI_RESULT DemodInpChannelTrp_Bb2::HwGetTsRateBps(int* bps)
{
    // The rate is worked out against the device's time of day, so a device without that clock
    // cannot support it.
    KvPcieProxyCORE* core = GetCoreProxy();
    if (core == nullptr || core->GetTod() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    SecNsTime now;
    if (const KVAPI_RESULT r = core->GetTod()->GetTime(&now); r != KVAPI_OK)
        return r;
    TrpLockHold hold(m_Lock.get());
    if (m_Converter == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    return m_Converter->GetTsRateBps(now, *bps);
}

// The count is compared as size_t, so a negative one becomes huge and is refused just like one
// above the load.
KVAPI_RESULT DemodInpChannelTrp_Bb2::HwRead(uint8_t* buffer, int bytes)
{
    if (m_Ring == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // The base read waited until the load covers the request; never take more.
    if (size_t(bytes) > m_Ring->Load())
        return KVAPI_E_INTERNAL;
    m_Ring->Take(buffer, size_t(bytes));
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannelTrp_Bb2::HwReset(int mode)
{
    if (mode > 1)
        return KVAPI_E_INVALID_MODE;
    // Reception is stopped before the ring is emptied, otherwise a poll could fill it again. Modes
    // 0 and 1 take the same path.
    if (const KVAPI_RESULT r = DemodInpChannel_Bb2::SetRxControl(KVAPI_RXCTRL_IDLE); r != KVAPI_OK)
        return r;
    if (m_Ring != nullptr)
        m_Ring->Clear();
    return DemodInpChannel_Bb2::ClearFlags(-1);
}

// Allowed only while idle. Only mode 20 turns raw mode on. The converter is switched last, so it
// keeps its previous mode if the format block fails, and the ring is emptied so that data of two
// modes never mixes.
KVAPI_RESULT DemodInpChannelTrp_Bb2::HwSetRxMode(int mode)
{
    TrpLockHold hold(m_Lock.get());
    if (GetRxControlState() != 0)
        return KVAPI_E_NOT_IDLE;
    if (m_Format == nullptr || m_Converter == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    KVAPI_RESULT r = m_Format->SetOperationalMode(0);
    if (r == KVAPI_OK)
        r = m_Format->SetRawMode(mode == 20 ? 1 : 0);
    if (r == KVAPI_OK)
        r = m_Format->SetOperationalMode(1);
    if (r != KVAPI_OK)
        return r;
    if (m_Ring != nullptr)
        m_Ring->Clear();
    return m_Converter->SetRxMode(mode);
}

KVAPI_RESULT DemodInpChannelTrp_Bb2::HwSetRxControl(int control)
{
    TrpLockHold hold(m_Lock.get());
    if (m_Format == nullptr || m_Converter == nullptr || m_Dma == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (control == 1) {
        // Leftovers of an earlier run are removed from the ring, m_Alp and the flags before any
        // block is started.
        if (m_Ring != nullptr)
            m_Ring->Clear();
        m_Alp.Reset();
        if (const KVAPI_RESULT r = m_Fifo->ClearFlags(2); r != KVAPI_OK)
            return r;
        m_Converter->ClearFlags(2);
        if (const KVAPI_RESULT r = m_Converter->SetRxMode(GetRxModeState()); r != KVAPI_OK)
            return r;
        // The blocks start from the receiving end, DMA, then FIFO, then format block, so each has
        // its consumer running before data arrives.
        KVAPI_RESULT r = m_Dma->SetRxControl(1);
        if (r == KVAPI_OK)
            r = m_Fifo->SetOperationalMode(2);
        if (r == KVAPI_OK)
            r = m_Fifo->SetFifoConfig(1, 1);
        if (r == KVAPI_OK)
            r = m_Format->SetOperationalMode(2);
        // Any of the steps may have failed, so all three blocks are put back in reverse order. The
        // results of this are ignored and the caller gets the original failure.
        if (r != KVAPI_OK) {
            // Back to idle: the hardware as for a stop.
            m_Format->SetOperationalMode(1);
            m_Fifo->SetOperationalMode(0);
            m_Dma->SetRxControl(0);
        }
        return r;
    }
    // Control values other than 1 end up here. Data stops at the format block first, and the DMA
    // buffer is emptied last.
    const KVAPI_RESULT r = TrpFirstFailure({m_Format->SetOperationalMode(1), m_Fifo->SetOperationalMode(0),
                                            m_Dma->SetRxControl(0), m_Dma->ClearFifo()});
    // Data not yet read is lost on a stop.
    if (m_Ring != nullptr)
        m_Ring->Clear();
    m_Fifo->ClearFlags(2);
    m_Converter->ClearFlags(2);
    return r;
}

void DemodInpChannelTrp_Bb2::ReleaseHw()
{
    if (m_Lock != nullptr) {
        // The worker has to end first, because its step uses the ring, the converter and the
        // blocks released below.
        m_RxWorker.Release();
    }
    m_Ring.reset();
    m_Converter.reset();
    // Access must be given back while m_Af still exists. The tests also cover an attach that
    // failed halfway.
    if (m_Af != nullptr && m_AfHeld)
        m_Af->ExclusiveAccess(2);
    m_AfHeld = false;
    m_Af.reset();
    // These pointers were obtained from m_Af, so they are cleared along with it and not deleted
    // here; PollRx then sees null and does nothing.
    m_Dma = nullptr;
    m_Fifo = nullptr;
    m_Format = nullptr;
}

} // namespace Kvapi
