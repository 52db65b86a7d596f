/*
 * Puts the public calls for modulation rates, events, channel frequencies and T2-MI in front of
 * the internal functions that do the work. Several rate calls come in two shapes, a whole number
 * through IntRate or a numerator and denominator through FracRate; both hand a KvFraction to a
 * compute lambda and convert what it leaves there. Overloads without xtraPars forward to the
 * fuller ones with nullptr. Event calls share the registry behind
 * KvEventWatcherRegistry::Instance(), so the handle written on registering is the one to pass when
 * unregistering.
 */
#include "KvapiFunctions.h"

#include <cstdlib>
#include <numeric>

#include "DeviceDescriptor.h"
#include "KvFraction.h"
#include "Modulation/ModParsRates.h"
#include "Modulation/T2MiAnalysis.h"
#include "Device/Core/KvEventWatcherRegistry.h"

namespace Kvapi {

namespace {

// The fraction as the interface hands it out, within 31 bits each.
void FractionOut(KvFraction rate, int* num, int* den)
{
    // The limit has to come before the casts to int, which would otherwise cut the high bits off a
    // larger value.
    rate.LimitPrecision(31);
    *num = static_cast<int>(rate.m_num);
    *den = static_cast<int>(rate.m_den);
}

// num/den reduced, with the sign in the numerator.
KvFraction Reduced(int num, int den)
{
    // 64 bits leave room to negate a den of -2147483648. For 6/-4 the gcd is 2, which gives 3/-2,
    // and the sign step turns that into -3/2.
    int64_t n = num, d = den;
    const int64_t g = std::gcd(n, d);
    // The gcd is 0 only when both values are 0, so this keeps 0/0 from dividing by zero.
    if (g != 0) {
        n /= g;
        d /= g;
    }
    if (d < 0) {
        n = -n;
        d = -d;
    }
    return KvFraction(n, d);
}

// Runs compute and rounds its fraction to a whole rate. The output is written even when compute
// fails, so callers must go by the result and not by the value.
template <class Compute>
KVAPI_RESULT IntRate(int* tsRate, Compute compute)
{
    if (tsRate == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Starting at 0/1 gives a defined output of 0 if compute returns without setting the rate.
    KvFraction rate(0, 1);
    const KVAPI_RESULT r = compute(&rate);
    *tsRate = static_cast<int>(rate.Round());
    return r;
}

// Like IntRate, this writes its outputs before handing back a failure result, here as numerator
// and denominator.
template <class Compute>
KVAPI_RESULT FracRate(int* num, int* den, Compute compute)
{
    if (num == nullptr || den == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvFraction rate(0, 1);
    const KVAPI_RESULT r = compute(&rate);
    FractionOut(rate, num, den);
    return r;
}

} // namespace

KVAPI_RESULT KvapiModPars2TsRate(int* tsRate, int* tsRateNum, int* tsRateDen, int modType,
                                 int parXtra0, int parXtra1, int parXtra2, const void* xtraPars,
                                 int symRate)
{
    if (tsRate == nullptr || tsRateNum == nullptr || tsRateDen == nullptr)
        return KVAPI_E_INVALID_ARG;
    return ModPars2TsRateInt(tsRate, tsRateNum, tsRateDen, modType, parXtra0, parXtra1, parXtra2,
                             xtraPars, symRate);
}

KVAPI_RESULT KvapiModPars2SymRate(int* symRate, int modType, int parXtra0, int parXtra1,
                                  int parXtra2, const void* xtraPars, int tsRate)
{
    if (symRate == nullptr)
        return KVAPI_E_INVALID_ARG;
    return ModPars2SymRate(symRate, modType, parXtra0, parXtra1, parXtra2, xtraPars,
                           KvFraction(tsRate, 1));
}

KVAPI_RESULT KvapiModPars2SymRate(int* symRate, int modType, int parXtra0, int parXtra1,
                                  int parXtra2, int tsRate)
{
    return KvapiModPars2SymRate(symRate, modType, parXtra0, parXtra1, parXtra2, nullptr, tsRate);
}

KVAPI_RESULT KvapiModPars2SymRate(int* symRate, int modType, int parXtra0, int parXtra1,
                                  int parXtra2, const void* xtraPars, int tsRateNum, int tsRateDen)
{
    // A zero denominator is refused before Reduced sees it; a negative one is accepted, since
    // Reduced moves its sign to the numerator.
    if (symRate == nullptr || tsRateDen == 0)
        return KVAPI_E_INVALID_ARG;
    return ModPars2SymRate(symRate, modType, parXtra0, parXtra1, parXtra2, xtraPars,
                           Reduced(tsRateNum, tsRateDen));
}

// This overload and the one with xtraPars and a whole tsRate both take seven arguments, so the
// type of the sixth decides between them: nullptr picks the pointer version, while a literal 0 is
// an int and lands here as the numerator.
KVAPI_RESULT KvapiModPars2SymRate(int* symRate, int modType, int parXtra0, int parXtra1,
                                  int parXtra2, int tsRateNum, int tsRateDen)
{
    return KvapiModPars2SymRate(symRate, modType, parXtra0, parXtra1, parXtra2, nullptr, tsRateNum,
                                tsRateDen);
}

KVAPI_RESULT KvapiModParsToTsRateInt(int* tsRate, int modType, int parXtra0, int parXtra1,
                                     int parXtra2, const void* xtraPars, int symRate)
{
    return IntRate(tsRate, [&](KvFraction* rate) {
        return ModPars2TsRateFrac(rate, modType, parXtra0, parXtra1, parXtra2, xtraPars, symRate);
    });
}

KVAPI_RESULT KvapiModParsToTsRateInt(int* tsRate, int modType, int parXtra0, int parXtra1,
                                     int parXtra2, int symRate)
{
    return KvapiModParsToTsRateInt(tsRate, modType, parXtra0, parXtra1, parXtra2, nullptr, symRate);
}

KVAPI_RESULT KvapiModParsToTsRateFrac(int* tsRateNum, int* tsRateDen, int modType, int parXtra0,
                                      int parXtra1, int parXtra2, const void* xtraPars, int symRate)
{
    return FracRate(tsRateNum, tsRateDen, [&](KvFraction* rate) {
        return ModPars2TsRateFrac(rate, modType, parXtra0, parXtra1, parXtra2, xtraPars, symRate);
    });
}

KVAPI_RESULT KvapiModParsToTsRateFrac(int* tsRateNum, int* tsRateDen, int modType, int parXtra0,
                                      int parXtra1, int parXtra2, int symRate)
{
    return KvapiModParsToTsRateFrac(tsRateNum, tsRateDen, modType, parXtra0, parXtra1, parXtra2,
                                    nullptr, symRate);
}

// Each use defines two overloads of Name, one for the whole rate and one for the fraction, over
// the same Compute. Compute has to take (KvFraction*, const Pars*, int) and return a KVAPI_RESULT;
// pars and stream reach it just as the caller gave them.
#define KV_PARS_TO_TS_RATE(Name, Pars, Compute)                                                  \
    KVAPI_RESULT Name(int* tsRate, const Pars* pars, int stream)                                 \
    {                                                                                            \
        return IntRate(tsRate, [&](KvFraction* rate) { return Compute(rate, pars, stream); });   \
    }                                                                                            \
    KVAPI_RESULT Name(int* tsRateNum, int* tsRateDen, const Pars* pars, int stream)              \
    {                                                                                            \
        return FracRate(tsRateNum, tsRateDen,                                                    \
                        [&](KvFraction* rate) { return Compute(rate, pars, stream); });          \
    }

KV_PARS_TO_TS_RATE(KvapiDvbC2ParsToTsRate, KvDvbC2Pars, ModPars2TsRate_DvbC2)
KV_PARS_TO_TS_RATE(KvapiType37ParsToTsRate, KvDvbS2MisPars, ModPars2TsRate_DvbS2Mis)
KV_PARS_TO_TS_RATE(KvapiDvbTParsToTsRate, KvDvbTPars, ModPars2TsRate_DvbT)
KV_PARS_TO_TS_RATE(KvapiDvbT2ParsToTsRate, KvDvbT2Pars, ModPars2TsRate_DvbT2)
KV_PARS_TO_TS_RATE(KvapiType56ParsToTsRate, KvIsdbTmmPars, ModPars2TsRate_IsdbTmm)
#undef KV_PARS_TO_TS_RATE

KVAPI_RESULT KvapiModParsToBandwidthSampleRate(int* bandwidth, int* sampleRate, int modType, int parXtra0,
                                               int parXtra1, int parXtra2, const void* xtraPars, int symRate)
{
    return ModPars2BandwidthSampleRate(bandwidth, sampleRate, modType, parXtra0, parXtra1, parXtra2, xtraPars,
                                       symRate);
}

KVAPI_RESULT KvapiRegisterGlobalEvents(KvEventCallback callback, void* context, int mask,
                                       void** handle)
{
    if (handle == nullptr)
        return KVAPI_E_INVALID_ARG;
    // -1 is shorthand for both event bits, 1 and 2. Once it is replaced, 1 to 3 remain valid, and
    // 0 or 4 is refused.
    if (mask == -1)
        mask = 3;
    if (mask < 1 || mask > 3)
        return KVAPI_E_INVALID_TYPE;
    // The registry writes to a local first, so the caller's handle stays untouched when
    // subscribing fails.
    void* subscription = nullptr;
    if (const KVAPI_RESULT r = KvEventWatcherRegistry::Instance().Subscribe(
            2, nullptr, nullptr, callback, static_cast<uint32_t>(mask), context, &subscription);
        r != KVAPI_OK)
        return r;
    *handle = subscription;
    return KVAPI_OK;
}

KVAPI_RESULT KvapiUnregisterEvents(void* handle)
{
    return KvEventWatcherRegistry::Instance().Unsubscribe(handle);
}

bool DeviceDescriptorLess(const DeviceDescriptor& a, const DeviceDescriptor& b)
{
    // Compares the serial alone, with a strict less-than as the standard sorts need; two
    // descriptors with the same serial count as equivalent, whatever else differs.
    return a.m_Serial < b.m_Serial;
}

// With flag 0, a value of 100 becomes 588, and KvapiChannelFreqBaseInverse turns 588 back into
// 100. The round trip holds only if both calls get the same choice of flag.
KVAPI_RESULT KvapiChannelFreqBase(int value, int* result, int flag)
{
    if (result == nullptr)
        return KVAPI_E_INVALID_ARG;
    *result = value + (flag != 0 ? 470 : 488);
    return KVAPI_OK;
}

KVAPI_RESULT KvapiChannelFreqBaseInverse(int value, int* result, int flag)
{
    if (result == nullptr)
        return KVAPI_E_INVALID_ARG;
    *result = value - (flag != 0 ? 470 : 488);
    return KVAPI_OK;
}

KVAPI_RESULT KvapiT2MiAnalyse(const unsigned char* data, int size, std::vector<int>& pids, int* bandwidth,
                              int* tsRate)
{
    return T2MiAnalyse(data, size, pids, bandwidth, tsRate);
}

KVAPI_RESULT KvapiT2MiEstimateTsRate(const unsigned char* data, int size, int bandwidth, int* tsRate)
{
    if (tsRate == nullptr || (data == nullptr && size > 0))
        return KVAPI_E_INVALID_ARG;
    // The length check must stay ahead of the sync check, which reads data[0] and data[188];
    // kT2MiRateMinBytes therefore has to be at least 189.
    if (size < kT2MiRateMinBytes)
        return KVAPI_E_INSUF_LOAD;
    // Transport stream packets are 188 bytes long and start with 0x47, so the buffer must begin on
    // a packet boundary.
    if (data[0] != 0x47 || data[188] != 0x47)
        return KVAPI_E_INVALID_TSTYPE;
    return T2MiEstimateTsRate(data, size, bandwidth, tsRate);
}

} // namespace Kvapi
