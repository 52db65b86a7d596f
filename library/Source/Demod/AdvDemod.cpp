/*
 * Runs a receiver whose demodulation is done in software, fed either by an attached device or by
 * an application's sample callback. One of the two attach calls must come first: it creates the
 * SoftDemodulation, and until then the stream, control and tuning calls answer
 * KVAPI_E_NOT_ATTACHED once their own arguments pass. Control calls are forwarded to that object,
 * while its output comes back through static relays into m_Callbacks, which holds the
 * application's callbacks. m_SampleSource tells the two kinds apart and skips the steps that need
 * hardware, such as the frequency check, block initialisation and RF level.
 */
#include "Demod/AdvDemod.h"

#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "KvPar.h"
#include "KvStatistic.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

// Types 72 and 69 share the ATSC 3.0 rates, 51 and 11 the DVB-T2 ones.
KvDemodPars AdvRateSet(const KvDemodPars& pars)
{
    // Only the modulation type and bandwidth are carried over, so the result serves to look up
    // rates and not to configure a demodulator; ApplyDemodPars still hands the caller's own
    // parameters to the demodulator.
    KvDemodPars same;
    if (pars.GetModType() == 72) {
        same.SetModType(69);
        same.GetAtsc3Pars()->m_Bandwidth = pars.GetModType72Pars()->m_Bandwidth;
        return same;
    }
    if (pars.GetModType() == 51) {
        same.SetModType(11);
        same.GetDvbT2Pars()->m_Bandwidth = pars.GetDvbT2MiPars()->m_Bandwidth;
        return same;
    }
    return pars;
}

} // namespace

AdvDemod::AdvDemod(int port) : DemodInpChannel(port)
{
}

AdvDemod::AdvDemod(SampleSourceTag) : AdvDemod(0)
{
    // Set in the body because a delegating constructor cannot have member initialisers as well.
    m_SampleSource = true;
}

// Members are destroyed in reverse order of declaration, so without the explicit reset m_Callbacks
// would go before m_SoftDemod, which holds its address.
AdvDemod::~AdvDemod()
{
    // Its threads call the relays and read the HAL: they end first.
    m_SoftDemod.reset();
}

// The demodulator gets the address of m_Callbacks for all three relays. Registrations live there
// and not in the demodulator, so they stay when an attach replaces it.
std::unique_ptr<SoftDemodulation> AdvDemod::MakeSoftDemod(int typeNumber,
                                                          SoftDemodulation::SampleCb samples,
                                                          void* user)
{
    return std::make_unique<SoftDemodulation>(typeNumber, samples, user, &AdvStreamCallbacks::RelayData,
                                              &m_Callbacks, &AdvStreamCallbacks::RelayTsRate, &m_Callbacks,
                                              &AdvStreamCallbacks::RelayStreamInfo, &m_Callbacks);
}

KVAPI_RESULT AdvDemod::AttachDevice(Device* device, bool exclusive)
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!IsValid())
        return KVAPI_E_OUT_OF_MEM;
    SetNoSwDemod(1);
    m_SoftDemod = MakeSoftDemod(device->TypeNumber(), nullptr, nullptr);
    // Only failures stop here; a status that is neither a failure nor KVAPI_OK is dropped, and the
    // caller gets KVAPI_OK.
    if (const KVAPI_RESULT r = DemodInpChannel::Attach(device, exclusive); KvapiFailed(r))
        return r;
    m_SoftDemod->SetHal(Hal());
    return KVAPI_OK;
}

KVAPI_RESULT AdvDemod::AttachSampleSource(SoftDemodulation::SampleCb callback, const KvCaps& caps,
                                          void* user)
{
    if (!IsValid())
        return KVAPI_E_OUT_OF_MEM;
    // There is no device type to pass, hence -1. The capabilities the caller supplies take the
    // place of a port's and are what CheckStreamType reads later.
    m_SoftDemod = MakeSoftDemod(-1, callback, user);
    m_Link.m_Caps = caps;
    return KVAPI_OK;
}

// --- streams and callbacks ---------------------------------------------------------------

KVAPI_RESULT AdvDemod::CheckStreamType(int streamType) const
{
    // Judged against m_CurrentPars, which ApplyDemodPars replaces only after the whole
    // configuration succeeded.
    return AdvStreamCallbacks::CheckStreamType(streamType, m_CurrentPars, m_Link.m_Caps, false);
}

