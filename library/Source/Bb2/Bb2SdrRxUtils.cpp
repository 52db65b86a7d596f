/*
 * Turns demodulation parameters into tuner and I/Q settings that a port can deliver. A request
 * first becomes one row of nominal values; its bandwidth is fitted to the port's trait, its sample
 * rate is scaled by the same ratio, and only then is the rate fitted to its own trait. I/Q
 * requests skip the row and are accepted or refused exactly as given. The traits are copied in at
 * construction, so one object keeps answering for the port state it was made from.
 */
#include "Bb2/Bb2SdrRxUtils.h"

#include <algorithm>
#include <limits>

#include "Bb2/KvBb2Description.h"
#include "KvDemodPars.h"

namespace Kvapi {

namespace {

// The value of a trait chosen for a required one; false when none fits.
bool SdrChoose(const KvBb2TraitValue& trait, int required, int* chosen)
{
    const double want = double(required);
    if (trait.m_Kind == BB2_TRAIT_VALUE) {
        if (want > 0.99 * double(trait.m_Value))
            return false;
        *chosen = int(trait.m_Value);
        return true;
    }
    if (trait.m_Kind != BB2_TRAIT_RANGES || trait.m_Ranges.empty())
        return false;
    // A request up to 1% outside a range still counts as inside and is clamped to its edge: with a
    // range of 6000000 to 8000000, 8050000 passes the 8080000 limit and gives 8000000. The first
    // matching range wins.
    for (const KvBb2Range& r : trait.m_Ranges)
        if (want >= 0.99 * double(r.m_Low) && want <= 1.01 * double(r.m_High)) {
            *chosen = int(std::max<int64_t>(std::min<int64_t>(required, r.m_High), r.m_Low));
            return true;
        }
    // Between ranges the choice goes up, to the smallest lower edge above the request: with ranges
    // 1000000 to 2000000 and 5000000 to 6000000, 3000000 gives 5000000. A request above every
    // range finds nothing and leaves the output untouched.
    bool found = false;
    int64_t lowest = 0;
    for (const KvBb2Range& r : trait.m_Ranges)
        if (1.01 * double(r.m_Low) > want && (!found || r.m_Low < lowest)) {
            lowest = r.m_Low;
            found = true;
        }
    if (found)
        *chosen = int(lowest);
    return found;
}

// One row of the plan: tuner standard, required bandwidth, nominal sample rate, data type.
struct SdrPlanRow {
    int standard;
    int64_t bandwidth;
    double sampleRate;
    int dataType;
};

constexpr double kSdrMHz = 1000000.0;

// The bandwidth codes 1 to 4 (5, 6, 7, 8 MHz) of the OFDM standards and their sample rates.
bool SdrOfdmRow(int index, int standard, SdrPlanRow* row)
{
    static const int64_t kBw[] = {5000000, 6000000, 7000000, 8000000, 10000000};
    static const double kRate[] = {40.0 / 7, 48.0 / 7, 8.0, 64.0 / 7, 80.0 / 7};
    // Index 4, the 10 MHz row, leads to success only for DVB-T2 code 5. A DVB-T or ISDB-T code of
    // 0 arrives as -1 and is refused here.
    if (index < 0 || index > 4)
        return false;
    *row = {standard, kBw[index], kRate[index] * kSdrMHz, 0};
    return true;
}

KVAPI_RESULT SdrSetRow(SdrPlanRow* row, const SdrPlanRow& value)
{
    *row = value;
    return KVAPI_OK;
}

KVAPI_RESULT SdrRowOf(const KvDemodPars& pars, SdrPlanRow* row)
{
    const int type = pars.GetModType();
    // Builds a row from a symbol rate: the factor widens it to a bandwidth, and the callback
    // derives the sample rate from the bandwidth or the symbol rate. DVB-S at 27500000 gives a
    // bandwidth of 37125000 and a rate of (37125000 + 2600000) * 1.05 = 41711250.
    auto symbolRows = [&](int32_t symRate, double bwFactor, int standard, auto rate) -> KVAPI_RESULT {
        if (symRate == -1)
            return KVAPI_E_INVALID_SYMRATE;
        const int64_t b = int64_t(double(symRate) * bwFactor);
        const double s = rate(b, symRate);
        if (s <= 0 || s >= 2147483647.0)
            return KVAPI_E_INVALID_RATE;
        *row = {standard, b, s, 1};
        return KVAPI_OK;
    };
    if (pars.IsAtsc())
        return SdrSetRow(row, {2, 6000000, 7174825, 1});
    if (pars.IsAtsc3()) {
        static const double kRate[] = {6912000, 8064000, 9216000};
        const int code = pars.GetAtsc3Pars()->m_Bandwidth;
        if (code < 0 || code > 2)
            return KVAPI_E_INVALID_MODPARS;
        *row = {4, 6000000 + code * 1000000, kRate[code], 0};
        return KVAPI_OK;
    }
    if (pars.IsDab())
        return SdrSetRow(row, {4, 1700000, 2048000, 0});
    if (pars.IsQam()) {
        const KvDemodQamPars& q = *pars.GetQamPars();
        auto rate = [](int64_t b, int32_t) { return double(b) * 4 / 3; };
        switch (q.m_Annex) {
        case 2: return symbolRows(q.m_SymRate, 1.15, 1, rate);
        case 3: return symbolRows(q.m_SymRate, type == 6 ? 1.18 : 1.12, 6, rate);
        case 1: return symbolRows(q.m_SymRate, 1.13, 1, rate);
        default: return KVAPI_E_INVALID_MODPARS;
        }
    }
    if (pars.IsDvbC2()) {
        const int code = pars.GetDvbC2Pars()->m_Bandwidth;
        if (code == 6)
            return SdrSetRow(row, {4, 6000000, 48.0 / 7 * kSdrMHz, 0});
        if (code == 8)
            return SdrSetRow(row, {4, 8000000, 64.0 / 7 * kSdrMHz, 0});
        return KVAPI_E_INVALID_MODPARS;
    }
    if (pars.IsDvbS())
        return symbolRows(pars.GetDvbSPars()->m_SymRate, 1.35, 7,
                          [](int64_t b, int32_t) { return (double(b) + 2600000) * 1.05; });
    if (pars.IsDvbS2())
        return symbolRows(pars.GetDvbS2Pars()->m_SymRate, 1.2, 7, [](int64_t b, int32_t r) {
            // Below 41000000 a margin is added to the bandwidth, so 30000000 gives (36000000 +
            // 2600000) * 1.15 = 44390000; from there on the rate is four thirds of the symbol rate
            // itself.
            return r < 41000000 ? (double(b) + 2600000) * 1.15 : double(r) * 4 / 3;
        });
    if (pars.IsDvbT()) {
        const int code = pars.GetDvbTPars()->m_Bandwidth;  // 1 to 4: no 10 MHz
        return code <= 4 && SdrOfdmRow(code - 1, 4, row) ? KVAPI_OK : KVAPI_E_INVALID_MODPARS;
    }
    if (pars.IsDvbT2()) {
        const int code = pars.GetDvbT2Pars()->m_Bandwidth;
        if (code == 0)
            return SdrSetRow(row, {4, 1700000, 131.0 / 71 * kSdrMHz, 0});
        return SdrOfdmRow(code - 1, 4, row) ? KVAPI_OK : KVAPI_E_INVALID_MODPARS;
    }
    if (pars.IsIsdbt()) {
        const int code = pars.GetIsdbtPars()->m_Bandwidth;
        // Valid codes are 16, 32, 48 and 64, which become indexes 0 to 3. Code 80 fills the row
        // before the limit refuses it, so the row means something only when the result is
        // KVAPI_OK.
        if (code % 16 != 0)
            return KVAPI_E_INVALID_MODPARS;
        return SdrOfdmRow(code / 16 - 1, 3, row) && code <= 64 ? KVAPI_OK : KVAPI_E_INVALID_MODPARS;
    }
    return KVAPI_E_INVALID_MODE;
}

} // namespace

KVAPI_RESULT ReadSdrRxTraits(const KvBb2Description& description, int port, SdrRxTraits* traits)
{
    if (traits == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Each trait goes straight into the caller's struct, so after a failure it may be partly
    // filled.
    if (!description.FindTrait(port, "RX_RFFREQ", &traits->m_RfFreq) ||
        !description.FindTrait(port, "RX_BANDWIDTH", &traits->m_Bandwidth) ||
        !description.FindTrait(port, "RX_SAMPLRATE", &traits->m_SampleRate))
        return KVAPI_E_NOT_SUPPORTED;
    return KVAPI_OK;
}

bool Bb2SdrRxUtils::IsFrequencySupported(int64_t frequency) const
{
    return m_Traits.m_RfFreq.Contains(frequency);
}

bool Bb2SdrRxUtils::IsBandwidthSupported(int bandwidth) const
{
    return m_Traits.m_Bandwidth.Contains(int64_t(bandwidth));
}

bool Bb2SdrRxUtils::IsSampleRateSupported(int rate) const
{
    return m_Traits.m_SampleRate.Contains(int64_t(rate));
}

KVAPI_RESULT Bb2SdrRxUtils::ChooseTunerBandwidth(int required, int* chosen) const
{
    if (required <= 0)
        return KVAPI_E_INVALID_BANDWIDTH;
    return SdrChoose(m_Traits.m_Bandwidth, required, chosen) ? KVAPI_OK : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Bb2SdrRxUtils::ChooseSampleRate(int required, int* chosen) const
{
    if (required <= 0)
        return KVAPI_E_INVALID_RATE;
    return SdrChoose(m_Traits.m_SampleRate, required, chosen) ? KVAPI_OK : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Bb2SdrRxUtils::MakeTuningPlan(const KvDemodPars& pars, SdrIqSettings* iq, SdrTunerSettings* tuner) const
{
    if (iq == nullptr || tuner == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (pars.IsIq()) {
        const KvDemodIqPars& p = *pars.GetIqPars();
        if (!IsBandwidthSupported(p.m_Bandwidth))
            return KVAPI_E_INVALID_BANDWIDTH;
        if (!IsSampleRateSupported(p.m_SampleRate))
            return KVAPI_E_INVALID_SAMPRATE;
        *iq = {p.m_Bandwidth, p.m_IqType, p.m_SampleRate};
        *tuner = {p.m_IqType != 0 ? 1 : 4, p.m_Bandwidth};
        return KVAPI_OK;
    }
    SdrPlanRow row{};
    if (const KVAPI_RESULT r = SdrRowOf(pars, &row); r != KVAPI_OK)
        return r;
    // A DVB-S symbol rate of 0 gets this far, since the fixed 2600000 margin keeps its sample rate
    // positive; the zero bandwidth has to stop here because it is a divisor below.
    if (row.bandwidth <= 0 || row.bandwidth > std::numeric_limits<int>::max())
        return KVAPI_E_INVALID_BANDWIDTH;
    int bt = 0;
    if (const KVAPI_RESULT r = ChooseTunerBandwidth(int(row.bandwidth), &bt); r != KVAPI_OK)
        return r;
    // Keeps the row's ratio of sample rate to bandwidth when the tuner bandwidth differs: a 7 MHz
    // DVB-T row asks for 8000000, and a tuner bandwidth of 8 MHz raises this to 8000000 * 8 / 7,
    // cut to 9142857.
    const double needed = row.sampleRate * double(bt) / double(row.bandwidth);
    if (needed >= 2147483647.0)
        return KVAPI_E_INVALID_RATE;
    int rate = 0;
    if (const KVAPI_RESULT r = ChooseSampleRate(int(needed), &rate); r != KVAPI_OK)
        return r;
    *iq = {bt, row.dataType, rate};
    *tuner = {row.standard, bt};
    return KVAPI_OK;
}

} // namespace Kvapi
