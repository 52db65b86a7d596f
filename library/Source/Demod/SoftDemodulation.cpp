/*
 * Runs a modulation-library demodulator on two worker threads joined by a byte ring.
 * SetDemodControl ends the previous run, gives the source its rates while idle, opens the library
 * and starts the threads; ReadSamples then starts the source and fills the ring while DemodLoop
 * empties it. Each ring pointer is moved by one side, except that a source restart resets both
 * under the object lock, which DemodLoop holds while it takes a chunk. Threads end through
 * StopThreads, which joins them before it closes the library instances they use.
 */
#include "Demod/SoftDemodulation.h"

#include <cstring>
#include <new>

#include "Channel/Sdr/IqDemodRxChannel.h"
#include "Demod/SdrRxFwItf.h"
#include "Demod/SoftDemodQueries.h"
#include "Device/Hal/IKvHal.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"
#include "core/utils.h"
#include "demod/sigmd_dec.h"
#include "mod/sigmd_mod.h"

namespace Kvapi {

namespace {

// 63 MiB. For type 5376 a FIFO load above this counts as an overflow even when the overflow flag
// is not set.
constexpr int kSwDemodFifoLimit5376 = 66060288;
// At 4 bytes a sample, 1048576 bytes make 262144 samples.
constexpr int kSwDemodChunkSamples = SoftDemodulation::kChunk / 4;
static_assert(SoftDemodulation::kChunk % 8 == 0, "a chunk holds whole samples of every format");
// DemodLoop tests its budget with >= 0, so up to 11 chunks pass before it sleeps outside the lock.
constexpr int kSwDemodBurst = 10;
constexpr uint64_t kSwDemodLoopIdleNs = 2000000000ull;

// Returns null on failure instead of throwing, so the object can still be built and StartDemod
// reports the lack of memory. The ring is released with delete[], so a replacement allocator must
// hand out memory from new[].
uint8_t* SwDemodDefaultRingAlloc(size_t bytes)
{
    return new (std::nothrow) uint8_t[bytes];
}

SoftDemodulation::RingAllocFn g_SwDemodRingAlloc = &SwDemodDefaultRingAlloc;

// RAII over the object lock.
class SwDemodLockGuard
{
public:
    explicit SwDemodLockGuard(IXpCritSec* lock) : m_lock(lock)
    {
        // The lock can be null when its creation failed in the constructor; the guard then does
        // nothing.
        if (m_lock)
            m_lock->Lock();
    }
    ~SwDemodLockGuard()
    {
        if (m_lock)
            m_lock->Unlock();
    }
    SwDemodLockGuard(const SwDemodLockGuard&) = delete;
    SwDemodLockGuard& operator=(const SwDemodLockGuard&) = delete;

private:
    IXpCritSec* m_lock;
};

} // namespace

void SoftDemodulation::FreeDeleter::operator()(void* p) const noexcept
{
    sigmd_free(p);
}

SoftDemodulation::RingAllocFn SoftDemodulation::SetRingAllocator(RingAllocFn fn)
{
    RingAllocFn old = g_SwDemodRingAlloc;
    g_SwDemodRingAlloc = fn != nullptr ? fn : &SwDemodDefaultRingAlloc;
    return old;
}

SoftDemodulation::SoftDemodulation(int typeNumber, SampleCb sampleCb, void* sampleOpaque, DataCb dataCb,
                                   void* dataOpaque, RateCb rateCb, void* rateOpaque, PlotCb plotCb,
                                   void* plotOpaque)
    : m_TypeNumber(typeNumber)
    , m_SampleCb(sampleCb)
    , m_SampleOpaque(sampleOpaque)
    , m_DataCb(dataCb)
    , m_DataOpaque(dataOpaque)
    , m_RateCb(rateCb)
    , m_RateOpaque(rateOpaque)
    , m_PlotCb(plotCb)
    , m_PlotOpaque(plotOpaque)
{
    // 4099 spare bytes leave room to align the ring to a page.
    m_RingStore.reset(g_SwDemodRingAlloc(size_t(kRingSize) + 4099));
    if (m_RingStore) {
        const uintptr_t raw = reinterpret_cast<uintptr_t>(m_RingStore.get());
        // The outer modulo leaves an aligned address alone: a remainder of 100 moves the base by
        // 3996 bytes, a remainder of 0 by none. The shift is at most 4095, which the spare bytes
        // cover.
        m_RingBase = m_RingStore.get() + ((4096 - raw % 4096) % 4096);
        m_RingSize = kRingSize;
        m_RingEnd = m_RingBase + m_RingSize;
    }
    m_RingRead = m_RingBase;
    m_RingWrite = m_RingBase;
    m_Queries = &SoftDemodLibraryQueries();
    m_Lock = Xp::Instance().CreateCritSec();
    if (m_Lock)
        m_Lock->Create();
}

SoftDemodulation::~SoftDemodulation()
{
    // The threads go first: the reader still calls the source, and both threads use members that
    // are destroyed after this body. The source is not owned, so it is only set idle.
    StopThreads();
    if (m_Hal)
        m_Hal->SetRxControl(KVAPI_RXCTRL_IDLE);
    else if (m_RxDataPath)
        m_RxDataPath->SetRxControl(KVAPI_RXCTRL_IDLE);
    else if (m_SdrFw)
        m_SdrFw->SetRxControl(0);
    if (m_Lock)
        m_Lock->Close();
}

bool SoftDemodulation::IsSwDemodType(const KvDemodPars& pars) const
{
    const int t = pars.GetModType();
    // These two types are accepted only with an application sample callback, whichever other
    // source is set.
    if (t == 72 || t == 51)
        return m_SampleCb != nullptr;
    return pars.IsAtsc() || pars.IsAtsc3() || pars.IsDab() || pars.IsDvbS() || pars.IsDvbS2() || pars.IsQam() ||
           pars.IsDvbC2() || pars.IsDvbT() || pars.IsDvbT2() || pars.IsIsdbt();
}

// Idles the first source present, in the order HAL, data path, SDR firmware. The rates come from
// m_SampleRate, cut to a whole number, and m_SrcRateDiv, so callers must store those first. The
// HAL branch takes no rates, and with no source the call succeeds.
KVAPI_RESULT SoftDemodulation::SourceIdle(bool setRates)
{
    const int rate = int(m_SampleRate);
    if (m_Hal)
        return m_Hal->SetRxControl(KVAPI_RXCTRL_IDLE);
    if (m_RxDataPath) {
        if (auto r = m_RxDataPath->SetRxControl(KVAPI_RXCTRL_IDLE); r != KVAPI_OK)
            return r;
        if (!setRates)
            return KVAPI_OK;
        if (auto r = m_RxDataPath->SetRateNumerator(rate); r != KVAPI_OK)
            return r;
        return m_RxDataPath->SetRateDenominator(m_SrcRateDiv);
    }
    if (m_SdrFw) {
        if (auto r = m_SdrFw->SetRxControl(0); r != KVAPI_OK)
            return r;
        if (!setRates)
            return KVAPI_OK;
        if (auto r = m_SdrFw->SetSampleRate(rate); r != KVAPI_OK)
            return r;
        return m_SdrFw->SetOutputRate(m_SrcRateDiv);
    }
    return KVAPI_OK;
}

KVAPI_RESULT SoftDemodulation::SetDemodControl(const KvDemodPars& pars, bool realIf, double ifFreq,
                                               double sampleRate, int32_t srcRateDiv)
{
    if (m_RxCtrl.load() != 0)
        return KVAPI_E_NOT_IDLE;
    if (!IsSwDemodType(pars))
        return KVAPI_E_INVALID_MODTYPE;
    // Must come before m_DemodPars changes: CloseLibDemod looks at the old modulation type to
    // decide whether to stop the transmitter-id scanner. It also ends DemodLoop's use of
    // m_SampleRate.
    StopThreads();
    // The source gets the new rates while it is idle.
    const double oldRate = m_SampleRate;
    const int32_t oldDiv = m_SrcRateDiv;
    m_SampleRate = sampleRate;
    m_SrcRateDiv = srcRateDiv;
    // SourceIdle reads the rates from the members, so they are stored before the call and put back
    // if the source refuses them. The old demodulator is already closed by then and is not
    // restarted.
    if (auto r = SourceIdle(true); r != KVAPI_OK) {
        m_SampleRate = oldRate;
        m_SrcRateDiv = oldDiv;
        return r;
    }
    m_DemodPars = pars;
    m_RealIf = realIf;
    m_IfFreq = ifFreq;
    m_NumSamples = 0;
    if (auto r = StartDemod(); r != KVAPI_OK) {
        StopThreads();
        const KVAPI_RESULT idle = SourceIdle(false);
        // For the SDR firmware a failure to go idle is reported in place of the start error.
        if (m_SdrFw && idle != KVAPI_OK)
            return idle;
        return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT SoftDemodulation::SetRxControl(int value)
{
    // Receiving needs an open library demodulator. The value is only stored here: neither the
    // threads nor the source react to it, but other calls such as SetDemodControl and
    // StopDemodChecked refuse to work while it is not 0.
    if (value == 1 && m_Demod == nullptr)
        return KVAPI_E_INVALID_MODPARS;
    if (value == 0)
        m_FicParser.Reset();
    m_RxCtrl = value;
    return KVAPI_OK;
}

KVAPI_RESULT SoftDemodulation::Reset(int mode)
{
    m_RxCtrl = 0;
    if (mode == 1)
        return StopDemod();
    return KVAPI_OK;
}

KVAPI_RESULT SoftDemodulation::StopDemodChecked()
{
    if (m_RxCtrl.load() != 0)
        return KVAPI_E_NOT_IDLE;
    return StopDemod();
}

KVAPI_RESULT SoftDemodulation::StartDemod()
{
    // A second start is harmless and keeps the running demodulator with its streams.
    if (m_DemodThread && m_ReaderThread)
        return KVAPI_OK;
    // Nothing can run without the ring.
    if (m_RingBase == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    CloseLibDemod();
    // The library is opened before any thread exists, because DemodLoop uses m_Demod without
    // testing it.
    if (auto r = OpenLibDemod(); r != KVAPI_OK)
        return r;
    // No thread runs yet, so the ring can be reset without the lock. The stop flags are still set
    // from the last StopThreads and must be cleared before the threads look at them.
    ResetRing();
    m_StopDemod = false;
    m_StopReader = false;
    m_DemodThread = Xp::Instance().CreateThread();
    if (!m_DemodThread || m_DemodThread->Start(&SoftDemodulation::DemodThreadMain, this) != KVAPI_OK) {
        m_DemodThread.reset();
        return KVAPI_E_DEV_DRIVER;
    }
    m_ReaderThread = Xp::Instance().CreateThread();
    if (!m_ReaderThread || m_ReaderThread->Start(&SoftDemodulation::ReaderThreadMain, this) != KVAPI_OK) {
        m_ReaderThread.reset();
        // The demodulator thread is already running at this point, so it has to be joined and the
        // library closed again.
        StopThreads();
        return KVAPI_E_DEV_DRIVER;
    }
    return KVAPI_OK;
}

// Joins both threads, so it must not be called from either of them, nor with the object lock held:
// DemodLoop needs that lock to finish its chunk. Calling it with no threads just closes the
// library.
void SoftDemodulation::StopThreads()
{
    // Both flags are set before the first join. A reader waiting for ring space in OnLoopModOutput
    // would otherwise wait forever once the demodulator thread had stopped emptying the ring.
    m_StopReader = true;
    m_StopDemod = true;
    if (m_DemodThread) {
        m_DemodThread->Join();
        m_DemodThread.reset();
    }
    if (m_ReaderThread) {
        m_ReaderThread->Join();
        m_ReaderThread.reset();
    }
    CloseLibDemod();
}

void SoftDemodulation::CloseLibDemod()
{
    // The scanner is stopped while the demodulator is still open.
    const int t = m_DemodPars.GetModType();
    if (t == 69 || t == 72)
        m_TxIdScanner.Stop();
    if (m_Demod) {
        sigmd_demod_close(m_Demod);
        m_Demod = nullptr;
    }
    if (m_LoopMod) {
        sigmd_mod_close(m_LoopMod);
        m_LoopMod = nullptr;
    }
    // The stream entries end with the instance, so a caller that wants them after a restart has to
    // copy the selections first, as Tune does.
    m_Streams.clear();
    m_FicStreamOpen = false;
    m_SingleOutput = false;
}

KVAPI_RESULT SoftDemodulation::StopDemod()
{
    StopThreads();
    if (m_Hal) {
        if (auto r = m_Hal->RxReset(1); r != KVAPI_OK)
            return r;
    } else if (m_RxDataPath) {
        m_RxDataPath->SetRxControl(KVAPI_RXCTRL_IDLE);
    } else if (m_SdrFw) {
        if (auto r = m_SdrFw->SetRxControl(0); r != KVAPI_OK)
            return r;
    }
    // Freed last, because StopThreads still reads the modulation type.
    m_DemodPars.FreePars();
    return KVAPI_OK;
}

KVAPI_RESULT SoftDemodulation::RestartDemod()
{
    StopThreads();
    // A data path that fails to go idle does not stop the restart; ReadSamples sets it idle again
    // before receiving.
    if (auto r = SourceIdle(false); r != KVAPI_OK && !m_RxDataPath)
        return r;
    if (auto r = StartDemod(); r != KVAPI_OK) {
        StopThreads();
        SourceIdle(false);
        return r;
    }
    return KVAPI_OK;
}

// Stores the frequency and, for DVB-C2 with an open demodulator, restarts the library and reopens
// its streams. Other standards keep their demodulator. DVB-C2 is refused while receive control is
// on, even for an unchanged frequency.
KVAPI_RESULT SoftDemodulation::Tune(int64_t frequency)
{
    const bool c2 = m_DemodPars.IsDvbC2();
    if (c2 && m_RxCtrl.load() != 0)
        return KVAPI_E_NOT_IDLE;
    if (frequency == m_TuneFreq)
        return KVAPI_OK;
    m_TuneFreq = frequency;
    // Makes the reader restart the firmware and drop the ring, which still holds samples from the
    // old frequency.
    if (m_SdrFw)
        m_SpecInvChanged = 1;
    if (!c2 || m_Demod == nullptr)
        return KVAPI_OK;
    std::vector<KvStreamSelPars> open;
    // Taken before the restart, which clears m_Streams.
    GetOpenStreams(open);
    if (auto r = RestartDemod(); r != KVAPI_OK)
        return r;
    for (const KvStreamSelPars& sel : open)
        if (auto r = OpenStream(sel); r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

// Inverts at the first place that can do it: the SDR firmware, the data path's own inverter, or
// else in software, where ReadFromHalOrPath applies it to each chunk read. The firmware case also
// asks the reader for a restart, so that samples of both senses do not mix in the ring.
KVAPI_RESULT SoftDemodulation::SetSpectralInversion(int value)
{
    if (m_SdrFw) {
        if (auto r = m_SdrFw->SetSpectralInversion(value); r != KVAPI_OK)
            return r;
        m_SpecInvChanged = 1;
        return KVAPI_OK;
    }
    if (m_RxDataPath && m_RxDataPath->HasIqInverter()) {
        m_RxDataPath->SetIqInversion(uint8_t(value != 0));
        return KVAPI_OK;
    }
    m_SwSpecInv = value != 0;
    return KVAPI_OK;
}

KVAPI_RESULT SoftDemodulation::GetSpectralInversion(bool& value) const
{
    if (m_SdrFw)
        return m_SdrFw->GetSpectralInversion(value);
    value = m_SwSpecInv.load();
    return KVAPI_OK;
}

KVAPI_RESULT SoftDemodulation::ClearFlags(int mask)
{
    // The mask applies to the latched flags only; the current flags are cleared whole. With
    // latched bits 1 and 2 set, mask 2 leaves bit 1.
    m_Flags = 0;
    m_LatchedFlags &= ~mask;
    return KVAPI_OK;
}

KVAPI_RESULT SoftDemodulation::GetFlags(int& flags, int& latched) const
{
    flags = m_Flags.load();
    latched = m_LatchedFlags.load();
    return KVAPI_OK;
}

// --- tuning parameters ---------------------------------------------------------------

namespace {

constexpr int kSwDemodNumPars = 8;

// Tries an integer first, then accepts a double cut towards zero, so 96.7 gives 96. If neither
// works, the caller gets the error of the integer attempt and out is left alone.
KVAPI_RESULT SwDemodGetInt(const KvPar& p, int32_t& out)
{
    int v = 0;
    if (auto r = p.GetValue(v); r != KVAPI_OK) {
        double d = 0;
        if (p.m_ValueType != KvPar::kDouble || p.GetValue(d) != KVAPI_OK)
            return r;
        v = int(d);
    }
    out = v;
    return KVAPI_OK;
}

} // namespace

KVAPI_RESULT SoftDemodulation::GetPars(std::vector<KvPar>& pars) const
{
    return pars.empty() ? KVAPI_OK : GetParsN(int(pars.size()), pars.data());
}

KVAPI_RESULT SoftDemodulation::GetParsN(int count, KvPar* pars) const
{
    if (count == 0)
        return KVAPI_OK;
    if (pars == nullptr || count < 0)
        return KVAPI_E_INVALID_BUF;
    // Ordered by parameter id, so that id n is at index n - 1: id 4 reads the FFE tap count.
    const int32_t ints[6] = {m_ParDemodThreads, m_ParLdpcMax,    m_ParLdpcAvg,
                             m_ParNumFfeTaps,   m_ParNumDfeTaps, m_ParClkSyncDelay};
    for (int i = 0; i < count; ++i) {
        KvPar& p = pars[i];
        // An unknown id is reported in its own record only; the call as a whole still returns
        // KVAPI_OK.
        p.m_KvapiResult = KVAPI_E_NOT_SUPPORTED;
        if (p.m_ParId >= 1 && p.m_ParId <= 6)
            p.m_KvapiResult = p.SetValue(int(ints[p.m_ParId - 1]));
        else if (p.m_ParId == 7)
            p.m_KvapiResult = p.SetValue(m_ParEnaMer);
        else if (p.m_ParId == 8)
            p.m_KvapiResult = p.SetValue(m_ParEnaQamSpecInv);
    }
    return KVAPI_OK;
}

KVAPI_RESULT SoftDemodulation::SetParsV(const std::vector<KvPar>& pars)
{
    return pars.empty() ? SetPars(0, nullptr) : SetPars(int(pars.size()), pars.data());
}

KVAPI_RESULT SoftDemodulation::SetPars(int count, const KvPar* pars)
{
    // Parameters are fixed while both threads run.
    if (m_DemodThread && m_ReaderThread)
        return KVAPI_E_NOT_IDLE;
    if (count == 0)
        return KVAPI_OK;
    if (pars == nullptr || count < 0)
        return KVAPI_E_INVALID_BUF;
    // Values are stored one by one, so an error leaves the parameters before it changed. Unknown
    // ids are skipped without an error.
    for (int i = 0; i < count; ++i) {
        const KvPar& p = pars[i];
        int32_t v = 0;
        bool b = false;
        switch (p.m_ParId) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
            if (auto r = SwDemodGetInt(p, v); r != KVAPI_OK)
                return r;
            // Tap counts run from 16 to 256 in steps of 8: 96 passes, 100 is refused because 4
            // remains.
            if ((p.m_ParId == 4 || p.m_ParId == 5) && (v < 16 || v > 256 || v % 8 != 0))
                return KVAPI_E_INVALID_ARG;
            if (p.m_ParId == 6 && v <= 0)
                return KVAPI_E_INVALID_ARG;
            (p.m_ParId == 1   ? m_ParDemodThreads
             : p.m_ParId == 2 ? m_ParLdpcMax
             : p.m_ParId == 3 ? m_ParLdpcAvg
             : p.m_ParId == 4 ? m_ParNumFfeTaps
             : p.m_ParId == 5 ? m_ParNumDfeTaps
                              : m_ParClkSyncDelay) = v;
            break;
        case 7:
        case 8:
            if (auto r = p.GetValue(b); r != KVAPI_OK)
                return r;
            (p.m_ParId == 7 ? m_ParEnaMer : m_ParEnaQamSpecInv) = b;
            break;
        default:
            break;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT SoftDemodulation::GetSupportedParsV(std::vector<KvPar>& pars) const
{
    pars.clear();
    for (int id = 1; id <= kSwDemodNumPars; ++id)
        pars.emplace_back(id);
    return KVAPI_OK;
}

KVAPI_RESULT SoftDemodulation::GetSupportedPars(int& count, KvPar* pars) const
{
    // count is both input and output. It is set to 8 even when the call fails, so a caller can
    // pass 0 first to learn the size it needs.
    const int given = count;
    count = kSwDemodNumPars;
    if (given < kSwDemodNumPars)
        return KVAPI_E_BUF_TOO_SMALL;
    if (pars == nullptr)
        return KVAPI_E_INVALID_BUF;
    for (int id = 1; id <= kSwDemodNumPars; ++id)
        pars[id - 1].SetId(id);
    return KVAPI_OK;
}

void SoftDemodulation::GetSignalTime(int64_t& num, int64_t& den) const
{
    if (m_SampleRate > 0) {
        num = int64_t(m_NumSamples.load());
        den = int64_t(m_SampleRate);
        // A rate below 1 is cut to 0 and falls through to 0/1, so the caller never divides by
        // zero.
        if (den > 0)
            return;
    }
    num = 0;
    den = 1;
}

int SoftDemodulation::DefaultLdpcMax() const
{
    const int t = m_DemodPars.GetModType();
    return (t == 69 || t == 72) ? 20 : 50;
}

int SoftDemodulation::GetLdpcMax() const
{
    // Negative, as by default, means automatic: 20 for types 69 and 72, 50 for the others. The
    // average below uses 20 for every type.
    return m_ParLdpcMax < 0 ? DefaultLdpcMax() : m_ParLdpcMax;
}

int SoftDemodulation::GetLdpcAvg() const
{
    return m_ParLdpcAvg < 0 ? 20 : m_ParLdpcAvg;
}

double SoftDemodulation::GetClockOffsetIfOpen()
{
    return m_Demod == nullptr ? 0.0 : GetClockOffset();
}

// --- threads ---------------------------------------------------------------------------

void SoftDemodulation::DemodThreadMain(void* arg)
{
    auto* self = static_cast<SoftDemodulation*>(arg);
    if (self->m_DemodThread)
        self->m_DemodThread->SetPriority(3);
    self->DemodLoop();
}

void SoftDemodulation::ReaderThreadMain(void* arg)
{
    auto* self = static_cast<SoftDemodulation*>(arg);
    if (self->m_ReaderThread)
        self->m_ReaderThread->SetPriority(3);
    self->ReadSamples();
}

void SoftDemodulation::DemodLoop()
{
    uint64_t t0 = XpGetTimeNs();
    int budget = kSwDemodBurst;
    while (!m_StopDemod.load()) {
        // ConsumerData counts only up to the ring's end, so the chunk is one continuous block. The
        // read pointer moves in whole chunks from the base, and the ring is 16 chunks long, so a
        // chunk never straddles the end.
        if (budget >= 0 && ConsumerData() >= kChunk) {
            --budget;
            {
                // Held across the library call and the pointer move, so that a source restart
                // cannot reset the ring halfway through a chunk.
                SwDemodLockGuard guard(m_Lock.get());
                uint8_t* rd = m_RingRead.load(std::memory_order_acquire);
                // A chunk is whole samples of every format: the library takes all its
                // bytes or refuses it (a negative status); the chunk leaves the ring
                // either way, and the signal time counts what was taken.
                const int taken = sigmd_demod_write(m_Demod, rd, kChunk);
                const int samples = taken > 0 ? taken / (kChunk / kSwDemodChunkSamples) : 0;
                rd += kChunk;
                if (rd >= m_RingEnd)
                    rd -= m_RingSize;
                m_RingRead.store(rd, std::memory_order_release);
                m_NumSamples += samples;
                m_TxIdScanner.Step();
                // The history follows every 0.1 s of signal or more.
                if (m_SampleRate > 0) {
                    // At 8 MHz a full chunk adds 0.0328 s, so the history is refreshed after every
                    // fourth chunk, at 0.131 s.
                    m_RefreshAccu += samples / m_SampleRate;
                    if (m_RefreshAccu > 0.1) {
                        RefreshStatus();
                        m_RefreshAccu = 0;
                    }
                }
            }
            // Real loopback data restarts the idle period.
            if (m_LoopMod)
                t0 = XpGetTimeNs();
            continue;
        }
        XpSleep(10);
        budget = kSwDemodBurst;
        if (m_LoopMod && XpGetTimeNs() - t0 > kSwDemodLoopIdleNs) {
            // Keeps the demodulator's clock going while the loopback input is stopped:
            // one block per idle period, not one per pass.
            std::vector<uint8_t> zeros(kChunk, 0);
            SwDemodLockGuard guard(m_Lock.get());
            // These zeros bypass the ring and are not added to m_NumSamples, so signal time does
            // not advance.
            sigmd_demod_write(m_Demod, zeros.data(), kChunk);
            t0 = XpGetTimeNs();
        }
    }
}

// --- ring ------------------------------------------------------------------------------

int SoftDemodulation::RingUsed() const
{
    const uint8_t* w = m_RingWrite.load(std::memory_order_acquire);
    const uint8_t* r = m_RingRead.load(std::memory_order_acquire);
    // Equal pointers mean an empty ring. With the writer at 1 MiB and the reader at 3 MiB, 16 - 2
    // = 14 MiB are in use.
    return w >= r ? int(w - r) : m_RingSize - int(r - w);
}

int SoftDemodulation::RingFree() const
{
    // Four bytes are kept unused, since a completely full ring would have equal pointers and look
    // empty.
    return m_RingSize - 4 - RingUsed();
}

// Bytes that can be written in one piece at the write pointer. With the writer at 15 MiB and the
// reader at 2 MiB almost 3 MiB are free, but only the 1 MiB up to the end is returned. Because of
// the 4 spare bytes, a source writing whole chunks can queue at most 15 of them.
int SoftDemodulation::ProducerRoom() const
{
    const uint8_t* w = m_RingWrite.load(std::memory_order_acquire);
    const uint8_t* r = m_RingRead.load(std::memory_order_acquire);
    if (r > w)
        return int(r - w) - 4;
    const int toEnd = int(m_RingEnd - w);
    const int free = m_RingSize - 4 - (int(w - r));
    return toEnd < free ? toEnd : free;
}

int SoftDemodulation::ConsumerData() const
{
    const uint8_t* w = m_RingWrite.load(std::memory_order_acquire);
    const uint8_t* r = m_RingRead.load(std::memory_order_acquire);
    return w >= r ? int(w - r) : int(m_RingEnd - r);
}

void SoftDemodulation::AdvanceWrite(int bytes)
{
    // Only the producer moves this pointer while the threads run, so a relaxed load is enough. The
    // release store below makes the copied bytes visible to the consumer before the new position.
    // A move must not exceed the free space, so one wrap is sufficient.
    uint8_t* w = m_RingWrite.load(std::memory_order_relaxed) + bytes;
    if (w >= m_RingEnd)
        w -= m_RingSize;
    m_RingWrite.store(w, std::memory_order_release);
}

void SoftDemodulation::ResetRing()
{
    // Moves both sides' pointers, so while the demodulator thread runs the caller must hold the
    // object lock.
    m_RingRead.store(m_RingBase, std::memory_order_release);
    m_RingWrite.store(m_RingBase, std::memory_order_release);
}

void SoftDemodulation::SetBothFlags(int bits)
{
    m_Flags |= bits;
    m_LatchedFlags |= bits;
}

void SoftDemodulation::Invert(uint8_t* chunk, int bytes) const
{
    // Negating the first 16-bit component of each 4-byte sample mirrors the spectrum. A value of
    // -32768 has no positive counterpart and stays as it is; a tail shorter than 4 bytes is not
    // touched.
    for (int i = 0; i + 4 <= bytes; i += 4) {
        int16_t v;
        std::memcpy(&v, chunk + i, 2);
        v = int16_t(-v);
        std::memcpy(chunk + i, &v, 2);
    }
}

// --- sample sources --------------------------------------------------------------------

void SoftDemodulation::ReadSamples()
{
    // The source is started here, on the reader thread, so that samples are taken out as soon as
    // they arrive. Old flags are cleared so that an earlier overflow does not cause a restart on
    // the first pass.
    if (m_Hal) {
        m_Hal->RxReset(0);
        m_Hal->SetRxControl(KVAPI_RXCTRL_RCV);
        m_Hal->RxClearFlags(-1);
    } else if (m_RxDataPath) {
        m_RxDataPath->SetRxControl(KVAPI_RXCTRL_IDLE);
        m_RxDataPath->ClearFlags(2);
        m_RxDataPath->SetRxControl(KVAPI_RXCTRL_RCV);
    } else if (m_SdrFw) {
        m_SdrFw->SetRxControl(0);
        m_SdrFw->ClearFlags(2);
        m_SdrFw->SetSampleRate(int(m_SampleRate));
        m_SdrFw->SetOutputRate(m_SrcRateDiv);
        m_SdrFw->SetRxControl(1);
    }
    m_Flags = 0;
    m_LatchedFlags = 0;
    if (m_Hal || m_RxDataPath)
        ReadFromHalOrPath();
    else if (m_SdrFw)
        ReadFromSdrFw();
    else if (m_SampleCb)
        ReadFromCallback();
    else
        while (!StopRequested())
            XpSleep(10);
}

void SoftDemodulation::RestartHalOrPath(int latched)
{
    // The room is taken as the overflow is seen: by the time the lock is free the
    // demodulator thread has taken its chunk and the ring never looks full.
    const bool ringShort = ProducerRoom() < kChunk;
    if (m_Hal) {
        m_Hal->RxReset(0);
        m_Hal->SetRxControl(KVAPI_RXCTRL_RCV);
        m_Hal->RxClearFlags(latched);
    } else {
        m_RxDataPath->SetRxControl(KVAPI_RXCTRL_IDLE);
        m_RxDataPath->ClearFlags(2);
        m_RxDataPath->SetRxControl(KVAPI_RXCTRL_RCV);
    }
    SwDemodLockGuard guard(m_Lock.get());
    if (ringShort)
        SetBothFlags(KVAPI_RX_FLAG_RINGFULL);
    // An overflow leaves a gap in the signal, so the samples queued before it are dropped as well.
    ResetRing();
    SetBothFlags(KVAPI_RX_FLAG_OVFL);
}

void SoftDemodulation::ReadFromHalOrPath()
{
    while (!StopRequested()) {
        int load = 0;
        int flags = 0;
        int latched = 0;
        const KVAPI_RESULT lr = m_Hal ? m_Hal->GetRxFifoLoad(&load) : m_RxDataPath->GetFifoLoad(&load);
        const KVAPI_RESULT fr = m_Hal ? m_Hal->GetRxFlags(&flags, &latched)
                                      : m_RxDataPath->GetFlags(&flags, &latched);
        // Flags that cannot be read are handled like an overflow. A load that cannot be read only
        // makes the loop wait, further down.
        if (fr != KVAPI_OK || (flags & KVAPI_RX_FLAG_OVFL) != 0 ||
            (m_TypeNumber == 5376 && lr == KVAPI_OK && load > kSwDemodFifoLimit5376)) {
            RestartHalOrPath(latched);
            continue;
        }
        // A pass without a fault clears the current flags; the latched ones stay until ClearFlags
        // or the next start.
        m_Flags = 0;
        if (lr != KVAPI_OK || ProducerRoom() < kChunk || load < kChunk) {
            XpSleep(10);
            continue;
        }
        if (StopRequested())
            break;
        uint8_t* w = m_RingWrite.load(std::memory_order_relaxed);
        KVAPI_RESULT rr;
        if (m_Hal) {
            int count = 0;
            rr = m_Hal->RxRead(w, kChunk, &count);
            // A short read leaves the sample grid unknown: treat it as failed.
            if (rr == KVAPI_OK && count != kChunk)
                rr = KVAPI_E_DEV_DRIVER;
        } else {
            rr = m_RxDataPath->Read(w, kChunk);
        }
        if (rr != KVAPI_OK) {
            RestartHalOrPath(latched);
            continue;
        }
        // Done before AdvanceWrite, while the chunk still belongs to the reader alone.
        if (m_SwSpecInv.load())
            Invert(w, kChunk);
        AdvanceWrite(kChunk);
    }
}

void SoftDemodulation::RestartSdr()
{
    m_SdrFw->SetRxControl(0);
    m_SdrFw->ClearFlags(2);
    m_SdrFw->SetRxControl(1);
    SwDemodLockGuard guard(m_Lock.get());
    ResetRing();
}

void SoftDemodulation::ReadFromSdrFw()
{
    while (!StopRequested()) {
        int load = 0;
        int flags = 0;
        int latched = 0;
        const KVAPI_RESULT lr = m_SdrFw->GetFifoLoad(load);
        const KVAPI_RESULT fr = m_SdrFw->GetFlags(flags, latched);
        int32_t expected = 1;
        // Takes the request from Tune or SetSpectralInversion exactly once; one that arrives after
        // the exchange is seen on the next pass.
        const bool changed = m_SpecInvChanged.compare_exchange_strong(expected, 0);
        const bool overflow = fr == KVAPI_OK && (flags & KVAPI_RX_FLAG_OVFL) != 0;
        if (fr != KVAPI_OK || changed || overflow) {
            if (fr != KVAPI_OK)
                XpSleep(10);
            RestartSdr();
            if (changed) {
                // A restart asked for is no fault.
                m_Flags = 0;
                m_LatchedFlags = 0;
            } else {
                int size = 0;
                m_SdrFw->GetBufferSize(size);
                // load was read before the restart. A FIFO less than half full points at the
                // device, a fuller one at a ring that was not emptied in time. If the size cannot
                // be read it stays 0 and the ring is named.
                SetBothFlags(load < size / 2 ? KVAPI_RX_FLAG_DEVOVFL : KVAPI_RX_FLAG_RINGFULL);
                SetBothFlags(KVAPI_RX_FLAG_OVFL);
            }
            continue;
        }
        m_Flags = 0;
        if (lr != KVAPI_OK || ProducerRoom() < kChunk || load < kChunk) {
            XpSleep(10);
            continue;
        }
        if (StopRequested())
            break;
        uint8_t* w = m_RingWrite.load(std::memory_order_relaxed);
        // After a failed read the write pointer has not moved, so the next attempt fills the same
        // place.
        if (m_SdrFw->Read(reinterpret_cast<char*>(w), kChunk) != KVAPI_OK) {
            XpSleep(10);
            continue;
        }
        AdvanceWrite(kChunk);
    }
    m_SdrFw->SetRxControl(0);
}

void SoftDemodulation::ReadFromCallback()
{
    std::vector<uint8_t> loopIn;
    while (!StopRequested()) {
        if (m_LoopMod == nullptr) {
            if (RingFree() < kChunk) {
                XpSleep(10);
                continue;
            }
            // The offer ends at the ring's end, so it can be smaller than a chunk: with 100 bytes
            // left before the end, the callback is offered 100.
            int room = ProducerRoom();
            if (room > kChunk)
                room = kChunk;
            int count = 0;
            m_SampleCb(m_SampleOpaque, m_RingWrite.load(std::memory_order_relaxed), room, &count);
            // A count outside what was offered is the callback's fault: nothing moves.
            if (count > 0 && count <= room)
                AdvanceWrite(count);
            continue;
        }
        // In loopback the callback supplies modulator input, not samples. The modulated samples
        // reach the ring through OnLoopModOutput.
        loopIn.resize(kLoopInputSize);
        int count = 0;
        m_SampleCb(m_SampleOpaque, loopIn.data(), kLoopInputSize, &count);
        if (count <= 0 || count > kLoopInputSize) {
            XpSleep(10);
            continue;
        }
        sigmd_mod_write(m_LoopMod, 0, loopIn.data(), count);
    }
}

void SoftDemodulation::OnLoopModOutput(void* opaque, const void* data, int length, const void* /*timing*/)
{
    auto* self = static_cast<SoftDemodulation*>(opaque);
    const auto* src = static_cast<const uint8_t*>(data);
    // A block larger than the ring can hold would wait forever for space, so it is dropped.
    if (length <= 0 || length > self->m_RingSize - 4)
        return;
    while (self->RingFree() < length) {
        // On a stop the block is given up, so that StopThreads can finish joining the reader.
        if (self->StopRequested())
            return;
        XpSleep(10);
    }
    uint8_t* w = self->m_RingWrite.load(std::memory_order_relaxed);
    // Unlike the chunk readers, this copy may wrap: with 1000 bytes left before the end, a block
    // of 3000 puts 1000 there and 2000 at the base.
    const int first = int(self->m_RingEnd - w) < length ? int(self->m_RingEnd - w) : length;
    std::memcpy(w, src, size_t(first));
    if (first < length)
        std::memcpy(self->m_RingBase, src + first, size_t(length - first));
    self->AdvanceWrite(length);
}

} // namespace Kvapi
