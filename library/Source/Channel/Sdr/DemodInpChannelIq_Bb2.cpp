/*
 * Receives I/Q samples by DMA and hands them out either raw or through a software demodulator
 * built on the same receive path. In raw mode a worker and the load and flag queries move data
 * from the DMA ring to m_Ring under m_Lock, and reads take it from there; with the demodulator
 * active, calls go to m_SwDemod instead. Tune chooses between the two from the parameters and
 * stores them in m_CurrentPars, which the worker checks before it touches any data. The service
 * behind m_Client sets the tuner and supplies the RF levels. An exclusive attach has to build the
 * receive path, ring and demodulator before any of this works.
 */
#include "Channel/Sdr/DemodInpChannelIq_Bb2.h"

#include <algorithm>
#include <vector>

#include "Bb2/Bb2SdrRxUtils.h"
#include "Channel/Sdr/IqDemodRxChannel.h"
#include "KvChannelCodes.h"
#include "KvStatistic.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

constexpr int kIqChDeviceTuned = 5923;   // the service tunes I/Q itself
constexpr int kIqChDeviceTraits = 5376;  // traits built in code
constexpr int32_t kIqChRfLevelChan = 5;
constexpr int32_t kIqChRfLevelUncalib = 7;
constexpr int32_t kIqChMaxStatistics = 4096;  // bound on a count the service reports
// Bandwidth asked of the service for DVB-S, the same for every sample rate that is chosen.
constexpr int32_t kIqChDvbSBandwidth5923 = 80000000;

// Holds the lock for one scope, so the early returns below release it too. The pointer must not be
// null, because the constructor locks through it at once.
class IqChLockHold
{
public:
    explicit IqChLockHold(IXpCritSec* lock) : m_lock(lock) { m_lock->Lock(); }
    ~IqChLockHold() { m_lock->Unlock(); }
    IqChLockHold(const IqChLockHold&) = delete;
    IqChLockHold& operator=(const IqChLockHold&) = delete;

private:
    IXpCritSec* m_lock;
};

// Builds a trait from low and high pairs. A single permitted value is written as a range with
// equal ends, as the bandwidths in AttachHw are.
KvBb2TraitValue IqChRanges(const char* name, std::initializer_list<KvBb2Range> ranges)
{
    KvBb2TraitValue t;
    t.m_Name = name;
    t.m_Kind = BB2_TRAIT_RANGES;
    t.m_Ranges.assign(ranges.begin(), ranges.end());
    return t;
}

} // namespace

// Takes the smallest listed rate that lies strictly above 1.35 times the symbol rate. A symbol
// rate of 27500000 needs 37125000 and gets 40000000; 60000000 would need 81000000, more than the
// largest rate, and fails. Zero yields 5000000, a negative rate fails, and *sampleRate is written
// on success only.
KVAPI_RESULT ChooseDvbSSampleRate5923(int symbolRate, int* sampleRate)
{
    if (sampleRate == nullptr)
        return KVAPI_E_INVALID_ARG;
    const double need = 1.35 * double(symbolRate);
    if (need < 0)
        return KVAPI_E_INVALID_SYMRATE;
    // The rates must stay in ascending order, since the first one that is large enough wins.
    for (const int rate : {5000000, 10000000, 20000000, 40000000, 80000000}) {
        if (need < double(rate)) {
            *sampleRate = rate;
            return KVAPI_OK;
        }
    }
    return KVAPI_E_INVALID_SYMRATE;
}

DemodInpChannelIq_Bb2::DemodInpChannelIq_Bb2(int port) : DemodInpChannel_Bb2(port)
{
    // A constructor cannot return an error, so a lock that could not be made is left null. An
    // exclusive attach and Tune then report KVAPI_E_OUT_OF_MEM.
    m_Lock = Xp::Instance().CreateCritSec();
    if (m_Lock == nullptr || m_Lock->Create() != KVAPI_OK)
        m_Lock.reset();
}

DemodInpChannelIq_Bb2::~DemodInpChannelIq_Bb2()
{
    // Has to come before the lock is closed, as the worker's callback takes that lock. Virtual
    // calls made from here reach this class's ReleaseHw and no longer a derived one, so a derived
    // class with its own release must detach in its own destructor.
    Detach();
    if (m_Lock != nullptr)
        m_Lock->Close();
}

