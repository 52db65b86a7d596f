/*
 * Drives a software demodulator over a port's sample path while a demodulation service controls
 * the tuner; derived classes supply the device, the sample path and the traits through virtual
 * methods. AttachSequence builds the parts in order and undoes them on failure, and Teardown must
 * run from the derived destructor. Only an exclusive attach creates the demodulator, and
 * NeedsDemod guards the calls that use it. Tuner and demodulator set-up failures are kept in
 * m_ConfigStatus, to be reported when reception is started. Device events arrive through a static
 * callback that only updates two atomic flags, read by CheckNotRemoved.
 */
#include "Demod/AdvDemod2Base.h"

#include "Channel/Base/DemodInpChannel_Bb2.h"
#include "Demod/SoftDemodulation.h"
#include "Device/Core/KvEventWatcherRegistry.h"
#include "Device/Hal/IDemodSvcClient.h"

namespace Kvapi {

namespace {

// Compared for equality in OnDeviceEvent, not tested as bits of a mask.
constexpr uint32_t kAdv2EventRemoval = 2;
constexpr uint32_t kAdv2EventPower = 4;

} // namespace

AdvDemod2Base::AdvDemod2Base()
{
    // Until SetDemodPars stores a real type, a tuning plan is asked for with this "no parameters"
    // type.
    m_Pars.SetModType(KvDemodPars::NoParameters);
}

// Cannot do the clean-up itself: the derived part is already gone here, so CloseSamplePath and
// ReleaseDevice would no longer reach their overrides. It is defined in this file because the
// unique_ptr members need the complete types.
AdvDemod2Base::~AdvDemod2Base() = default;

void AdvDemod2Base::Teardown()
{
    // Subscriptions are withdrawn before anything is released, as the registry holds this object
    // as their context. Looping over the addresses lets the handles be nulled, so a second call
    // skips them.
    for (void** sub : {&m_GlobalSub, &m_DeviceSub}) {
        if (*sub != nullptr)
            KvEventWatcherRegistry::Instance().Unsubscribe(*sub);
        *sub = nullptr;
    }
    ReleaseAttach();
    m_Traits.reset();
}

// Shared by Teardown and the failure path of AttachSequence. It leaves the traits, the
// subscriptions and m_Exclusive as they are.
void AdvDemod2Base::ReleaseAttach()
{
    // Its threads read the sample path and call the relays: it goes first.
    m_SoftDemod.reset();
    CloseSamplePath();
    m_Client.reset();
    ReleaseDevice();
}

uint32_t AdvDemod2Base::OnDeviceEvent(uint32_t event, KvEventArgs* args)
{
    auto* self = args != nullptr ? static_cast<AdvDemod2Base*>(args->m_Context) : nullptr;
    // An event for another device's serial number is ignored. Null arguments give a null self, so
    // the second test does not read args.
    if (self == nullptr || args->m_Serial != self->m_Serial)
        return 0;
    // Removal is only ever set here and stays until the next attach clears it, while the derived
    // class can switch the power flag both ways.
    if (event == kAdv2EventRemoval)
        self->m_Removed = true;
    else if (event == kAdv2EventPower)
        self->m_Power = self->PowerFlagFor(args->m_Value1, self->m_Power);
    return 0;
}

KVAPI_RESULT AdvDemod2Base::AttachSequence(int port, bool exclusive)
{
    m_Port = port;
    // Stored before subscribing, since OnDeviceEvent compares each event with it.
    m_Serial = DeviceSerial();
    auto fail = [this](KVAPI_RESULT r) {
        ReleaseAttach();
        return r;
    };
    if (!m_Callbacks.IsValid())
        return fail(KVAPI_E_OUT_OF_MEM);
    m_Client = NewDemodSvcClient();
    if (m_Client == nullptr)
        return fail(KVAPI_E_OUT_OF_MEM);
    // Ports count from 1 here and from 0 in the service: port 1 is attached as 0.
    if (const KVAPI_RESULT r = m_Client->Attach(m_Serial, port - 1, DeviceType()); r != KVAPI_OK)
        return fail(r);
    int major = 0, minor = 0, revision = 0, build = 0;
    if (const KVAPI_RESULT r = m_Client->GetServiceVersion(&major, &minor, &revision, &build); r != KVAPI_OK)
        return fail(r);
    if (const KVAPI_RESULT r = m_Client->CheckServiceVersion(major, minor, revision, build); r != KVAPI_OK)
        return fail(r);
    // Made in a local so that m_Traits changes only on success. A null result is accepted; tuning
    // then answers KVAPI_E_NOT_SUPPORTED.
    std::unique_ptr<Bb2SdrRxUtils> traits;
    if (const KVAPI_RESULT r = MakeTraits(traits); r != KVAPI_OK)
        return fail(r);
    m_Traits = std::move(traits);

    // Cleared before subscribing, so an event delivered straight after Subscribe is not wiped out.
    m_Power = false;
    m_Removed = false;
    // Devices of category 3 get no subscriptions, so both flags stay false for them.
    if (DeviceCategory() != 3) {
        // A handle left from an earlier attach is reused, because a failed attach does not
        // withdraw it.
        if (m_GlobalSub == nullptr)
            if (const KVAPI_RESULT r = KvEventWatcherRegistry::Instance().Subscribe(
                    KV_EVENTS_GLOBAL, nullptr, nullptr, &OnDeviceEvent, 2, this, &m_GlobalSub);
                KvapiFailed(r))
                return fail(r);
        if (m_DeviceSub == nullptr)
            if (const KVAPI_RESULT r = SubscribeDevice(&OnDeviceEvent, this, &m_DeviceSub); KvapiFailed(r))
                return fail(r);
    }

    if (exclusive) {
        m_SoftDemod = std::make_unique<SoftDemodulation>(
            DeviceType(), nullptr, nullptr, &AdvStreamCallbacks::RelayData, &m_Callbacks,
            &AdvStreamCallbacks::RelayTsRate, &m_Callbacks, &AdvStreamCallbacks::RelayStreamInfo, &m_Callbacks);
        // The sample path becomes the demodulator's source before the first tuning and control
        // calls below.
        if (const KVAPI_RESULT r = OpenSamplePath(*m_SoftDemod); r != KVAPI_OK)
            return fail(r);
        // Gives SetDemodPars a frequency to plan with before the application has tuned: 500000000
        // Hz, or 500 MHz. The results of the calls that follow are ignored, so a refusal there
        // does not fail the attach.
        m_Frequency = kStartFrequency;
        (void)m_Client->SetTunerFrequency(kStartFrequency, -1);
        (void)m_SoftDemod->Tune(kStartFrequency);
        (void)m_SoftDemod->SetRxControl(KVAPI_RXCTRL_IDLE);
        (void)m_SoftDemod->SetSpectralInversion(0);
    }
    m_Exclusive = exclusive;
    return KVAPI_OK;
}

KVAPI_RESULT AdvDemod2Base::NeedsDemod() const
{
    // The flag alone is not enough: ReleaseAttach deletes the demodulator without clearing
    // m_Exclusive.
    return m_Exclusive && m_SoftDemod != nullptr ? KVAPI_OK : KVAPI_E_EXCL_ACCESS_REQD;
}

bool AdvDemod2Base::IsModTypeSupported(const KvDemodPars& pars)
{
    return DemodInpChannel_Bb2::IsModTypeOnCaps(pars, PortCaps());
}

// Types other than plot streams pass without touching the demodulator. For plot types m_SoftDemod
// is dereferenced, so the caller must hold exclusive access, which OpenStream checks first.
KVAPI_RESULT AdvDemod2Base::CheckStreamType(int streamType)
{
    if (!AdvStreamCallbacks::IsPlotStream(streamType))
        return KVAPI_OK;
    KvDemodPars current;
    if (const KVAPI_RESULT r = m_SoftDemod->GetDemodControl(&current); KvapiFailed(r))
        return r;
    return AdvStreamCallbacks::CheckStreamType(streamType, current, PortCaps(), true);
}

KVAPI_RESULT AdvDemod2Base::CheckNotRemoved()
{
    // Removal takes precedence when both flags are set.
    if (m_Removed)
        return KVAPI_E_EVENT_REMOVAL;
    if (m_Power)
        return KVAPI_E_EVENT_POWER;
    return KVAPI_OK;
}

KVAPI_RESULT AdvDemod2Base::ClearFlags(int flags)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    return m_SoftDemod->ClearFlags(flags);
}