KVAPI_RESULT AdvDemod::OpenStream(KvStreamSelPars selection)
{
    if (m_SoftDemod == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (const KVAPI_RESULT r = CheckStreamType(selection.m_StreamType); KvapiFailed(r))
        return r;
    return m_SoftDemod->OpenStream(selection);
}

KVAPI_RESULT AdvDemod::CloseStream(int streamNumber)
{
    if (m_SoftDemod == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return m_SoftDemod->CloseStream(streamNumber);
}

KVAPI_RESULT AdvDemod::GetOpenStreams(std::vector<KvStreamSelPars>& selections)
{
    if (m_SoftDemod == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    const KVAPI_RESULT r = m_SoftDemod->GetOpenStreams(selections);
    // Success codes other than KVAPI_OK are flattened to KVAPI_OK.
    return KvapiFailed(r) ? r : KVAPI_OK;
}

KVAPI_RESULT AdvDemod::GetTsRateBps(int streamNumber, int* bitRate)
{
    if (bitRate == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_SoftDemod == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return m_SoftDemod->GetTsRateBps(streamNumber, *bitRate);
}

// Needs no attach: the callback is stored in m_Callbacks, so it can be in place before a
// demodulator exists to call it.
KVAPI_RESULT AdvDemod::RegisterTsRateCallback(TsRateCallback callback, void* user)
{
    return m_Callbacks.RegisterTsRate(callback, user);
}

KVAPI_RESULT AdvDemod::RegisterStreamInfoCallback(StreamInfoCallback callback, void* user)
{
    return m_Callbacks.RegisterStreamInfo(callback, user);
}

KVAPI_RESULT AdvDemod::RegisterDataCallback(DataCallback callback, void* user)
{
    return m_Callbacks.RegisterData(callback, user);
}

KVAPI_RESULT AdvDemod::RegisterTimedDataCallback(TimedDataCallback callback, void* user)
{
    return m_Callbacks.RegisterTimedData(callback, user);
}

// --- the channel operations, all of the software demodulator ------------------------------

#define KV_ADV_NEEDS_DEMOD()           \
    do {                               \
        if (m_SoftDemod == nullptr)    \
            return KVAPI_E_NOT_ATTACHED; \
    } while (false)

KVAPI_RESULT AdvDemod::ClearFlags(int flags)
{
    // The macro returns from this method itself when there is no demodulator, so m_SoftDemod may
    // be dereferenced after it.
    KV_ADV_NEEDS_DEMOD();
    return m_SoftDemod->ClearFlags(flags);
}

KVAPI_RESULT AdvDemod::GetFlags(int* flags, int* latched)
{
    if (flags == nullptr || latched == nullptr)
        return KVAPI_E_INVALID_ARG;
    KV_ADV_NEEDS_DEMOD();
    return m_SoftDemod->GetFlags(*flags, *latched);
}

KVAPI_RESULT AdvDemod::GetRxControl(int* state)
{
    if (state == nullptr)
        return KVAPI_E_INVALID_ARG;
    KV_ADV_NEEDS_DEMOD();
    *state = m_SoftDemod->GetRxControl();
    return KVAPI_OK;
}

KVAPI_RESULT AdvDemod::Reset(int mode)
{
    if (mode > 1)
        return KVAPI_E_INVALID_MODE;
    KV_ADV_NEEDS_DEMOD();
    if (const KVAPI_RESULT r = m_SoftDemod->Reset(mode); KvapiFailed(r))
        return r;
    // The receive blocks are initialised again only for mode 1 on a device, and only after the
    // demodulator's own reset succeeded.
    return mode == 1 && !m_SampleSource ? InitBlocks() : KVAPI_OK;
}

KVAPI_RESULT AdvDemod::SetRxControl(int state)
{
    KV_ADV_NEEDS_DEMOD();
    return m_SoftDemod->SetRxControl(state);
}

KVAPI_RESULT AdvDemod::GetDemodPars(KvDemodPars* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    KV_ADV_NEEDS_DEMOD();
    return m_SoftDemod->GetDemodControl(pars);
}

KVAPI_RESULT AdvDemod::GetPars(int count, KvPar* pars)
{
    // A count of 0 with a null array is accepted.
    if (count < 0 || (count > 0 && pars == nullptr))
        return KVAPI_E_INVALID_ARG;
    KV_ADV_NEEDS_DEMOD();
    return m_SoftDemod->GetParsN(count, pars);
}

KVAPI_RESULT AdvDemod::GetSupportedPars(int* count, KvPar* pars)
{
    if (count == nullptr || *count < 0 || (*count > 0 && pars == nullptr))
        return KVAPI_E_INVALID_ARG;
    KV_ADV_NEEDS_DEMOD();
    const KVAPI_RESULT r = m_SoftDemod->GetSupportedPars(*count, pars);
    return KvapiFailed(r) ? r : KVAPI_OK;
}

KVAPI_RESULT AdvDemod::SetPars(int count, const KvPar* pars)
{
    if (count < 0 || (count > 0 && pars == nullptr))
        return KVAPI_E_INVALID_ARG;
    KV_ADV_NEEDS_DEMOD();
    return m_SoftDemod->SetPars(count, pars);
}

KVAPI_RESULT AdvDemod::SetSpectralInversion(bool on)
{
    KV_ADV_NEEDS_DEMOD();
    return m_SoftDemod->SetSpectralInversion(on ? 1 : 0);
}

KVAPI_RESULT AdvDemod::SetTunerFrequency(int64_t hz, int tuner)
{
    KV_ADV_NEEDS_DEMOD();
    if (!m_SampleSource)
        if (const KVAPI_RESULT r = CheckFrequency(hz); KvapiFailed(r))
            return r;
    // The demodulator is tuned first, so if it refuses, the hardware tuner keeps its frequency.
    // Without a HAL its answer alone decides.
    if (const KVAPI_RESULT r = m_SoftDemod->Tune(hz); KvapiFailed(r))
        return r;
    return Hal() != nullptr ? Hal()->SetTunerFrequency(hz, tuner) : KVAPI_OK;
}

KVAPI_RESULT AdvDemod::GetSupportedStatistics(int* count, KvStatistic* statistics)
{
    if (count == nullptr || *count < 0 || (*count > 0 && statistics == nullptr))
        return KVAPI_E_INVALID_ARG;
    KV_ADV_NEEDS_DEMOD();
    // The demodulator overwrites *count with its own number of entries, so the array's capacity
    // has to be kept beforehand.
    const int room = *count;
    if (const KVAPI_RESULT r = m_SoftDemod->GetSupportedStatistics(*count, statistics);
        KvapiFailed(r))
        return r;
    if (m_SampleSource)
        return KVAPI_OK;
    // The count is about to be used as an index, so a value outside 0..room is refused rather than
    // written through.
    if (*count < 0 || *count > room)
        return KVAPI_E_INTERNAL;
    // One more entry is needed for the RF level. With room 10 and 10 entries filled, *count
    // becomes 11 and the call fails, telling the caller what to allocate; with room 11 the level
    // goes to index 10 and *count becomes 11.
    if (*count >= room) {
        *count += 1;
        return KVAPI_E_BUF_TOO_SMALL;
    }
    statistics[*count] = KvStatistic(KVAPI_STAT_RF_LVL_CHAN);
    *count += 1;
    return KVAPI_OK;
}

KVAPI_RESULT AdvDemod::GetStatistics(int count, KvStatistic* statistics)
{
    if (count < 0 || (count > 0 && statistics == nullptr))
        return KVAPI_E_INVALID_ARG;
    KV_ADV_NEEDS_DEMOD();
    if (const KVAPI_RESULT r = m_SoftDemod->GetStatisticsN(count, statistics); KvapiFailed(r))
        return r;
    if (m_SampleSource)
        return KVAPI_OK;
    // The demodulator has already handled the whole list; the RF level entries are now overwritten
    // with a value from the receive hardware.
    for (int i = 0; i < count; i++) {
        KvStatistic& s = statistics[i];
        if (s.m_StatisticId != KVAPI_STAT_RF_LVL_CHAN)
            continue;
        if (m_HasRpm) {
            // Computed in a separate object so that a failure changes only the entry's m_Result.
            // Such a failure does not end the call, whereas a failing HAL read does.
            KvStatistic level(KVAPI_STAT_RF_LVL_CHAN);
            s.m_Result = ComputeRfLevel(&level);
            if (!KvapiFailed(s.m_Result))
                s = level;
        } else if (const KVAPI_RESULT r = Hal()->GetStatistics(1, &s); KvapiFailed(r)) {
            return r;
        }
    }
    return KVAPI_OK;
}

#undef KV_ADV_NEEDS_DEMOD

KVAPI_RESULT AdvDemod::ApplyDemodPars(int64_t hz, const KvDemodPars& pars)
{
    if (m_SoftDemod == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    SoftDemodulation& sw = *m_SoftDemod;
    // Leaving a software-demodulated type stops the demodulator before the new type is refused
    // below, so the refusal does not leave the old demodulation running.
    if (sw.IsSwDemodType(sw.DemodPars()) && !sw.IsSwDemodType(pars))
        if (const KVAPI_RESULT r = sw.StopDemodChecked(); KvapiFailed(r))
            return r;
    if (!sw.IsSwDemodType(pars))
        return KVAPI_E_NOT_SUPPORTED;
    int bandwidth = 0, frontEnd = 0;
    double rate = 0;
    if (const KVAPI_RESULT r = SwFrontEnd(AdvRateSet(pars), &bandwidth, &rate, &frontEnd);
        KvapiFailed(r))
        return r;
    KVAPI_RESULT r = KVAPI_OK;
    if (m_SampleSource) {
        // Supplied samples have no front end to program: the demodulator is told a zero
        // intermediate frequency and the looked-up rate, truncated to an integer for the last
        // argument.
        r = sw.SetDemodControl(pars, false, 0, rate, int32_t(rate));
    } else {
        // The front-end set-up calls back to tune and configure the demodulator with the values it
        // settled on. Both lambdas capture by reference and are valid only during this call.
        r = SetSwFrontEnd(
            hz, bandwidth, rate, frontEnd, [&](int64_t f) { return sw.Tune(f); },
            [&](bool realIf, double ifFreq, double fs, int32_t div) {
                return sw.SetDemodControl(pars, realIf, ifFreq, fs, div);
            });
    }
    if (KvapiFailed(r))
        return r;
    m_CurrentPars = pars;
    return KVAPI_OK;
}

} // namespace Kvapi