// Shared answer of the calls this channel does not offer. The attach check comes first, so a
// detached channel reports that error rather than KVAPI_E_NOT_SUPPORTED.
KVAPI_RESULT DemodInpChannelIq_Bb2::NotSupportedWhenAttached()
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    return KVAPI_E_NOT_SUPPORTED;
}

// A non-exclusive attach ends after the device check: it gets no receive path, ring, demodulator
// or worker. An exclusive one builds them in order of dependence, the receive path first because
// the demodulator is created from it.
KVAPI_RESULT DemodInpChannelIq_Bb2::AttachHw(Device* device, bool exclusive)
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!exclusive)
        return KVAPI_OK;
    if (m_Lock == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    m_Rx = std::make_unique<IqDemodRxChannel>();
    if (const KVAPI_RESULT r = m_Rx->Open(device, Port() + 1, true, kDmaSize); r != KVAPI_OK)
        return r;  // the base detaches on a failure
    // The worker may run from here on. The members set further down, m_Traits and m_Frequency, are
    // not read by its callback.
    if (const KVAPI_RESULT r = StartRx(); r != KVAPI_OK)
        return r;
    // The attributes are in MHz, with the lower limit in entry 3 and the upper one in entry 2. The
    // cast comes before the multiplication because 3000 MHz is already 3000000000 Hz, too much for
    // a 32-bit int.
    const int64_t low = int64_t(m_Attributes[3]) * 1000000;
    const int64_t high = int64_t(m_Attributes[2]) * 1000000;
    // Other device types keep m_Traits null. Both tuning paths then refuse, except for type 5923,
    // which needs no tuning plan from here.
    if (GetTypeNumber() == kIqChDeviceTraits) {
        SdrRxTraits traits;
        traits.m_RfFreq = IqChRanges("RX_RFFREQ", {{low, high}});
        traits.m_Bandwidth = IqChRanges("RX_BANDWIDTH", {{1700000, 1700000},
                                                         {5000000, 5000000},
                                                         {6000000, 6000000},
                                                         {7000000, 7000000},
                                                         {8000000, 8000000}});
        traits.m_SampleRate = IqChRanges("RX_SAMPLRATE", {{156250, 40000000}});
        m_Traits = std::make_unique<Bb2SdrRxUtils>(traits);
    }
    // Gives SetDemodPars a valid frequency to tune to before the caller has chosen one.
    m_Frequency = low;
    return KVAPI_OK;
}

// The ring and the demodulator are made before the worker starts, since its callback uses the ring
// straight away. The lambda captures nothing so that it converts to a plain function pointer; the
// object travels as the context argument.
KVAPI_RESULT DemodInpChannelIq_Bb2::StartRx()
{
    m_Ring = std::make_unique<RingBuffer>(kRingSize);
    if (!m_Ring->Exists())
        return KVAPI_E_OUT_OF_MEM;
    m_SwDemod = CreateIqSwDemod(m_Rx.get());
    return m_RxWorker.Start([](void* self) { static_cast<DemodInpChannelIq_Bb2*>(self)->PollRx(); }, this);
}

void DemodInpChannelIq_Bb2::ReleaseHw()
{
    // The worker goes first, because its callback uses m_Ring and m_Rx, which are destroyed below.
    m_RxWorker.Release();
    m_Ring.reset();
    m_SwDemod.reset();  // it reads the receive path
    if (m_Rx != nullptr)
        m_Rx->Close();
    m_Rx.reset();
    m_Traits.reset();
}