KVAPI_RESULT AdvDemod2Base::GetFlags(int& flags, int& latched)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    return m_SoftDemod->GetFlags(flags, latched);
}

KVAPI_RESULT AdvDemod2Base::GetIoConfig(std::vector<IoConfigRecord>& records)
{
    // Reading needs only the device, not exclusive access. Records are filled in place, and a
    // failure leaves the ones before it already filled.
    if (!HoldsDevice())
        return KVAPI_E_NOT_ATTACHED;
    for (IoConfigRecord& rec : records)
        if (const KVAPI_RESULT r = DeviceIoConfig(rec); r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

KVAPI_RESULT AdvDemod2Base::GetRxControl(int& control)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    control = m_SoftDemod->GetRxControl();
    return KVAPI_OK;
}

KVAPI_RESULT AdvDemod2Base::GetTsRateBps(int streamNumber, int& bps)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    return m_SoftDemod->GetTsRateBps(streamNumber, bps);
}

KVAPI_RESULT AdvDemod2Base::LedControl(int state)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    return DeviceLed(state);
}

KVAPI_RESULT AdvDemod2Base::Reset(int mode)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    // Reception is set to idle before the reset and is not started again here; that is up to the
    // caller.
    if (const KVAPI_RESULT r = SetRxControl(KVAPI_RXCTRL_IDLE); r != KVAPI_OK)
        return r;
    return m_SoftDemod->Reset(mode);
}

