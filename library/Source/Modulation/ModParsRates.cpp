/*
 * Turns modulation settings into rates by loading them into a temporary ModPars, checking them and
 * reading a derived figure back. The transport-stream queries end up in RateOfStream, which shares
 * RatePrepare with the bandwidth query; the symbol-rate query runs a similar sequence itself,
 * feeding in a transport-stream rate instead. The control settings go in first, then the rate,
 * then the two checks, and the figure is read last. Nothing is kept between calls.
 */
#include "Modulation/ModParsRates.h"

#include "Modulation/ModPars.h"

namespace Kvapi {

namespace {

// Lowest code that ends a computation; smaller non-zero codes let it go on.
constexpr unsigned kRateFailure = 4096;

bool RateFailed(KVAPI_RESULT r)
{
    return r >= kRateFailure;
}

/// Loads and checks a temporary container; the first failure is the result.
KVAPI_RESULT RatePrepare(ModPars& mp, int type, int x0, int x1, int x2, const void* rec, int symRate,
                         bool setSymRate)
{
    if (const KVAPI_RESULT r = mp.SetModControl(type, x0, x1, x2, rec); RateFailed(r))
        return r;
    // With setSymRate false, symRate is ignored and whatever rate SetModControl left in place
    // stays; the multi-stream DVB-S2 query relies on this.
    if (setSymRate)
        mp.SetSymbolRate(symRate);
    if (const KVAPI_RESULT r = mp.CheckMultiChannel(); RateFailed(r))
        return r;
    if (const KVAPI_RESULT r = mp.m_Data.CheckValidity(); RateFailed(r))
        return r;
    // Non-failure codes from the steps are dropped here, so callers can simply compare with
    // KVAPI_OK: a 4095 from a step ends as KVAPI_OK, while a 4096 is handed back as it is.
    return KVAPI_OK;
}

// Leaves out untouched when preparation fails, but KVAPI_E_NO_TSRATE comes back with the unusable
// rate already stored in it. A rate of exactly 0 passes; a negative one or a zero denominator does
// not.
KVAPI_RESULT RateOfStream(KvFraction* out, int type, int x0, int x1, int x2, const void* rec, int symRate,
                          bool setSymRate, int stream)
{
    if (out == nullptr)
        return KVAPI_E_INVALID_ARG;
    ModPars mp;
    if (const KVAPI_RESULT r = RatePrepare(mp, type, x0, x1, x2, rec, symRate, setSymRate); r != KVAPI_OK)
        return r;
    *out = mp.GetTsRate(stream).Normalized();
    // An invalid rate (1/0) is no rate either.
    if (out->m_den == 0 || *out < KvFraction(0, 1))
        return KVAPI_E_NO_TSRATE;
    return KVAPI_OK;
}

} // namespace

KVAPI_RESULT ModPars2TsRateFrac(KvFraction* tsRate, int modType, int x0, int x1, int x2, const void* xtraPars,
                                int symRate)
{
    return RateOfStream(tsRate, modType, x0, x1, x2, xtraPars, symRate, true, 0);
}

KVAPI_RESULT ModPars2TsRateFracNoXtra(KvFraction* tsRate, int modType, int x0, int x1, int x2, int symRate)
{
    return ModPars2TsRateFrac(tsRate, modType, x0, x1, x2, nullptr, symRate);
}

KVAPI_RESULT ModPars2TsRateInt(int* tsRate, int* tsRateNum, int* tsRateDen, int modType, int x0, int x1, int x2,
                               const void* xtraPars, int symRate)
{
    // The outputs are filled whatever the result, so this gives them a defined value when the
    // computation stops before storing a rate.
    KvFraction rate(0, 1);
    const KVAPI_RESULT r = ModPars2TsRateFrac(&rate, modType, x0, x1, x2, xtraPars, symRate);
    // Rounded before LimitPrecision changes the fraction in place, so the integer comes from the
    // full-precision rate.
    if (tsRate != nullptr)
        *tsRate = static_cast<int>(rate.Round());
    rate.LimitPrecision(31);
    if (tsRateNum != nullptr)
        *tsRateNum = static_cast<int>(rate.m_num);
    if (tsRateDen != nullptr)
        *tsRateDen = static_cast<int>(rate.m_den);
    return r;
}

KVAPI_RESULT ModPars2SymRate(int* symRate, int modType, int x0, int x1, int x2, const void* xtraPars,
                             KvFraction tsRate)
{
    if (symRate == nullptr || tsRate.m_den == 0)
        return KVAPI_E_INVALID_ARG;
    ModPars mp;
    if (const KVAPI_RESULT r = mp.SetModControl(modType, x0, x1, x2, xtraPars); RateFailed(r))
        return r;
    mp.SetTsRate(tsRate);
    if (const KVAPI_RESULT r = mp.CheckMultiChannel(); RateFailed(r))
        return r;
    if (const KVAPI_RESULT r = mp.m_Data.CheckValidity(); RateFailed(r))
        return r;
    if (!mp.m_Data.HasSymbolRate())
        return KVAPI_E_NO_SYMRATE;
    // A zero denominator yields -1 together with KVAPI_OK, so a caller has to look at the value as
    // well as the result.
    const KvFraction sym = mp.GetSymbolRate();
    *symRate = sym.m_den == 0 ? -1 : static_cast<int>(sym.Round());
    return KVAPI_OK;
}

KVAPI_RESULT ModPars2SymRateNoXtra(int* symRate, int modType, int x0, int x1, int x2, KvFraction tsRate)
{
    return ModPars2SymRate(symRate, modType, x0, x1, x2, nullptr, tsRate);
}

KVAPI_RESULT ModPars2BandwidthSampleRate(int* bandwidth, int* sampleRate, int modType, int x0, int x1, int x2,
                                         const void* xtraPars, int symRate)
{
    if (bandwidth == nullptr || sampleRate == nullptr)
        return KVAPI_E_INVALID_ARG;
    ModPars mp;
    if (const KVAPI_RESULT r = RatePrepare(mp, modType, x0, x1, x2, xtraPars, symRate, true); r != KVAPI_OK)
        return r;
    const KvFraction rate = mp.GetLibSampleRate();
    // No library rate (1/0) is reported as 0 Hz rather than divided.
    *sampleRate = rate.m_den == 0 ? 0 : static_cast<int>(rate.Round());
    *bandwidth = mp.GetBandwidth();
    return KVAPI_OK;
}

KVAPI_RESULT ModPars2TsRate_DvbC2(KvFraction* tsRate, const KvDvbC2Pars* pars, int stream)
{
    // The three extra parameters are passed as -1 and the settings come from the record, whose
    // type has to match the number 52.
    return RateOfStream(tsRate, 52, -1, -1, -1, pars, -1, true, stream);
}

KVAPI_RESULT ModPars2TsRate_DvbS2Mis(KvFraction* tsRate, const KvDvbS2MisPars* pars, int stream)
{
    return RateOfStream(tsRate, 37, -1, -1, -1, pars, -1, false, stream);
}

KVAPI_RESULT ModPars2TsRate_DvbT(KvFraction* tsRate, const KvDvbTPars* pars, int stream)
{
    return RateOfStream(tsRate, 9, -1, -1, -1, pars, -1, true, stream);
}

KVAPI_RESULT ModPars2TsRate_DvbT2(KvFraction* tsRate, const KvDvbT2Pars* pars, int plp)
{
    return RateOfStream(tsRate, 11, -1, -1, -1, pars, -1, true, plp);
}

KVAPI_RESULT ModPars2TsRate_IsdbTmm(KvFraction* tsRate, const KvIsdbTmmPars* pars, int stream)
{
    return RateOfStream(tsRate, 56, -1, -1, -1, pars, -1, true, stream);
}

} // namespace Kvapi
