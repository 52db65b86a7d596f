// Output level, calibration, noise and RF output modes of the modulator channel.
#include <algorithm>
#include <cmath>

#include "Device/Dac/Ad9129Ctrl.h"
#include "Device/Dac/IqModChannel.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IModControl.h"
#include "KvModRecords.h"
#include "Modulation/ModLevelOffset.h"
#include "Modulation/ModOutpChannel.h"

namespace Kvapi {

namespace {

// Lagrange interpolation of one curve at x, limits lo and hi (-1: none); 0.01 dB in, dB out.
double ModOutpCurveAt(const FreqCompTable& t, double x, double lo, double hi)
{
    // The points must be in rising order of frequency without duplicates: the search relies on the
    // order, and two equal frequencies would make a divisor below zero.
    const auto& p = t.m_Points;
    if (p.empty())
        return 0.0;
    // Outside the table the nearest end value is held instead of extrapolated.
    if (x < p.front().m_Freq)
        return p.front().m_Corr / 100.0;
    int i = 0;
    for (int k = 0; k < int(p.size()); ++k)
        if (p[size_t(k)].m_Freq <= x)
            i = k;
    const int last = int(p.size()) - 1;
    if (i == last)
        return p[size_t(i)].m_Corr / 100.0;
    // Start with up to four points: one before the interval that holds x, its two ends and one
    // after.
    int first = std::max(i - 1, 0);
    int end = std::min(first + 3, last);
    // Points below lo are dropped, but never point i. The window slides on, so it may take in a
    // further point at the upper end.
    while (lo >= 0 && p[size_t(first)].m_Freq < lo && first < i) {
        ++first;
        end = std::min(first + 3, last);
    }
    // Points at or above hi go too, but i + 1 stays, so at least two points remain to interpolate
    // between.
    while (hi >= 0 && p[size_t(end)].m_Freq >= hi && end > i + 1)
        --end;
    // Four points are cut to three by dropping the end farther from x. With points at 100, 200,
    // 300 and 400 and x at 260, 300 is nearer than 200, so 100 goes.
    if (end - first == 3) {
        if (std::fabs(x - p[size_t(first + 1)].m_Freq) > std::fabs(x - p[size_t(end - 1)].m_Freq))
            ++first;
        else
            --end;
    }
    // Each point's value is weighted by a product that is 1 at its own frequency and 0 at the
    // others. Three points give a parabola, two a straight line.
    double sum = 0;
    for (int a = first; a <= end; ++a) {
        double term = p[size_t(a)].m_Corr;
        for (int b = first; b <= end; ++b)
            if (b != a)
                term *= (x - p[size_t(b)].m_Freq) / double(p[size_t(a)].m_Freq - p[size_t(b)].m_Freq);
        sum += term;
    }
    return sum / 100.0;
}

} // namespace

// The callers pass the distance below the maximum level in 0.01 dB as key, so 5 dB below is -500.
// With no table the correction is 0 dB; with one table the key plays no part.
double ModOutpChannel::Calibration(double freqMhz, double key, double lo, double hi) const
{
    if (m_CompTables.empty())
        return 0.0;
    if (m_CompTables.size() == 1)
        return ModOutpCurveAt(m_CompTables[0], freqMhz, lo, hi);
    // The two tables whose offsets bracket the key, linear between them.
    size_t k = 0;
    // The tables must be in falling order of offset. With offsets 0, -100 and -200, key -150 moves
    // k to 1 and yields the mean of the last two curves. A key beyond either end extends the line
    // of the outermost pair.
    while (k + 2 < m_CompTables.size() && key < m_CompTables[k + 1].m_Offset)
        ++k;
    const FreqCompTable& a = m_CompTables[k];
    const FreqCompTable& b = m_CompTables[k + 1];
    const double va = ModOutpCurveAt(a, freqMhz, lo, hi);
    const double vb = ModOutpCurveAt(b, freqMhz, lo, hi);
    // Equal offsets would divide by zero below.
    if (a.m_Offset == b.m_Offset)
        return va;
    return va + (vb - va) * (key - a.m_Offset) / double(b.m_Offset - a.m_Offset);
}

int ModOutpChannel::LevelOffset(const ModParsData& pars) const { return ModLevelOffset(pars, m_SymSampGen); }

// Frequency and modulation come from the argument, but the fallback m_LevelMax is the channel's
// own. Modes above 1 leave out the modulation's offset. For IQ-direct the linked parameters, if
// present, decide the offset, since they describe the signal within the samples.
int ModOutpChannel::GetMaxOutputLevel(ModPars& pars)
{
    const double f = pars.m_Data.m_RfFreqHz / 1000000.0;
    if (m_RfMode > 1)
        return m_IqMod != nullptr ? m_IqMod->GetLevelMax(f, unsigned(m_RfMode)) : m_ModPars.m_LevelMax;
    const ModParsData* judged = &pars.m_Data;
    if (pars.m_Data.IsIqDirect()) {
        const auto* iq = pars.m_Data.Rec<KvIqDirectPars>();
        if (iq != nullptr && iq->m_pLinkedPars != nullptr)
            judged = &iq->m_pLinkedPars->m_Data;
    }
    if (m_IqMod != nullptr)
        return LevelOffset(*judged) + m_IqMod->GetLevelMax(f, unsigned(m_RfMode));
    return m_ModPars.m_LevelMax + LevelOffset(*judged);
}

// While idle the level is stored without a range check. Otherwise it is programmed at once, and a
// level out of range is refused rather than limited.
KVAPI_RESULT ModOutpChannel::SetOutputLevel(int level)
{
    m_ModPars.SetOutputLevel(level);
    if (IsIdle())
        return KVAPI_OK;
    return ApplyOutputLevel(false);
}

// Reports the stored request, which can differ from a level limited by ApplyOutputLevel.
KVAPI_RESULT ModOutpChannel::GetOutputLevel(int* level)
{
    if (level == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!m_HasAdjLevel)
        return KVAPI_E_NOT_SUPPORTED;
    *level = m_ModPars.m_Data.m_OutputLevel;
    return KVAPI_OK;
}

KVAPI_RESULT ModOutpChannel::ApplyOutputLevel(bool clamp)
{
    int level = m_ModPars.m_Data.m_OutputLevel;
    const int max = GetMaxOutputLevel(m_ModPars);
    if (m_HasAdjLevel) {
        // With a maximum of 100 and a range of 300, levels from -200 to 100 pass; 150 is refused
        // or, with clamp, becomes 100. The limited value stays local, so the stored request
        // survives a later change of maximum.
        const int min = max - m_ModPars.m_LevelRangeDigital;
        if (level > max || level < min) {
            if (!clamp)
                return KVAPI_E_INVALID_LEVEL;
            level = level > max ? max : min;
        }
    } else {
        // Hardware without adjustable level runs at its maximum whatever was stored.
        level = max;
    }
    return ProgramOutputLevel(level, max, m_ModPars.GetLevelCorrection(), m_ModPars.m_Data.m_RfFreqHz / 1e6);
}

KVAPI_RESULT ModOutpChannel::ProgramOutputLevel(int level, int max, double factor, double f)
{
    const double eff = std::min(level, max) / 10.0;
    const double top = max / 10.0;
    const int diff = level - max;
    // Levels are in 0.1 dB, the calibration key in 0.01 dB.
    const double h = 10.0 * diff;
    IKvHal* hal = Hal();
    if (m_ThreeAttn && m_ModControl)
        return m_ModControl->SetOutputLevel(top, eff, 0, f);
    if (m_ThreeAttn)
        return ProgramDacLevel(level, max, factor, f);
    if (m_Link.m_TypeNumber == 934) {
        // The level is a linear amplitude out of 255. At 6 dB below maximum, diff is -60 and the
        // result 127.
        if (m_HasAdjLevel && hal != nullptr)
            return hal->SetDigitalLevel(std::min(int(std::pow(10.0, diff / 200.0) * 255), 255));
        return KVAPI_OK;
    }
    double o = Calibration(f, h);
    if (m_ModControl) {
        const ModParsData& d = m_ModPars.m_Data;
        // Three dB are added for these signals, but the correction never ends above 0: -5 becomes
        // -2, and -1 becomes 0.
        if ((d.IsOfdmType() || d.IsIqDirect()) && m_Link.m_TypeNumber == 742)
            o = std::min(o + 3, 0.0);
        return m_ModControl->SetOutputLevel(top, eff, o, f);
    }
    if (hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    int u = 0;
    int l = level;
    if (m_HasAd9789) {
        // The DAC full scale takes the correction between about -3 and 6 dB; the excess goes into
        // u, in 0.1 dB, for the output stage. A correction of 7.25 gives u = 12 and leaves 6.05.
        if (o > 6) {
            u = int((o - 6) * 10);
            o -= u / 10.0;
        } else if (o < -3) {
            u = int((o + 3) * 10);
            o -= u / 10.0;
        }
        // Turns the correction in dB into the 10-bit full-scale code; a correction of 0 gives 241.
        const double x = std::pow(10.0, (o + 0.477 - 17.48) / 10);
        const int b = std::clamp(int(std::sqrt(x) * 4347.83 - 373.043 + 0.5), 0, 1023);
        if (const KVAPI_RESULT r = m_Ad9789.SetFullScale(m_ModPars.m_HwDataMode, b); KvapiFailed(r))
            return r;
    } else {
        int scale = -1;
        const int mode = m_ModPars.m_HwDataMode;
        if (m_HasSymIqMapping)
            scale = mode == 1 ? 93 : 128;
        else
            scale = mode == 1 ? 75 : mode == 3 || mode == 4 ? 109 : mode == 5 ? 118 : -1;
        if (const KVAPI_RESULT r = hal->SetDigitalScaleEnable(1); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = hal->SetDigitalLevel(int(scale * factor)); KvapiFailed(r))
            return r;
        // Without the AD9789 the whole correction is moved into the level that the output stage
        // below has to set.
        l += int(10 * o);
    }
    // Converts 0.1 dB units to attenuator steps of 0.5 dB; the added 0.5 rounds when the value is
    // cut to an integer.
    const double v = (max - l - u) / 5.0 + 0.5;
    auto twoStage = [hal](int w) {
        int a = w, b = 0;
        // The first nine steps go to a, the next 63 to b and the rest to a again: 20 becomes 9 and
        // 11, 75 becomes 12 and 63.
        if (w >= 10) {
            b = w - 9;
            if (w >= 64) {
                b = std::min(b, 63);
                a = w - b;
            } else {
                a = 9;
            }
        }
        return hal->SetTwoStageAttenuator(a, b);
    };
    if (m_OneAttn) {
        const int steps = std::clamp(int(v), 0, 63);
        if (const KVAPI_RESULT r = hal->SetAttenuator(steps); KvapiFailed(r) || !m_TwoAttn)
            return r;
        return twoStage(steps);
    }
    if (m_TwoAttn) {
        int w = int(v);
        // 78 is the most the two stages can hold, 15 plus 63.
        w = w < 1 ? 0 : w > 77 ? 78 : w;
        return twoStage(w);
    }
    if (m_HasVga)
        return hal->SetLevelDac(std::clamp(int((l + u - max) * 2.80371 + 825.3415104 + 0.5), 0, 1023));
    return KVAPI_OK;
}

KVAPI_RESULT ModOutpChannel::ProgramDacLevel(int level, int max, double factor, double f)
{
    IKvHal* hal = Hal();
    if (hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    const int diff = level - max;
    int band = 0, lo = 0, hi = 0;
    const double whole = std::trunc(f);
    // Converting a double outside the int range is undefined, so the value is limited first.
    const int mhz = whole >= 2147483647.0 ? 2147483647 : whole <= -2147483648.0 ? -2147483647 - 1 : int(whole);
    if (const KVAPI_RESULT r = Ad9129Ctrl::GetBandOfFrequency(mhz, band); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = Ad9129Ctrl::GetBandLimits(band, lo, hi); KvapiFailed(r))
        return r;
    // The band limits keep points measured in a neighbouring band out of the interpolation.
    const double n = Calibration(f, 10.0 * diff, lo, hi);
    double u = ModOutpCurveAt(m_MainCompTable, f, lo, hi);
    int k = 1350, s = 27, w = 1650;
    if (m_FwVariant1Level) {
        k = 270, s = 5, w = 570;
        u += 10.8;
    }
    // From here on, corrections count as attenuation in steps of 0.5 dB, hence the factor of -2.
    u = -2 * u;
    // R: the smallest multiple of 5 not below the level.
    const int rem = ((level % 5) + 5) % 5;
    const int r5 = rem == 0 ? level : level + 5 - rem;
    // The attenuators aim at the rounded-up level, so the digital gain only has to reduce. For
    // maximum 0 and level -33, r5 is -30 and p is 27 + 6 = 33.
    const int p = s + (max - r5) / 5;
    int a = std::clamp(int(std::trunc(u + (u < 0 ? -0.5 : 0.5))) + 6, 0, 40);
    const int q = int(std::floor(-2 * n));
    const int d = q + p - a + 6;
    int e = 0, fa = 0, g2 = 0;
    // The remaining steps fill fa to 35, then g2 to 63, then fa again to 63. So 50 gives 35 and
    // 15, and 110 gives 47 and 63.
    if (d >= 126) {
        e = 126, fa = 63, g2 = 63;
    } else if (d >= 1) {
        e = d;
        if (d < 35)
            fa = d;
        else if (d > 97)
            fa = d - 63, g2 = 63;
        else
            fa = 35, g2 = d - 35;
    }
    // What the two could not take, above 126 or below zero, goes back to the first attenuator
    // before its own limit applies.
    a += d - e;
    const int g = std::clamp(a, 0, 40);
    if (m_FwVariant1Level) {
        // Both factors are fixed point with 65536 as 1.0. v makes up for the attenuation just
        // chosen; wl carries the level, so with factor 1, n = 0 and 6 dB below maximum it is
        // 32845.
        const int v = int(std::pow(10.0, ((fa + g + g2) * 0.5 + 3.52 - w / 100.0) / 20) * 65536);
        const int wl = int(factor * std::pow(10.0, (n + diff / 10.0) / 20) * 65536);
        return hal->SetFineLevel(wl, v, g, fa, g2, whole);
    }
    if (const KVAPI_RESULT r = hal->SetAttenuators(g, fa, g2); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = hal->SetDigitalLevel(56); KvapiFailed(r))
        return r;
    // The part the 0.5 dB steps could not express. In the example of level -33 with n = 0 it is
    // -(330 + 1350 - 1650) / 100 = -0.3 dB.
    const double b = n + q / 2.0 - ((max - level) * 10 + k - p * 50) / 100.0;
    // 0x80000000 is a gain of 1, which is also the upper limit.
    const uint32_t gain = b >= 0 ? 0x80000000u : uint32_t(int64_t(std::pow(10.0, b / 20) * 2147483648.0));
    if (const KVAPI_RESULT r = hal->SetDigitalGain(gain); KvapiFailed(r))
        return r;
    // Switched on last, when the attenuators and the gain already hold the new level.
    return hal->SetRfOutputSwitch(1);
}

KVAPI_RESULT ModOutpChannel::ProgramNoise(int mode, int snr)
{
    const int off = LevelOffset(m_ModPars.m_Data);
    if (m_ModControl)
        return m_ModControl->SetNoise(mode, snr / 10.0, off / 10.0);
    IKvHal* hal = Hal();
    if (hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (mode == 0) {
        hal->SetNoise(0, 255);
        return KVAPI_OK;
    }
    // The noise type is chosen only where the hardware offers both kinds.
    if (Cap(CAP_SNR) && Cap(CAP_SNR_GAUSSIAN))
        if (const KVAPI_RESULT r = hal->SetNoiseType(mode); KvapiFailed(r))
            return r;
    if (snr > 300)
        return KVAPI_E_INVALID_ARG;
    int step = 0, amplitude = 0;
    const int t = m_ModPars.m_Data.m_ModType;
    if (m_Link.m_TypeNumber == 934) {
        if (t == 13 || t == 32 || t == 33)
            snr += 30;
        const int corr = Cap(CAP_SNR) ? int(((snr / 10.0 - 10.15) * 0.09066121336059983 + 3.85) * 10 + 0.5) : 0;
        snr = std::clamp(snr + corr, 0, 359);
        // Each step covers 6 dB and the amplitude the part in between. An adjusted snr of 150
        // gives step 4 and amplitude 180.
        step = 6 - snr / 60;
        amplitude = std::max(int(std::pow(2.0, -(snr % 60) / 60.0) * 255), 128);
    } else {
        const double k = m_Link.m_TypeNumber == 5394 ? -11.45 : -4.3;
        const int x = snr + int((k - off / 10.0) * 10 + 0.5);
        // Here, too, a step is worth 6 dB. On a type other than 5394, with no offset, snr 200
        // gives x = 158, step 2 and amplitude 127.
        step = std::clamp((279 - x) / 60, 1, 6);
        amplitude = std::clamp(int(std::exp((695 - 60 * step - x) / 86.0)), 1, 255);
    }
    return hal->SetNoise(step, amplitude);
}

KVAPI_RESULT ModOutpChannel::SetSnr(int mode, int snr)
{
    if (!Cap(CAP_SNR) && !Cap(CAP_SNR_GAUSSIAN))
        return KVAPI_E_NOT_SUPPORTED;
    if (mode > 2 || mode < 0)
        return KVAPI_E_INVALID_MODE;
    if ((mode == 1 && !Cap(CAP_SNR)) || (mode == 2 && !Cap(CAP_SNR_GAUSSIAN)))
        return KVAPI_E_NOT_SUPPORTED;
    int hwSnr = snr;
    const ModParsData& d = m_ModPars.m_Data;
    if (d.IsModTypeSet() && m_ModPars.NeedsLibModulation(KvFraction(-1, 1)) && Cap(CAP_CM)) {
        KVAPI_RESULT r = KVAPI_OK;
        if (mode == 0) {
            r = SetChannelModellingNoise(false, 0.0);
        } else {
            // The noise is shared between channel modelling and hardware. An snr of 100, which is
            // 10 dB, gives 0.41 dB for the modelling and 104 for the hardware.
            const double g = std::log10(1 + std::pow(10.0, snr / 100.0));
            r = SetChannelModellingNoise(true, 10 * g - snr / 10.0);
            hwSnr = int(100 * g);
        }
        // A running channel refuses to switch modelling noise on or off, so such a request ends
        // here before the noise hardware is touched.
        if (KvapiFailed(r))
            return r;
    } else if (Cap(CAP_CM)) {
        if (const KVAPI_RESULT r = SetChannelModellingNoise(false, 0.0); KvapiFailed(r))
            return r;
    }
    if (const KVAPI_RESULT r = ProgramNoise(mode, hwSnr); KvapiFailed(r))
        return r;
    m_NoiseMode = mode;
    // Keeps the caller's snr, not the converted hwSnr.
    m_Snr = snr;
    return KVAPI_OK;
}

// The low four bits are the output mode and bit 8 the spectrum inversion: 0x102 sets mode 2 with
// inversion.
KVAPI_RESULT ModOutpChannel::SetRfMode(int value)
{
    if (const KVAPI_RESULT r = SetRfModeItem(0, value & 0xF); KvapiFailed(r))
        return r;
    return SetRfModeItem(256, (value >> 8) & 1);
}

KVAPI_RESULT ModOutpChannel::SetRfModeItem(int selector, int value)
{
    if (selector != 0 && selector != 256)
        return KVAPI_E_NOT_SUPPORTED;
    if (selector == 0 && (value > 4 || value < 0))
        return KVAPI_E_INVALID_MODE;
    KVAPI_RESULT r = KVAPI_OK;
    if (m_ModControl) {
        r = m_ModControl->SetTestMode(selector, value);
    } else if (m_HasAd9789) {
        r = m_Ad9789.SetTestMode(selector, value);
    } else if (IKvHal* hal = Hal(); hal != nullptr) {
        if (selector == 256) {
            const bool automatic = m_Link.m_TypeNumber == 5394 && m_FwVariant1Level &&
                                   (m_ModPars.NeedsLibModulation(KvFraction(-1, 1)) || m_ModPars.m_Data.IsQamB());
            // Where the signal needs inverting by itself, a request for inversion cancels it.
            // m_SpecInv still records the request, not the hardware state.
            r = hal->SetSpectrumInversion(automatic != (value != 0) ? 1 : 0);
        } else {
            int mode = 0, sw = 0;
            switch (value) {
            case 0: break;
            case 1:
                if (!Cap(CAP_MUTE))
                    return KVAPI_E_NOT_SUPPORTED;
                sw = 1;
                break;
            case 2:
                // Without the CW capability, mode 2 falls back to muting through the output
                // switch.
                if (Cap(CAP_CW))
                    mode = 3;
                else if (Cap(CAP_MUTE))
                    sw = 1;
                else
                    return KVAPI_E_NOT_SUPPORTED;
                break;
            default:
                if (!Cap(CAP_CW))
                    return KVAPI_E_NOT_SUPPORTED;
                mode = value + 1;
                break;
            }
            r = hal->SetOutputMode(mode);
            if (KvapiSucceeded(r))
                r = hal->SetOutputSwitch(sw, sw);
        }
    } else {
        r = KVAPI_E_NOT_SUPPORTED;
    }
    if (KvapiFailed(r))
        return r;
    if (selector == 0)
        m_RfMode = value;
    else
        m_SpecInv = value;
    // The maximum level depends on m_RfMode, which is therefore stored first. Clamping keeps a
    // level that is out of the new range from being refused.
    if (!IsIdle() && (!m_ModControl || m_ModControl->IsOutputOn()))
        ApplyOutputLevel(true);
    return KVAPI_OK;
}

} // namespace Kvapi