KVAPI_RESULT AdvDemod2Base::SetIoConfig(const std::vector<IoConfigRecord>& records)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    // Every record is checked before the device is touched, so one bad record means none is
    // written.
    for (const IoConfigRecord& rec : records)
        if (rec.m_Port != m_Port)
            return KVAPI_E_INVALID_PORT;
    for (const IoConfigRecord& rec : records) {
        // Only the settings a demodulator input can have are let through: direction input, or I/O
        // standard demod. An IOCONFIG_IODIR record with another value is refused.
        const bool dir = rec.m_Group == IOCONFIG_IODIR && rec.m_Value == IOCONFIG_INPUT;
        const bool std = rec.m_Group == IOCONFIG_IOSTD && rec.m_Value == IOCONFIG_DEMOD;
        if (!dir && !std)
            return KVAPI_E_NOT_SUPPORTED;
    }
    return DeviceSetIoConfig(records);
}

KVAPI_RESULT AdvDemod2Base::SetRxControl(int control)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    // Here a set-up failure that SetDemodPars or an idle SetTunerFrequency kept back reaches the
    // caller. Only starting with 1 is blocked; other states go straight to the demodulator.
    if (control == 1 && m_ConfigStatus != KVAPI_OK)
        return m_ConfigStatus;
    return m_SoftDemod->SetRxControl(control);
}

KVAPI_RESULT AdvDemod2Base::GetDemodPars(KvDemodPars& pars)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    return m_SoftDemod->GetDemodControl(&pars);
}

KVAPI_RESULT AdvDemod2Base::GetPars(std::vector<KvPar>& pars)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    return m_SoftDemod->GetPars(pars);
}

