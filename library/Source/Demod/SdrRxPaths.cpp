/*
 * Forwards the calls of the SDR receive channel along one of two paths over a shared SdrRxFwItf,
 * which both hold as a plain pointer and which must outlive them. IqDirectRx talks to the firmware
 * path itself, keeps the accepted parameters in m_Pars and answers demodulator questions with
 * fixed results. SdrRx hands the firmware path to a BasicSwDemod when it is built and from then on
 * passes its calls to that demodulator. On the direct path SetDemodPars has to succeed before
 * SetRxControl(1) is accepted, because receiving without direct I/Q parameters is refused.
 */
#include "Demod/SdrRxPaths.h"

#include "Demod/BasicSwDemod.h"
#include "Demod/SdrRxFwItf.h"

namespace Kvapi {

bool IsDirectIqPars(const KvDemodPars& pars)
{
    return pars.GetModType() == 15 || pars.GetModType() == KvDemodPars::IqAlias;
}

// One record that is neither of the two accepted pairs refuses the whole list, while an empty list
// passes. IODIR with a value other than INPUT is refused just like an unknown group.
KVAPI_RESULT ISdrRx::CheckIoConfig(const std::vector<IoConfigRecord>& records) const
{
    for (const IoConfigRecord& r : records) {
        const bool dir = r.m_Group == IOCONFIG_IODIR && r.m_Value == IOCONFIG_INPUT;
        const bool std = r.m_Group == IOCONFIG_IOSTD && r.m_Value == IOCONFIG_DEMOD;
        if (!dir && !std)
            return KVAPI_E_NOT_SUPPORTED;
    }
    return KVAPI_OK;
}

IqDirectRx::IqDirectRx(const SdrRxTraits& traits, SdrRxFwItf* fw)
    : m_Traits(std::make_unique<Bb2SdrRxUtils>(traits)), m_Fw(fw)
{
    // Marks the path as not configured, so SetRxControl(1) answers KVAPI_E_NOT_INITIALIZED until
    // SetDemodPars has stored direct I/Q parameters.
    m_Pars.SetModType(KvDemodPars::NoParameters);
}

KVAPI_RESULT IqDirectRx::ClearFlags(int flags)
{
    return m_Fw->ClearFlags(flags);
}

// More than a query: the firmware path moves the arrived bursts into the host ring during this
// call, so polling it also keeps the data moving.
KVAPI_RESULT IqDirectRx::GetFifoLoad(int& bytes)
{
    return m_Fw->GetFifoLoad(bytes);
}

KVAPI_RESULT IqDirectRx::GetFlags(int& flags, int& latched)
{
    return m_Fw->GetFlags(flags, latched);
}

KVAPI_RESULT IqDirectRx::GetMaxFifoSize(int& bytes)
{
    return m_Fw->GetBufferSize(bytes);
}

KVAPI_RESULT IqDirectRx::Read(uint8_t* buffer, int bytes)
{
    return m_Fw->Read(reinterpret_cast<char*>(buffer), bytes);
}

KVAPI_RESULT IqDirectRx::SetRxControl(int control)
{
    // Only the start is guarded; going back to idle is passed on whatever the parameters are.
    if (control == 1 && !IsDirectIqPars(m_Pars))
        return KVAPI_E_NOT_INITIALIZED;
    return m_Fw->SetRxControl(control);
}

KVAPI_RESULT IqDirectRx::GetDemodPars(KvDemodPars& pars)
{
    pars = m_Pars;
    return KVAPI_OK;
}

KVAPI_RESULT IqDirectRx::MakeTuningPlan(const KvDemodPars& pars, SdrIqSettings& iq, SdrTunerSettings& tuner)
{
    if (!IsDirectIqPars(pars))
        return KVAPI_E_NOT_SUPPORTED;
    return m_Traits->MakeTuningPlan(pars, &iq, &tuner);
}

KVAPI_RESULT IqDirectRx::GetPars(std::vector<KvPar>& pars)
{
    // The refusal is given per entry while the call itself succeeds, so callers have to look at
    // m_KvapiResult of each one.
    for (KvPar& p : pars)
        p.m_KvapiResult = KVAPI_E_NOT_SUPPORTED;
    return KVAPI_OK;
}

KVAPI_RESULT IqDirectRx::GetStatistics(std::vector<KvStatistic>& stats)
{
    for (KvStatistic& s : stats) {
        // No demodulator runs on this path, so lock is reported as a constant true, in agreement
        // with IsLocked. Other statistics are refused one by one without failing the call.
        if (s.m_StatisticId == KVAPI_STAT_LOCK) {
            s.SetValue(true);
            s.m_Result = KVAPI_OK;
        } else {
            s.m_Result = KVAPI_E_NOT_SUPPORTED;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT IqDirectRx::GetSupportedPars(std::vector<KvPar>& pars)
{
    pars.clear();
    return KVAPI_OK;
}

KVAPI_RESULT IqDirectRx::GetSupportedStatistics(std::vector<KvStatistic>& stats)
{
    // Appends to the list, whereas GetSupportedPars empties its list first.
    stats.emplace_back(KVAPI_STAT_LOCK);
    return KVAPI_OK;
}

KVAPI_RESULT IqDirectRx::SetDemodPars(const KvDemodPars& pars, int sampleRate, int feRate)
{
    if (!IsDirectIqPars(pars))
        return KVAPI_E_NOT_SUPPORTED;
    // The rate is given twice, as an argument and inside the parameters, and both must agree
    // before the firmware path is touched.
    if (sampleRate != pars.GetIqPars()->m_SampleRate)
        return KVAPI_E_INVALID_ARG;
    // The firmware path takes a new sample rate only while idle, so changing the rate during
    // reception ends here with its error.
    if (const KVAPI_RESULT r = m_Fw->SetSampleRate(sampleRate); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = m_Fw->SetOutputRate(feRate); r != KVAPI_OK)
        return r;
    // Stored last, so GetDemodPars and the check in SetRxControl see only parameters whose two
    // rates were both accepted.
    m_Pars = pars;
    return KVAPI_OK;
}

KVAPI_RESULT IqDirectRx::SetSpectralInversion(bool on)
{
    return m_Fw->SetSpectralInversion(on ? 1 : 0);
}

SdrRx::SdrRx(const SdrRxTraits& traits, SdrRxFwItf* fw)
    : m_Traits(std::make_unique<Bb2SdrRxUtils>(traits)),
      m_Demod(std::make_unique<BasicSwDemod>(nullptr, -1, nullptr, fw)), m_Fw(fw)
{
}

SdrRx::~SdrRx()
{
    // Stops the demodulator while the object is still whole and only then destroys it. The
    // firmware path passed to the constructor must still exist here.
    m_Demod->StopDemod();
    m_Demod.reset();
}

KVAPI_RESULT SdrRx::ClearFlags(int flags)
{
    return m_Demod->ClearFlags(flags);
}

KVAPI_RESULT SdrRx::GetFifoLoad(int& bytes)
{
    // The demodulator returns the load as a plain value, so this call has no error to pass on;
    // GetMaxFifoSize works the same way.
    bytes = m_Demod->GetFifoLoad();
    return KVAPI_OK;
}

KVAPI_RESULT SdrRx::GetFlags(int& flags, int& latched)
{
    return m_Demod->GetFlags(flags, latched);
}

bool SdrRx::IsLocked()
{
    return m_Demod->IsLocked();
}

KVAPI_RESULT SdrRx::GetMaxFifoSize(int& bytes)
{
    bytes = m_Demod->GetFifoSize();
    return KVAPI_OK;
}

KVAPI_RESULT SdrRx::GetTsRateBps(int& bps)
{
    return m_Demod->GetTsRateBps(bps);
}

KVAPI_RESULT SdrRx::Read(uint8_t* buffer, int bytes)
{
    return m_Demod->Read(buffer, bytes);
}

KVAPI_RESULT SdrRx::Reset(int mode)
{
    return m_Demod->Reset(mode);
}

KVAPI_RESULT SdrRx::SetRxControl(int control)
{
    return m_Demod->SetRxControl(control);
}

KVAPI_RESULT SdrRx::SetRxMode(int mode)
{
    return m_Demod->SetRxMode(mode);
}

KVAPI_RESULT SdrRx::GetDemodPars(KvDemodPars& pars)
{
    return m_Demod->GetDemodControl(&pars);
}

KVAPI_RESULT SdrRx::MakeTuningPlan(const KvDemodPars& pars, SdrIqSettings& iq, SdrTunerSettings& tuner)
{
    return m_Traits->MakeTuningPlan(pars, &iq, &tuner);
}

KVAPI_RESULT SdrRx::GetPars(std::vector<KvPar>& pars)
{
    return m_Demod->GetParsV(pars);
}

KVAPI_RESULT SdrRx::GetStatistics(std::vector<KvStatistic>& stats)
{
    return m_Demod->GetStatisticsV(stats);
}

KVAPI_RESULT SdrRx::GetStreamSelection(KvStreamSelPars& sel)
{
    return m_Demod->GetStreamSelection(sel);
}

KVAPI_RESULT SdrRx::GetSupportedPars(std::vector<KvPar>& pars)
{
    return m_Demod->GetSupportedParsV(pars);
}

KVAPI_RESULT SdrRx::GetSupportedStatistics(std::vector<KvStatistic>& stats)
{
    return m_Demod->GetSupportedStatisticsV(stats);
}

KVAPI_RESULT SdrRx::SetDemodPars(const KvDemodPars& pars, int sampleRate, int feRate)
{
    return m_Demod->SetDemodControlRate(pars, double(sampleRate), feRate);
}

KVAPI_RESULT SdrRx::SetPars(const std::vector<KvPar>& pars)
{
    return m_Demod->SetParsV(pars);
}

KVAPI_RESULT SdrRx::SetSpectralInversion(bool on)
{
    return m_Demod->SetSpectralInversion(on ? 1 : 0);
}

KVAPI_RESULT SdrRx::SetStreamSelection(const KvStreamSelPars& sel)
{
    return m_Demod->SetStreamSelection(sel);
}

KVAPI_RESULT SdrRx::Tune(int64_t hz)
{
    return m_Demod->Tune(hz);
}

} // namespace Kvapi