// Moves what fits from the DMA ring to m_Ring. Besides the worker, HwGetFifoLoad and HwGetFlags
// call it from the caller's thread; the lock keeps two of them from copying the same bytes. Having
// nothing to do counts as success.
KVAPI_RESULT DemodInpChannelIq_Bb2::PollRx()
{
    if (m_Lock == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    IqChLockHold hold(m_Lock.get());
    // Data is taken only while receiving with I/Q parameters. With other parameters the samples
    // must stay where they are, because the software demodulator reads the same receive path.
    if (!IsAttached() || GetRxControlState() != 1 || !m_CurrentPars.IsIq() || m_Rx == nullptr ||
        m_Ring == nullptr)
        return KVAPI_OK;
    int load = 0, contiguous = 0;
    uint8_t* at = m_Rx->GetReadPtr(&load, &contiguous);
    if (at == nullptr || load <= 0)
        return KVAPI_OK;
    // The free space is sampled once. Room that a reader makes during the copy is used at the next
    // poll.
    int64_t budget = int64_t(m_Ring->Free());
    if (budget <= 3)
        return KVAPI_OK;
    // More than one round is needed when the data wraps around the end of the DMA buffer. With
    // 1000 bytes loaded, 600 of them contiguous, and ample room, the steps are 600 and 400. With
    // room for only 10 bytes the first step is 8, and the 2 left over round down to 0 and end the
    // loop.
    while (at != nullptr && load > 0 && budget > 0) {
        // Whole 32-bit words only; what does not fit stays in the DMA ring.
        const int step = int(std::min<int64_t>(budget, std::min(contiguous, load))) & ~3;
        if (step <= 0)
            break;
        // Copied before SkipData, which gives the space back to the DMA ring, where new samples
        // may overwrite it.
        m_Ring->Put(at, size_t(step));
        if (const KVAPI_RESULT r = m_Rx->SkipData(step); r != KVAPI_OK)
            return r;
        budget -= step;
        at = m_Rx->GetReadPtr(&load, &contiguous);
    }
    return KVAPI_OK;
}

// The demodulator is asked without taking m_Lock; only direct use of m_Rx is guarded by it.
KVAPI_RESULT DemodInpChannelIq_Bb2::HwClearFlags(int flags)
{
    if (IsSwDemodActive())
        return m_SwDemod->ClearFlags(flags);
    IqChLockHold hold(m_Lock.get());
    if (m_Rx == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    return m_Rx->ClearFlags(flags);
}

KVAPI_RESULT DemodInpChannelIq_Bb2::HwGetFifoLoad(int* bytes)
{
    if (IsSwDemodActive()) {
        *bytes = m_SwDemod->GetFifoLoad();
        return KVAPI_OK;
    }
    // Polling here counts samples that are still in the DMA ring, without waiting for the worker's
    // next turn.
    if (const KVAPI_RESULT r = PollRx(); r != KVAPI_OK)
        return r;
    *bytes = m_Ring != nullptr ? int(m_Ring->Load()) : 0;
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannelIq_Bb2::HwGetFlags(int* status, int* latched)
{
    if (IsSwDemodActive())
        return m_SwDemod->GetFlags(*status, *latched);
    if (const KVAPI_RESULT r = PollRx(); r != KVAPI_OK)
        return r;
    // PollRx has released its own hold by now, so the lock is taken a second time in sequence and
    // not nested.
    IqChLockHold hold(m_Lock.get());
    if (m_Rx == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    return m_Rx->GetFlags(status, latched);
}

KVAPI_RESULT DemodInpChannelIq_Bb2::HwGetMaxFifoSize(int* bytes)
{
    *bytes = IsSwDemodActive() ? m_SwDemod->GetFifoSize() : int(kRingSize);
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannelIq_Bb2::HwGetTsRateBps(int* bitRate)
{
    // Raw I/Q carries no transport stream, so there is a rate to report only while the demodulator
    // runs.
    if (!IsSwDemodActive())
        return KVAPI_E_NOT_SUPPORTED;
    return m_SwDemod->GetTsRateBps(*bitRate);
}

KVAPI_RESULT DemodInpChannelIq_Bb2::HwReset(int mode)
{
    if (!IsSwDemodActive())
        return KVAPI_E_NOT_IMPLEMENTED;
    return m_SwDemod->Reset(mode);
}

KVAPI_RESULT DemodInpChannelIq_Bb2::HwSetRxMode(int mode)
{
    if (!IsSwDemodActive())
        return KVAPI_E_NOT_SUPPORTED;
    return m_SwDemod->SetRxMode(mode);
}

KVAPI_RESULT DemodInpChannelIq_Bb2::HwSetSpectralInversion(bool inverted)
{
    if (!IsSwDemodActive())
        return KVAPI_E_NOT_SUPPORTED;
    return m_SwDemod->SetSpectralInversion(inverted ? 1 : 0);
}

// In raw mode a request is met in full or not at all: when the ring holds less, the call fails and
// the ring keeps its data.
KVAPI_RESULT DemodInpChannelIq_Bb2::HwRead(uint8_t* buffer, int bytes)
{
    if (IsSwDemodActive())
        return m_SwDemod->Read(buffer, bytes);
    if (m_Ring == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // The base read waited until the load covers the request; never take more.
    if (size_t(bytes) > m_Ring->Load())
        return KVAPI_E_INTERNAL;
    m_Ring->Take(buffer, size_t(bytes));
    return KVAPI_OK;
}

// In raw mode the lock is held throughout, so PollRx cannot put samples into the ring between the
// change of state and the clearing of the ring.
KVAPI_RESULT DemodInpChannelIq_Bb2::HwSetRxControl(int control)
{
    if (IsSwDemodActive())
        return m_SwDemod->SetRxControl(control);
    IqChLockHold hold(m_Lock.get());
    if (m_Rx == nullptr || m_Ring == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // The ring and flags are cleared before reception is switched on, so the first samples read
    // belong to the new run.
    if (control == 1) {
        m_Ring->Clear();
        if (const KVAPI_RESULT r = DemodInpChannel_Bb2::ClearFlags(2); r != KVAPI_OK)
            return r;
        return m_Rx->SetRxControl(KVAPI_RXCTRL_RCV);
    }
    // Stopping uses the opposite order: the hardware is switched first and the ring emptied
    // afterwards. A negative control never reaches the hardware, but the ring and flags are still
    // cleared and the error is returned.
    const KVAPI_RESULT r = control < 0 ? KVAPI_E_INVALID_ARG : m_Rx->SetRxControl(uint32_t(control));
    m_Ring->Clear();
    DemodInpChannel_Bb2::ClearFlags(2);
    return r;
}

// All six pointers are required in both modes. Without the demodulator the answers are fixed
// values and the hardware is not asked.
KVAPI_RESULT DemodInpChannelIq_Bb2::GetStatus(int* packetSize, int* invalidBytes, int* clockDetect,
                                              int* fourth, int* rateOk, int* sixth)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    if (packetSize == nullptr || invalidBytes == nullptr || clockDetect == nullptr ||
        fourth == nullptr || rateOk == nullptr || sixth == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (IsSwDemodActive())
        return m_SwDemod->GetStatus(*packetSize, *invalidBytes, *clockDetect, *fourth, *rateOk, *sixth);
    *packetSize = 2;
    *invalidBytes = -1;
    *clockDetect = 1;
    *fourth = -1;
    *rateOk = 1;
    *sixth = -1;
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannelIq_Bb2::BlindScan(int, int*, KvTransmitter*, int64_t, int64_t, int64_t)
{
    return NotSupportedWhenAttached();
}

KVAPI_RESULT DemodInpChannelIq_Bb2::StartBlindScan(void (*)(void*), void*, const KvDemodPars*, int64_t,
                                                   int64_t, int64_t)
{
    return NotSupportedWhenAttached();
}

KVAPI_RESULT DemodInpChannelIq_Bb2::CancelBlindScan() { return NotSupportedWhenAttached(); }

KVAPI_RESULT DemodInpChannelIq_Bb2::GetConstellationPoints(int, KvConstelPoint*, int)
{
    return NotSupportedWhenAttached();
}

// Goes through GetDemodPars, so both calls describe the same source, and only converts the result
// to the older four-value form.
KVAPI_RESULT DemodInpChannelIq_Bb2::GetDemodControl(int* modType, int* xtra0, int* xtra1, int* xtra2)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    KvDemodPars pars;
    if (const KVAPI_RESULT r = GetDemodPars(&pars); r != KVAPI_OK)
        return r;
    return pars.GetModControl(modType, xtra0, xtra1, xtra2);
}

KVAPI_RESULT DemodInpChannelIq_Bb2::GetDemodPars(KvDemodPars* pars)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The demodulator has to answer for itself: for DVB-S on type 5923 the service was tuned with
    // I/Q parameters and knows nothing of the DVB-S ones.
    if (IsSwDemodActive())
        return m_SwDemod->GetDemodControl(pars);
    return m_Client->GetDemodPars(pars);
}

KVAPI_RESULT DemodInpChannelIq_Bb2::GetPars(int count, KvPar* pars)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    if (!IsSwDemodActive())
        return KVAPI_E_NOT_SUPPORTED;
    return m_SwDemod->GetPars(count, pars);
}

// With the demodulator active the whole list goes to it first, then the RF level entries are
// replaced one at a time by the service's values. The first failure ends the call, with the
// earlier entries already filled.
KVAPI_RESULT DemodInpChannelIq_Bb2::GetStatistics(int count, KvStatistic* statistics)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    if (count < 0 || (count > 0 && statistics == nullptr))
        return KVAPI_E_INVALID_ARG;
    if (!IsSwDemodActive())
        return m_Client->GetStatistics(count, statistics);
    if (const KVAPI_RESULT r = m_SwDemod->GetStatistics(count, statistics); r != KVAPI_OK)
        return r;
    // The RF levels always come from the hardware, through the service.
    for (int i = 0; i < count; i++) {
        const int32_t id = statistics[i].m_StatisticId;
        if (id != kIqChRfLevelChan && id != kIqChRfLevelUncalib)
            continue;
        // The entry has been through the demodulator, so its id is set afresh before it goes to
        // the service as a list of one.
        statistics[i].SetId(id);
        if (const KVAPI_RESULT r = m_Client->GetStatistics(1, &statistics[i]); r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

// Common checks of the stream selection calls, in the order attached, demodulator active, record
// present. The record is only compared with null, hence the untyped pointer.
KVAPI_RESULT DemodInpChannelIq_Bb2::CheckSwStreamSelection(const void* record)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    if (!IsSwDemodActive())
        return KVAPI_E_NOT_SUPPORTED;
    return record == nullptr ? KVAPI_E_INVALID_ARG : KVAPI_OK;
}

// Passes this as the record because it is never null; the callers hold their selection by
// reference and need only the other two checks. The values are copied to m_Pars in list order, so
// that order must suit the stream type and the list must fit the array. The lists passed below
// hold up to three values.
KVAPI_RESULT DemodInpChannelIq_Bb2::SetSwStream(int type, std::initializer_list<int32_t> pars)
{
    if (const KVAPI_RESULT r = CheckSwStreamSelection(this); r != KVAPI_OK)
        return r;
    KvStreamSelPars sel;
    sel.m_StreamId = 1;
    sel.m_StreamType = type;
    std::copy(pars.begin(), pars.end(), sel.m_Pars);
    return m_SwDemod->SetStreamSelection(sel);
}

KVAPI_RESULT DemodInpChannelIq_Bb2::GetStreamSelection(KvAtsc3StreamSel* sel)
{
    if (const KVAPI_RESULT r = CheckSwStreamSelection(sel); r != KVAPI_OK)
        return r;
    // Read into a local first, so the caller's record changes only on success. The other stream
    // types do the same.
    int plp = -1;
    const KVAPI_RESULT r = m_SwDemod->GetStreamSelectionType1(plp);
    if (r == KVAPI_OK)
        sel->m_PlpId = plp;
    return r;
}

KVAPI_RESULT DemodInpChannelIq_Bb2::GetStreamSelection(KvDvbC2StreamSel* sel)
{
    if (const KVAPI_RESULT r = CheckSwStreamSelection(sel); r != KVAPI_OK)
        return r;
    int dslice = -1, plp = -1, common = -1;
    const KVAPI_RESULT r = m_SwDemod->GetStreamSelectionType7(dslice, plp, common);
    if (r == KVAPI_OK)
        *sel = {dslice, plp, common};
    return r;
}

KVAPI_RESULT DemodInpChannelIq_Bb2::GetStreamSelection(KvDvbT2StreamSel* sel)
{
    if (const KVAPI_RESULT r = CheckSwStreamSelection(sel); r != KVAPI_OK)
        return r;
    int plp = -1, common = -1;
    const KVAPI_RESULT r = m_SwDemod->GetStreamSelectionType16(plp, common);
    if (r == KVAPI_OK)
        *sel = {plp, common};
    return r;
}
KVAPI_RESULT DemodInpChannelIq_Bb2::GetStreamSelection(KvIsdbtStreamSel*) { return NotSupportedWhenAttached(); }
KVAPI_RESULT DemodInpChannelIq_Bb2::GetStreamSelection(KvDvbTStreamSel* sel)
{
    if (const KVAPI_RESULT r = CheckSwStreamSelection(sel); r != KVAPI_OK)
        return r;
    // DVB-T has no ids to return: the result code is the whole answer and the record is left
    // untouched.
    return m_SwDemod->GetStreamSelectionType15();
}
KVAPI_RESULT DemodInpChannelIq_Bb2::GetS2StreamSelection(KvDvbS2StreamSel*) { return NotSupportedWhenAttached(); }
KVAPI_RESULT DemodInpChannelIq_Bb2::GetSupportedPars(int* count, KvPar* pars)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    if (!IsSwDemodActive())
        return KVAPI_E_NOT_SUPPORTED;
    if (count == nullptr)
        return KVAPI_E_INVALID_ARG;
    return m_SwDemod->GetSupportedPars(*count, pars);
}

// Joins two lists: the demodulator's statistics come first, then the RF levels the service offers.
// On entry *count is the room in the caller's list, on return the number of entries written. With
// room for 10, 8 from the demodulator and both RF levels, it returns 10; with room for 9 the
// second RF level gives KVAPI_E_BUF_TOO_SMALL.
KVAPI_RESULT DemodInpChannelIq_Bb2::GetSupportedStatistics(int* count, KvStatistic* statistics)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    if (count == nullptr || *count < 0 || (*count > 0 && statistics == nullptr))
        return KVAPI_E_INVALID_ARG;
    // Kept aside because *count is reused below as the number of entries written.
    const int capacity = *count;
    if (IsSwDemodActive()) {
        if (const KVAPI_RESULT r = m_SwDemod->GetSupportedStatistics(*count, statistics); r != KVAPI_OK)
            return r;
        *count = std::clamp(*count, 0, capacity);
    } else {
        *count = 0;
    }
    // The service's list; only its RF levels are passed on. Without room of the caller's
    // the service's own count sizes the list, so a full caller list is told apart.
    int32_t listed = capacity;
    if (capacity == 0) {
        // A null list asks for the count alone.
        if (const KVAPI_RESULT r = m_Client->GetSupportedStatistics(&listed, nullptr); r != KVAPI_OK)
            return r;
        listed = std::clamp(listed, 0, kIqChMaxStatistics);
    }
    std::vector<KvStatistic> service(static_cast<size_t>(listed));
    if (listed > 0)
        if (const KVAPI_RESULT r = m_Client->GetSupportedStatistics(&listed, service.data()); r != KVAPI_OK)
            return r;
    // The second call may change the count again. Limiting it to the size of the vector keeps the
    // loop inside it.
    listed = std::clamp(listed, 0, int32_t(service.size()));
    for (int i = 0; i < listed; i++) {
        const int32_t id = service[size_t(i)].m_StatisticId;
        if (id != kIqChRfLevelChan && id != kIqChRfLevelUncalib)
            continue;
        // With no room at all, the first RF level found already ends here, so a null list is never
        // written to. *count stays at the number of entries filled.
        if (*count >= capacity)
            return KVAPI_E_BUF_TOO_SMALL;
        statistics[*count].SetId(id);
        ++*count;
    }
    return KVAPI_OK;
}

// Converts the four values to a parameter record and continues through SetDemodPars, so the change
// becomes a full retune.
KVAPI_RESULT DemodInpChannelIq_Bb2::SetDemodControl(int modType, int xtra0, int xtra1, int xtra2)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    KvDemodPars pars;
    if (const KVAPI_RESULT r = pars.SetModControl(modType, xtra0, xtra1, xtra2); r != KVAPI_OK)
        return r;
    return SetDemodPars(&pars);
}

KVAPI_RESULT DemodInpChannelIq_Bb2::SetDemodPars(const KvDemodPars* pars)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    // New parameters mean tuning again at the last frequency that was set successfully, or at the
    // lower limit of the range if there was none since an exclusive attach.
    return Tune(m_Frequency, pars);
}

KVAPI_RESULT DemodInpChannelIq_Bb2::SetErrorStatMode(int, int) { return NotSupportedWhenAttached(); }
KVAPI_RESULT DemodInpChannelIq_Bb2::SetPars(int count, const KvPar* pars)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    if (!IsSwDemodActive())
        return KVAPI_E_NOT_SUPPORTED;
    return m_SwDemod->SetPars(count, pars);
}

KVAPI_RESULT DemodInpChannelIq_Bb2::SetStreamSelection(const KvAtsc3StreamSel& sel)
{
    return SetSwStream(KVAPI_STREAM_ATSC3_PLP, {sel.m_PlpId});
}

KVAPI_RESULT DemodInpChannelIq_Bb2::SetStreamSelection(const KvDvbC2StreamSel& sel)
{
    // GetStreamSelection reads the three ids back in this same order.
    return SetSwStream(KVAPI_STREAM_DVBC2_PLP, {sel.m_DSliceId, sel.m_PlpId, sel.m_CommonPlpId});
}

KVAPI_RESULT DemodInpChannelIq_Bb2::SetStreamSelection(const KvDvbT2StreamSel& sel)
{
    return SetSwStream(KVAPI_STREAM_DVBT2_PLP, {sel.m_PlpId, sel.m_CommonPlpId});
}

KVAPI_RESULT DemodInpChannelIq_Bb2::SetStreamSelection(const KvDvbTStreamSel&)
{
    // The selection has nothing to pass on, so the list is empty and m_Pars keeps the values the
    // record was constructed with.
    return SetSwStream(KVAPI_STREAM_DVBT_TS, {});
}
KVAPI_RESULT DemodInpChannelIq_Bb2::SetS2StreamSelection(const KvDvbS2StreamSel&) { return NotSupportedWhenAttached(); }
KVAPI_RESULT DemodInpChannelIq_Bb2::SetServiceFlag(bool) { return NotSupportedWhenAttached(); }
KVAPI_RESULT DemodInpChannelIq_Bb2::SetServiceMode(int) { return NotSupportedWhenAttached(); }
KVAPI_RESULT DemodInpChannelIq_Bb2::CloseStream(int) { return NotSupportedWhenAttached(); }
KVAPI_RESULT DemodInpChannelIq_Bb2::GetOpenStreams(std::vector<KvStreamSelPars>*) { return NotSupportedWhenAttached(); }
KVAPI_RESULT DemodInpChannelIq_Bb2::OpenStream(const KvStreamSelPars&) { return NotSupportedWhenAttached(); }

// Changes the frequency without touching the demodulation parameters. An active demodulator is
// told before the tuner moves.
KVAPI_RESULT DemodInpChannelIq_Bb2::SetTunerFrequency(int64_t frequencyHz, int tunerId)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = CheckTunerFrequency(frequencyHz); r != KVAPI_OK)
        return r;
    if (IsSwDemodActive())
        if (const KVAPI_RESULT r = m_SwDemod->Tune(frequencyHz); r != KVAPI_OK)
            return r;
    if (const KVAPI_RESULT r = m_Client->SetTunerFrequency(frequencyHz, tunerId); r != KVAPI_OK)
        return r;
    // Stored only after every step has succeeded, because SetDemodPars tunes to this value again.
    m_Frequency = frequencyHz;
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannelIq_Bb2::Tune(int64_t frequencyHz, int modType, int xtra0, int xtra1, int xtra2)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    KvDemodPars pars;
    if (const KVAPI_RESULT r = pars.SetModControl(modType, xtra0, xtra1, xtra2); r != KVAPI_OK)
        return r;
    return Tune(frequencyHz, &pars);
}