KVAPI_RESULT AdvDemod2Base::GetStatistics(std::vector<KvStatistic>& stats)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = m_SoftDemod->GetStatistics(stats); KvapiFailed(r))
        return r;
    KVAPI_RESULT last = KVAPI_OK;
    // The two level statistics come from the service, as the tuner is under its control, and
    // replace whatever the demodulator put in those entries. Without such an entry the result
    // stays KVAPI_OK.
    for (KvStatistic& s : stats)
        if (s.m_StatisticId == KVAPI_STAT_RF_LVL_CHAN || s.m_StatisticId == KVAPI_STAT_RF_LVL_UNCALIB) {
            (void)s.SetId(s.m_StatisticId);
            last = m_Client->GetStatistics(1, &s);
        }
    return last;
}

KVAPI_RESULT AdvDemod2Base::GetSupportedPars(std::vector<KvPar>& pars)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    return m_SoftDemod->GetSupportedParsV(pars);
}

KVAPI_RESULT AdvDemod2Base::GetSupportedStatistics(std::vector<KvStatistic>& stats)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    const KVAPI_RESULT r = m_SoftDemod->GetSupportedStatisticsV(stats);
    if (KvapiFailed(r))
        return r;
    // Appended after the demodulator's own list because GetStatistics answers these two through
    // the service.
    stats.emplace_back(KVAPI_STAT_RF_LVL_CHAN);
    stats.emplace_back(KVAPI_STAT_RF_LVL_UNCALIB);
    return r;
}

KVAPI_RESULT AdvDemod2Base::GetTunerFrequency(int64_t& hz, int tunerId)
{
    // Needs only the service client, so it also works on a non-exclusive attach.
    return m_Client != nullptr ? m_Client->GetTunerFrequency(&hz, tunerId) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT AdvDemod2Base::SetAntPower(int value)
{
    return m_Client != nullptr ? m_Client->SetAntPower(value) : KVAPI_E_NOT_ATTACHED;
}

// Fills iq from the plan for m_Pars; callers need its sample rate to configure the demodulator
// afterwards. m_Client is used unchecked because callers have passed NeedsDemod, and the
// demodulator exists only together with the client.
KVAPI_RESULT AdvDemod2Base::ConfigureTuner(int64_t hz, SdrIqSettings& iq)
{
    if (m_Traits == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    SdrTunerSettings tuner;
    if (const KVAPI_RESULT r = m_Traits->MakeTuningPlan(m_Pars, &iq, &tuner); r != KVAPI_OK)
        return r;
    // Received in a local so that a failed configuration leaves the previous m_FeRate in place.
    int32_t feRate = 0;
    const KVAPI_RESULT r = m_Client->ConfigureTuner(hz, tuner.m_TunerBandwidth, tuner.m_TunerStandard,
                                                    iq.m_IqBandwidth, iq.m_IqSampleRate, &feRate, false);
    if (r == KVAPI_OK)
        m_FeRate = feRate;
    return r;
}

KVAPI_RESULT AdvDemod2Base::SetDemodPars(const KvDemodPars& pars)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    // Parameters can be changed only while reception is idle.
    if (m_SoftDemod->GetRxControl() != 0)
        return KVAPI_E_NOT_IDLE;
    if (const KVAPI_RESULT r = pars.CheckValidity(); r != KVAPI_OK)
        return r;
    if (!IsModTypeSupported(pars))
        return KVAPI_E_NOT_SUPPORTED;
    // From here on the parameters count as accepted. If the tuner then refuses, the call still
    // returns KVAPI_OK, ConfigStatus() holds the failure and SetRxControl(1) returns it.
    m_Pars = pars;
    SdrIqSettings iq;
    KVAPI_RESULT status = ConfigureTuner(m_Frequency, iq);
    // The tuner goes first because the demodulator needs the sample rate and m_FeRate it yields.
    // The first failure skips the remaining steps.
    if (status == KVAPI_OK)
        status = m_SoftDemod->SetDemodControl(m_Pars, false, 0.0, double(iq.m_IqSampleRate), m_FeRate);
    if (status == KVAPI_OK)
        status = m_SoftDemod->Tune(m_Frequency);
    m_ConfigStatus = status;
    return KVAPI_OK;
}

KVAPI_RESULT AdvDemod2Base::SetPars(const std::vector<KvPar>& pars)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    return m_SoftDemod->SetParsV(pars);
}

