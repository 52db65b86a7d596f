// TS rate, sample rate and RF frequency of the modulator channel: the rate check against
// the port's limits, the sample clock of each generator design and the RF synthesisers.
#include <cmath>
#include <algorithm>
#include <cstdlib>

#include "Device/Dac/IqModChannel.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IModControl.h"
#include "Modulation/ModOutpChannel.h"
#include "mod/sigmd_mod.h"

namespace Kvapi {

namespace {

// The octave of the 934 and 5238 generators for a rate.
int ModOutpOctave(int64_t r)
{
    // Each limit is about half of the next, and the first one that is not below the rate picks the
    // octave. A rate of 6875000 lies above 5625000 and within 11250000, index 6, so the octave is
    // 8 - 6 = 2.
    static const int64_t kTop[] = {175783, 351566, 703133, 1406250, 2812500, 5625000, 11250000, 22500000};
    // A negative rate gets octave 8, the same as the lowest rates.
    if (r < 0)
        return 8;
    for (int i = 0; i < 8; ++i)
        if (r <= kTop[i])
            return 8 - i;
    // Above 22500000 no octave step is needed.
    return 0;
}

int ModOutpStageMode(int octave) { return octave == 0 ? 1 : octave == 1 ? 2 : 3; }

// A maximum of 0 or less means no upper limit, while the minimum applies at all times. A negative
// rate, as CheckSampleRate sets for "none", fails with the code the caller chose.
KVAPI_RESULT ModOutpRateInLimits(const KvFraction& rate, int max, int min, KVAPI_RESULT bad)
{
    const int64_t r = rate.Round();
    if (r < 0 || (max > 0 && r > max) || r < min)
        return bad;
    return KVAPI_OK;
}

} // namespace

// The new rate is stored first. An idle channel stops there, since StartModulation programs the
// clocks later; a running channel has its hardware reprogrammed through ApplyRates.
KVAPI_RESULT ModOutpChannel::SetTsRateBps(const KvFraction& rate)
{
    if (!m_ModPars.m_Data.IsModTypeSet())
        return KVAPI_E_MODPARS_NOT_SET;
    if (rate.m_den == 0)
        return KVAPI_E_INVALID_RATE;
    // The path between the port's modulator and the engine is fixed when modulation starts, so a
    // running channel refuses a rate that would need the other path.
    if (!IsIdle() && !OnEnginePath() && m_ModPars.UsesSwModEngine(rate))
        return KVAPI_E_INVALID_RATE;
    if (const KVAPI_RESULT r = m_ModPars.SetTsRate(rate); KvapiFailed(r))
        return r;
    if (IsIdle())
        return KVAPI_OK;
    return ApplyRates();
}

KVAPI_RESULT ModOutpChannel::SetTsRateBps(int bps) { return SetTsRateBps(KvFraction(bps, 1)); }

KVAPI_RESULT ModOutpChannel::GetTsRateBps(int* bps)
{
    if (bps == nullptr)
        return KVAPI_E_INVALID_ARG;
    *bps = int(m_ModPars.GetTsRate(0).Round());
    return KVAPI_OK;
}

// Types with a symbol rate are clocked at that symbol rate, or at the library's output rate when
// the library modulates. Other types take their sample rate from the prepared library block. The
// result stays in the caller's fraction even when the limits refuse it.
KVAPI_RESULT ModOutpChannel::CheckSampleRate(KvFraction& rate)
{
    rate = KvFraction(-1, 1);
    const int max = m_ModPars.m_SampRateHwAbsMax;
    const int min = m_ModPars.m_SampRateHwAbsMin;
    const ModParsData& d = m_ModPars.m_Data;
    if (d.HasSymbolRate()) {
        rate = m_ModPars.NeedsLibModulation(KvFraction(-1, 1)) ? m_ModPars.GetLibSampleRate().Normalized()
                                                                : m_ModPars.GetSymbolRate().Normalized();
        return ModOutpRateInLimits(rate, max, min, KVAPI_E_INVALID_SYMRATE);
    }
    rate = m_ModPars.GetLibSampleRate();
    const int64_t stored = d.TsRate().Round();
    const int64_t prepared = m_ModPars.LibTsRate().Round();
    // The prepared block may belong to another TS rate than the stored one, so its sample rate is
    // scaled along. With 8000000 prepared for 20000000 bps and 10000000 bps stored, the result is
    // 4000000; the division drops any remainder.
    if (stored > 0 && prepared > 0 && stored != prepared)
        rate = KvFraction(rate.Round() * stored / prepared, 1);
    return ModOutpRateInLimits(rate, max, min, KVAPI_E_INVALID_SAMPRATE);
}

// The rate is checked before anything is written, so a rate outside the limits leaves the sample
// clock as it was.
KVAPI_RESULT ModOutpChannel::ApplyRates()
{
    KvFraction rate;
    if (const KVAPI_RESULT r = CheckSampleRate(rate); KvapiFailed(r))
        return r;
    bool twice = false;
    const ModParsData& d = m_ModPars.m_Data;
    // Only J.83 QAM on the engine path can ask for a doubled clock, and the header of the prepared
    // block decides it. Without a prepared block the rate stays single.
    if (d.IsQamJ83() && OnEnginePath()) {
        const ModLibPars* lib = m_ModPars.GetLibPars();
        const auto* h = lib != nullptr ? static_cast<const sigmd_mod_header*>(lib->m_pPars) : nullptr;
        twice = h != nullptr && h->output_format != 1;
    }
    if (const KVAPI_RESULT r = ProgramSampleRate(rate, twice); KvapiFailed(r))
        return r;
    // The engine recomputes its TS rates after the clock has been set, and only for types that are
    // driven by a symbol rate.
    if (OnEnginePath() && d.HasSymbolRate() && m_SwMod.IsOpen())
        return m_SwMod.RefreshTsRates();
    return KVAPI_OK;
}

// The control object comes first, then the AD9789, then the generator named by m_SymSampGen. The
// first two return directly: they get the undoubled rate and leave m_HwSampleRate untouched.
KVAPI_RESULT ModOutpChannel::ProgramSampleRate(const KvFraction& rate, bool twice)
{
    if (m_ModControl)
        return m_ModControl->SetSampleRate(&rate);
    if (m_HasAd9789)
        return m_Ad9789.SetSampleRate(int(rate.Round()), m_ModPars.m_HwDataMode);
    IKvHal* hal = Hal();
    const int g = m_SymSampGen;
    int64_t r = rate.Round();
    // The 986 and 5394 generators stay at the single rate even when doubling is asked for.
    if (twice && g != 986 && g != 5394)
        r *= 2;
    auto fail = [](KVAPI_RESULT x) { return KvapiFailed(x); };
    // Only the generators listed here are written through the HAL. With another value a missing
    // HAL is no error, and the rate is just recorded below.
    if (hal == nullptr && (g == 934 || g == 986 || g == 972 || g == 929 || g == 5238 || g == 5394))
        return KVAPI_E_NOT_SUPPORTED;
    KVAPI_RESULT res = KVAPI_OK;
    switch (g) {
    case 934:
    case 5238: {
        const int d = ModOutpOctave(r);
        if (fail(res = hal->SetClockOctave(d)))
            return res;
        // The octave keeps the word in a narrow range: for octaves 1 to 7, r << d lies between
        // roughly 22.5 and 45 million. With r = 6875000 and d = 2 the word is 6875000 * 2^25 /
        // 390625 = 590558003.
        if (g == 934)
            res = hal->SetClockWord(uint32_t((r << (d + 23)) / 390625));
        else
            res = hal->SetClockWord2(uint32_t((r << (d + 34)) / 500000000));
        if (fail(res) || fail(res = hal->SetOutputStageMode(ModOutpStageMode(d))))
            return res;
        break;
    }
    // The word is the rate as a share of a fixed reference, scaled by 2^31 here and by 2^32 in the
    // next two cases. For 986, 6875000 / 25000000 = 0.275 gives 590558003; for 972, 6750000 /
    // 18000000 = 0.375 gives 1610612736.
    case 986: res = hal->SetClockWord(uint32_t((r << 31) / 25000000)); break;
    case 972: res = hal->SetClockWord(uint32_t((r << 32) / 18000000)); break;
    case 929: res = hal->SetClockWord(uint32_t((r << 32) / 22000000)); break;
    // This generator takes a whole word plus an exact remainder, so the rate does not drift by a
    // rounding error. At a DAC clock of 2400 MHz and a rate of 6900000, 16 * rate / clock is
    // 0.046; times 2^31 this is 98784247.808, sent as 98784247 and 101/125.
    case 5394: {
        KvFraction q = rate;
        q.LimitPrecision(32);
        int clock = 0;
        if (fail(res = m_Ad9129.GetDacClockMhz(clock)))
            return res;
        q = (q / KvFraction(int64_t(clock) * 1000000, 1)).Normalized();
        KvFraction x = (q * KvFraction(16, 1)).Normalized();
        x.LimitPrecision(32);
        x = (x * KvFraction(int64_t(1) << 31, 1)).Normalized();
        // The division below would trap on a zero denominator.
        if (x.m_den == 0)
            return KVAPI_E_INVALID_RATE;
        const int64_t t = x.m_num / x.m_den;
        KvFraction f = (x - KvFraction(t, 1)).Normalized();
        // Both terms are limited before they are cast to 32-bit arguments.
        f.LimitPrecision(32);
        res = hal->SetRateNco(0, uint32_t(t), uint32_t(f.m_num), uint32_t(f.m_den));
        break;
    }
    default: break;
    }
    if (fail(res))
        return res;
    // Reached only when each write succeeded. The rate is recorded as requested, without the
    // doubling.
    m_HwSampleRate = rate.Normalized();
    return KVAPI_OK;
}

// There are two ranges. Outside the absolute one nothing changes; between the absolute and the
// normal one the frequency is programmed and stored, yet the call returns KVAPI_E_INVALID_RATE.
// With limits of 30 absolute and 47 normal, 40 MHz is set and still reported.
KVAPI_RESULT ModOutpChannel::SetRfControl(double hz)
{
    const double m = hz / 1000000.0;
    // Written as a negated test so that a NaN is refused as well.
    if (!(m >= m_FreqAbsMin && m <= m_FreqAbsMax))
        return KVAPI_E_INVALID_RATE;
    if (const KVAPI_RESULT r = ProgramRfFrequency(hz); KvapiFailed(r))
        return r;
    m_ModPars.m_Data.m_RfFreqHz = hz;
    // The output level is set again for the new frequency while the channel runs; its result does
    // not affect the return value.
    if (!IsIdle())
        ApplyOutputLevel(true);
    if (m < m_FreqMin || m > m_FreqMax)
        return KVAPI_E_INVALID_RATE;
    return KVAPI_OK;
}

KVAPI_RESULT ModOutpChannel::GetRfControl(double* hz, int* locked)
{
    if (hz == nullptr || locked == nullptr)
        return KVAPI_E_INVALID_ARG;
    *hz = m_ModPars.m_Data.m_RfFreqHz;
    IKvHal* hal = Hal();
    uint8_t lock = 0;
    KVAPI_RESULT r = KVAPI_OK;
    switch (m_RfPllKind) {
    case 1: case 2: case 3: case 4: case 5:
        if (hal == nullptr)
            return KVAPI_E_NOT_SUPPORTED;
        // Each synthesiser kind has its own lock query. On failure the frequency has already been
        // written but the lock value is left alone.
        r = m_RfPllKind == 1   ? hal->GetPllLock1(&lock)
            : m_RfPllKind == 2 ? hal->GetPllLock2(&lock)
            : m_RfPllKind == 3 ? hal->GetPllLock3(&lock)
            : m_RfPllKind == 4 ? hal->GetPllLock4(&lock)
                               : hal->GetPllLock5(&lock);
        if (KvapiSucceeded(r))
            *locked = lock;
        return r;
    case 7: {
        // The 5807's DAC tunes from its own clock; it reads as locked once it has a frequency.
        double f = 0;
        if (m_ModControl == nullptr)
            return KVAPI_E_NOT_SUPPORTED;
        // The frequency itself is discarded; only the success of the call counts as lock.
        r = m_ModControl->GetRfFrequency(f);
        if (KvapiSucceeded(r))
            *locked = 1;
        return r;
    }
    default: *locked = 1; return KVAPI_OK;
    }
}

KVAPI_RESULT ModOutpChannel::ProgramRfFrequency(double hz)
{
    if (m_ModControl)
        return m_ModControl->SetRfFrequency(hz);
    if (m_HasAd9789)
        return m_Ad9789.SetNcoFrequency(hz);
    IKvHal* hal = Hal();
    const long double a = static_cast<long double>(hz) / 1000000.0L;
    // Without a HAL the five synthesiser kinds cannot be tuned, while for the other kinds there is
    // nothing to program.
    if (hal == nullptr)
        return m_RfPllKind >= 1 && m_RfPllKind <= 5 ? KVAPI_E_NOT_SUPPORTED : KVAPI_OK;
    switch (m_RfPllKind) {
    case 1: {
        // The grid is 0.2 MHz, and the count is split by the prescaler. At 474 MHz n is 2370: type
        // 934 gets 2 and 74 (74 * 32 + 2), the others get 2 and 296.
        const int64_t n = int64_t(a * 5 + 0.5L);
        const int p = m_Link.m_TypeNumber == 934 ? 32 : 8;
        return hal->SetPllAB(int(n % p), int(n / p));
    }
    case 2: {
        // The bound keeps a * r below 131072, and so n below 8192, for the dividers tried above
        // 80. At 1000 MHz rmax is 130.
        const int64_t rmax = std::min<int64_t>(int64_t(131072.0L / a) - 1, 200);
        long double best = -1;
        int bestR = 80;
        int64_t bestN = 0;
        // Tries one reference divider r: n is rounded to the nearest step of 16 / r MHz, and the
        // best pair so far is kept. For 474 MHz and r = 80, n is 2370 with no error. An error
        // below 0.002 MHz ends the search.
        auto trial = [&](int r) {
            const int64_t n = int64_t(a * r / 16 + 0.5L);
            const long double err = std::fabs(16.0L * n / r - a);
            if (best < 0 || err < best) {
                best = err;
                bestR = r;
                bestN = n;
            }
            return err < 0.002L;
        };
        // 80, then 80 - k and 80 + k; below 60 upward only, until rmax.
        if (!trial(80)) {
            for (int k = 1;; ++k) {
                if (80 - k >= 60 && trial(80 - k))
                    break;
                // This also ends the downward search. At 2000 MHz rmax is 64, so only 80 and 79
                // are tried and the better one is used.
                if (80 + k >= rmax || trial(80 + k))
                    break;
            }
        }
        return hal->SetPllNR(int(bestN % 8), int(bestN / 8), bestR);
    }
    case 3:
    case 4: {
        const bool k3 = m_RfPllKind == 3;
        // Kind 3 tunes to (e + j / i) * 16 - 1220 and kind 4 to (e + j / i) * 10, both in MHz.
        // Here e is the whole part, and the loop below finds the fraction.
        const int64_t e = k3 ? int64_t((a + 1220) / 16) : int64_t(a / 10);
        const long double step = k3 ? 16 : 10;
        const long double base = k3 ? -1220 : 0;
        int j = 0, i = 2, bj = 0, bi = 2;
        long double best = -1;
        // The walk raises i when the result is too high and j when it is too low, so it follows
        // the wanted ratio closely and ends after at most some 8200 steps. For 474 MHz, kind 3
        // ends at e = 105 with 7/8, and kind 4 has e = 47 with 2/5. The best pair is kept in case
        // no exact one turns up.
        while (j <= 4095 && i <= 4095) {
            const long double f = (e + static_cast<long double>(j) / i) * step + base;
            const long double err = std::fabs(f - a);
            if (best < 0 || err < best) {
                best = err;
                bj = j;
                bi = i;
            }
            if (f == a)
                break;
            if (f > a)
                ++i;
            else
                ++j;
        }
        return hal->SetPllFractional(int(e), bj, bi);
    }
    case 5: return ProgramDacRf(hz, -2);
    default: return KVAPI_OK;
    }
}

} // namespace Kvapi