// The other tuning calls that take parameters end up here. It stops a demodulator that cannot
// serve the new parameters, tunes along the raw or the software path, and records parameters and
// frequency only when that succeeded. After a failure m_CurrentPars and m_Frequency still hold the
// previous values.
KVAPI_RESULT DemodInpChannelIq_Bb2::Tune(int64_t frequencyHz, const KvDemodPars* pars)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Checked before anything is changed, since the lock is needed at the end to store the
    // parameters.
    if (m_Lock == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    // A running software demodulator stops first (it refuses while receiving).
    if (IsSwDemodActive() && (pars->IsIq() || !m_SwDemod->IsSwDemodType(*pars)))
        if (const KVAPI_RESULT r = m_SwDemod->StopDemod(); r != KVAPI_OK)
            return r;
    const KVAPI_RESULT r = pars->IsIq() ? TuneIq(frequencyHz, *pars) : TuneSoftware(frequencyHz, *pars);
    if (r != KVAPI_OK)
        return r;
    {
        // The worker reads the parameters under the lock.
        IqChLockHold hold(m_Lock.get());
        m_CurrentPars = *pars;
    }
    m_Frequency = frequencyHz;
    return KVAPI_OK;
}

// Sets up raw reception. The three checks come before any hardware call, so rejected parameters or
// frequencies leave the tuner as it was.
KVAPI_RESULT DemodInpChannelIq_Bb2::TuneIq(int64_t frequencyHz, const KvDemodPars& pars)
{
    if (const KVAPI_RESULT r = CheckDemodPars(pars); r != KVAPI_OK)
        return r;
    if (!IsDemodParsSupported(pars))
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = CheckTunerFrequency(frequencyHz); r != KVAPI_OK)
        return r;
    // On this type the service does the whole job, so no plan is made and no rate ratio is set on
    // the receive path.
    if (GetTypeNumber() == kIqChDeviceTuned)
        return m_Client->Tune(frequencyHz, pars);
    if (m_Traits == nullptr || m_Rx == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    SdrIqSettings iq;
    SdrTunerSettings tuner;
    if (const KVAPI_RESULT r = m_Traits->MakeTuningPlan(pars, &iq, &tuner); r != KVAPI_OK)
        return r;
    // Filled in by ConfigureTuner with the rate the front end really delivers, which is why the
    // ratio can be set only afterwards.
    int32_t frontEndRate = 0;
    if (const KVAPI_RESULT r = m_Client->ConfigureTuner(frequencyHz, tuner.m_TunerBandwidth, tuner.m_TunerStandard,
                                                        iq.m_IqBandwidth, iq.m_IqSampleRate, &frontEndRate, false);
        r != KVAPI_OK)
        return r;
    // The receive path decimates the front-end stream to the I/Q sample rate.
    if (const KVAPI_RESULT r = m_Rx->SetRateNumerator(iq.m_IqSampleRate); r != KVAPI_OK)
        return r;
    // An I/Q rate of 10000000 with a front-end rate of 40000000 makes a ratio of 1 to 4, one
    // sample out for every four in.
    return m_Rx->SetRateDenominator(frontEndRate);
}