KVAPI_RESULT AdvDemod2Base::SetSpectralInversion(int on)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    return m_SoftDemod->SetSpectralInversion(on);
}

KVAPI_RESULT AdvDemod2Base::SetTunerFrequency(int64_t hz, int)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    if (m_Traits == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (!m_Traits->IsFrequencySupported(hz))
        return KVAPI_E_INVALID_FREQ;
    // Read before anything changes, as it decides both which frequency is remembered and whether
    // the caller sees a failure.
    const bool receiving = m_SoftDemod->GetRxControl() != 0;
    SdrIqSettings iq;
    KVAPI_RESULT r = ConfigureTuner(hz, iq);
    // After an earlier failure the demodulator may never have received m_Pars, so the full set-up
    // is repeated. If the last one succeeded, tuning is enough.
    if (r == KVAPI_OK && m_ConfigStatus != KVAPI_OK)
        r = m_SoftDemod->SetDemodControl(m_Pars, false, 0.0, double(iq.m_IqSampleRate), m_FeRate);
    if (r == KVAPI_OK)
        r = m_SoftDemod->Tune(hz);
    m_ConfigStatus = r;
    // When idle, the frequency is kept even on failure, so a later SetDemodPars tries it: a failed
    // 600 MHz is stored and KVAPI_OK returned, with the error left for the start. When receiving
    // at 500 MHz, the same failure is returned at once and m_Frequency stays 500 MHz.
    if (r == KVAPI_OK || !receiving)
        m_Frequency = hz;
    return receiving ? r : KVAPI_OK;
}

KVAPI_RESULT AdvDemod2Base::Tune(int64_t hz, const KvDemodPars& pars)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    const KVAPI_RESULT r = SetDemodPars(pars);
    // A frequency of zero or below means only the parameters are set, at the stored frequency.
    // Otherwise a set-up failure at the old frequency does not end the call, since
    // SetTunerFrequency tries again with the new one.
    if (r != KVAPI_OK || hz <= 0)
        return r;
    return SetTunerFrequency(hz, -1);
}

KVAPI_RESULT AdvDemod2Base::OpenStream(KvStreamSelPars selection)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = CheckStreamType(selection.m_StreamType); r != KVAPI_OK)
        return r;
    return m_SoftDemod->OpenStream(selection);
}

KVAPI_RESULT AdvDemod2Base::CloseStream(int streamNumber)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    return m_SoftDemod->CloseStream(streamNumber);
}

KVAPI_RESULT AdvDemod2Base::GetOpenStreams(std::vector<KvStreamSelPars>& selections)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    return m_SoftDemod->GetOpenStreams(selections);
}

KVAPI_RESULT AdvDemod2Base::RegisterTsRateCallback(AdvStreamCallbacks::TsRateCallback callback, void* user)
{
    // Registration needs exclusive access, as without it there is no demodulator to produce
    // output. The callback itself is kept in m_Callbacks.
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    return m_Callbacks.RegisterTsRate(callback, user);
}

KVAPI_RESULT AdvDemod2Base::RegisterStreamInfoCallback(AdvStreamCallbacks::StreamInfoCallback callback, void* user)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    return m_Callbacks.RegisterStreamInfo(callback, user);
}

KVAPI_RESULT AdvDemod2Base::RegisterDataCallback(AdvStreamCallbacks::DataCallback callback, void* user)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    return m_Callbacks.RegisterData(callback, user);
}

KVAPI_RESULT AdvDemod2Base::RegisterTimedDataCallback(AdvStreamCallbacks::TimedDataCallback callback, void* user)
{
    if (const KVAPI_RESULT r = NeedsDemod(); r != KVAPI_OK)
        return r;
    return m_Callbacks.RegisterTimedData(callback, user);
}

} // namespace Kvapi