// Sets up reception through the demodulator. It makes the same checks as TuneIq and also requires
// a demodulator that handles this type of parameters.
KVAPI_RESULT DemodInpChannelIq_Bb2::TuneSoftware(int64_t frequencyHz, const KvDemodPars& pars)
{
    if (const KVAPI_RESULT r = CheckDemodPars(pars); r != KVAPI_OK)
        return r;
    if (!IsDemodParsSupported(pars))
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = CheckTunerFrequency(frequencyHz); r != KVAPI_OK)
        return r;
    if (m_SwDemod == nullptr || !m_SwDemod->IsSwDemodType(pars))
        return KVAPI_E_NOT_SUPPORTED;
    if (GetTypeNumber() == kIqChDeviceTuned) {
        // DVB-S only: the service tunes I/Q at a sample rate the symbol rate chooses.
        if (pars.GetModType() != 0)
            return KVAPI_E_NOT_SUPPORTED;
        int sampleRate = 0;
        // A symbol rate of 22000000 needs 29700000, so the service is asked for 40000000 samples
        // per second.
        if (const KVAPI_RESULT r = ChooseDvbSSampleRate5923(pars.GetDvbSPars()->m_SymRate, &sampleRate);
            r != KVAPI_OK)
            return r;
        // The sample rate is passed twice, as I/Q rate and as front-end rate: the service delivers
        // at exactly the rate asked for, so nothing is left to decimate.
        if (const KVAPI_RESULT r = m_SwDemod->SetDemodControl(pars, false, 0.0, double(sampleRate), sampleRate);
            r != KVAPI_OK)
            return r;
        // The service receives I/Q parameters in place of the caller's DVB-S ones, as the
        // demodulating is done on this side. Type 15 has to be set before GetIqPars is used to
        // fill in the fields.
        KvDemodPars iq;
        if (const KVAPI_RESULT r = iq.SetModType(15); r != KVAPI_OK)
            return r;
        iq.GetIqPars()->m_Bandwidth = kIqChDvbSBandwidth5923;
        iq.GetIqPars()->m_IqType = 1;
        iq.GetIqPars()->m_SampleRate = sampleRate;
        if (const KVAPI_RESULT r = m_SwDemod->Tune(frequencyHz); r != KVAPI_OK)
            return r;
        // The tuner is changed last, when the demodulator has accepted both the parameters and the
        // frequency.
        return m_Client->Tune(frequencyHz, iq);
    }
    if (m_Traits == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // The plan is made as in TuneIq, but here both rates go to the demodulator instead of being
    // set on m_Rx.
    SdrIqSettings iq;
    SdrTunerSettings tuner;
    if (const KVAPI_RESULT r = m_Traits->MakeTuningPlan(pars, &iq, &tuner); r != KVAPI_OK)
        return r;
    int32_t frontEndRate = 0;
    if (const KVAPI_RESULT r = m_Client->ConfigureTuner(frequencyHz, tuner.m_TunerBandwidth, tuner.m_TunerStandard,
                                                        iq.m_IqBandwidth, iq.m_IqSampleRate, &frontEndRate, false);
        r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = m_SwDemod->Tune(frequencyHz); r != KVAPI_OK)
        return r;
    // Has to follow ConfigureTuner, which supplies frontEndRate. The planned I/Q rate and the
    // actual front-end rate together tell the demodulator how far to reduce the stream.
    return m_SwDemod->SetDemodControl(pars, false, 0.0, double(iq.m_IqSampleRate), frontEndRate);
}

} // namespace Kvapi
