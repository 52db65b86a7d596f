// Internal operations of the modulator channel for the maker's tools: the DAC-made RF of
// the 5394 with a chosen DAC mode, raw attenuator and IQ-correction settings, the hardware
// select, the hardware information word and the IQ modulator's pass-throughs.
#include <cmath>

#include "Device/Dac/IqModChannel.h"
#include "Device/Hal/IKvHal.h"
#include "Modulation/ModOutpChannel.h"

namespace Kvapi {

// Drives the modulator's RF hardware with raw values instead of going through the level
// calculation. A retune reads the present output state, mutes and changes the DAC band if needed,
// sets the NCO and puts that state back; its caller stores the new frequency only once all of this
// has worked. The attenuator call gives its values a different meaning per board, chosen by the
// channel's capability flags. The other calls check board and arguments, then hand over to the
// hardware layer or the IQ modulator.
KVAPI_RESULT ModOutpChannel::ProgramDacRf(double hz, int mode)
{
    IKvHal* hal = Hal();
    if (hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    uint8_t sw = 0;
    int a = 0, b = 0, c = 0, current = -1;
    if (const KVAPI_RESULT r = hal->GetRfOutputSwitch(&sw); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = hal->GetAttenuators(&a, &b, &c); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = m_Ad9129.GetBand(current); KvapiFailed(r))
        return r;
    const double m = hz / 1000000.0;
    // Mode -2 asks for the band that suits the frequency. It is resolved before the comparison
    // below, so a retune within the same band does not mute the output.
    if (mode == -2)
        if (const KVAPI_RESULT r = Ad9129Ctrl::GetBandOfFrequency(int(m), mode); KvapiFailed(r))
            return r;
    const bool change = mode != current;
    if (change) {
        // A band change interrupts the output, so it is refused while an SFN channel is running. A
        // retune within the band still passes.
        if (m_ModPars.m_Data.IsSfnEnabled() && !IsIdle())
            return KVAPI_E_NOT_IDLE;
        if (const KVAPI_RESULT r = hal->SetRfOutputSwitch(0); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = hal->SetAttenuators(63, 63, 63); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = m_Ad9129.SetBand(mode); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = ProgramSampleRate(m_HwSampleRate, false); KvapiFailed(r))
            return r;
    }
    // Read only after a possible band change, so that the NCO word is worked out from the clock
    // now in force.
    int clock = 0;
    if (const KVAPI_RESULT r = m_Ad9129.GetDacClockMhz(clock); KvapiFailed(r))
        return r;
    if (clock <= 0)
        return KVAPI_E_DEV_DRIVER;
    // The tuning word is the ratio of frequency to clock as a 64-bit fraction: i holds the upper
    // 32 bits, f the lower 32. 500 MHz at a 2000 MHz clock gives 0.25, so i is 0x40000000 and f is
    // 0. Whole turns drop out in the cast to 32 bits.
    const double g = m / clock * 4294967296.0;
    const double whole = std::floor(g);
    const uint32_t i = uint32_t(uint64_t(int64_t(whole)));
    const double frac = (g - whole) * 4294967296.0 + 0.5;
    const uint64_t f = frac > 0 ? uint64_t(std::floor(frac)) : 0;
    // Rounding can lift f to exactly 2^32; f >> 32 carries that one into the upper word.
    if (const KVAPI_RESULT r = hal->SetNcoWord(uint32_t(f), i + uint32_t(f >> 32)); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = hal->NcoUpdate(0); KvapiFailed(r))
        return r;
    // The switch returns while the attenuators still stand at 63, so the old level comes back only
    // with the last call.
    if (change) {
        if (const KVAPI_RESULT r = hal->SetRfOutputSwitch(sw); KvapiFailed(r))
            return r;
        return hal->SetAttenuators(a, b, c);
    }
    return KVAPI_OK;
}

// The limit m_FreqAbsMax is in MHz. The frequency is stored only after the hardware took it,
// because the level calculation reads m_RfFreqHz. The level itself is not reapplied here.
KVAPI_RESULT ModOutpChannel::SetRfControlInt(int64_t hz, int mode)
{
    if (double(hz) / 1000000.0 > m_FreqAbsMax)
        return KVAPI_E_INVALID_RATE;
    if (m_Link.m_TypeNumber != 5394)
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = ProgramDacRf(double(hz), mode); KvapiFailed(r))
        return r;
    m_ModPars.m_Data.m_RfFreqHz = double(hz);
    return KVAPI_OK;
}

KVAPI_RESULT ModOutpChannel::SetAttenuators(int count, const int* values)
{
    // Values not given stay -1, which as unsigned exceeds each limit below. A null array with a
    // count of 5 therefore ends in KVAPI_E_INVALID_ARG.
    int att[5] = {-1, -1, -1, -1, -1};
    for (int i = 0; i < count && i < 5 && values != nullptr; ++i)
        att[i] = values[i];
    if (m_ModControl) {
        if (count < 3 || values == nullptr)
            return KVAPI_E_INVALID_ARG;
        RawLevelSettings raw{};
        raw.m_DigitalGain = IqModChannel::UnityGain;
        for (int i = 0; i < 3; ++i)
            raw.m_AttenSteps[i] = uint32_t(att[i]);
        return m_ModControl->SetRawLevelSettings(IModControl::RawLevelKind, &raw);
    }
    IKvHal* hal = Hal();
    if (hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // Here the second value is the DAC full scale, 0 to 1023. The branch does not return, as the
    // first value still has to reach the output stage below.
    if (m_HasAd9789) {
        if (count < 2)
            return KVAPI_E_INVALID_ARG;
        if (unsigned(att[1]) > 1023)
            return KVAPI_E_INVALID_ARG;
        if (const KVAPI_RESULT r = m_Ad9789.SetFullScale(m_ModPars.m_HwDataMode, att[1]); KvapiFailed(r))
            return r;
    }
    if (m_TwoAttn) {
        if (unsigned(att[0]) > 63)
            return KVAPI_E_INVALID_ARG;
        if (!m_OneAttn) {
            if (unsigned(att[1]) > 15)
                return KVAPI_E_INVALID_ARG;
            // The arguments swap places: the hardware call takes the 0 to 15 stage first and the 0
            // to 63 stage second.
            return hal->SetTwoStageAttenuator(att[1], att[0]);
        }
        return hal->SetAttenuator(att[0]);
    }
    if (!m_OneAttn) {
        if (m_HasVga) {
            if (unsigned(att[0]) > 1023)
                return KVAPI_E_INVALID_ARG;
            return hal->SetLevelDac(att[0]);
        }
        if (!m_ThreeAttn || !m_UseAd9129)
            return KVAPI_E_NOT_SUPPORTED;
        // Five-value form: digital level, DAC full scale and three attenuators. The first two may
        // be -1, which leaves that setting as it is.
        if (count < 5 || unsigned(att[2]) > 63 || unsigned(att[3]) > 63 || unsigned(att[4]) > 63)
            return KVAPI_E_INVALID_ARG;
        if (att[0] != -1 && unsigned(att[0]) > 255)
            return KVAPI_E_INVALID_ARG;
        if (const KVAPI_RESULT r = hal->SetAttenuators(att[2], att[3], att[4]); KvapiFailed(r))
            return r;
        if (att[0] != -1)
            if (const KVAPI_RESULT r = hal->SetDigitalLevel(att[0]); KvapiFailed(r))
                return r;
        if (att[1] != -1)
            if (const KVAPI_RESULT r = m_Ad9129.SetFullScale(att[1]); KvapiFailed(r))
                return r;
        return hal->SetRfOutputSwitch(1);
    }
    if (unsigned(att[0]) > 63)
        return KVAPI_E_INVALID_ARG;
    return hal->SetAttenuator(att[0]);
}

// Two values are too few for the m_ModControl route, which needs three, and for the AD9129 form,
// which needs five; both refuse this call.
KVAPI_RESULT ModOutpChannel::SetAttenuators2(int first, int second)
{
    const int values[2] = {first, second};
    return SetAttenuators(2, values);
}

// The four values are signed 14-bit numbers, all checked before anything is written. The mask
// keeps their two's complement form: -1 becomes 0x3FFF and -8192 becomes 0x2000.
KVAPI_RESULT ModOutpChannel::SetIqCorrection(bool enable, int a, int b, int c, int d)
{
    if (!m_UseAd9129 || Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    for (const int v : {a, b, c, d})
        if (v < -8192 || v > 8191)
            return KVAPI_E_INVALID_ARG;
    return Hal()->SetIqCorrection(enable ? 1 : 0, a & 0x3FFF, b & 0x3FFF, c & 0x3FFF, d & 0x3FFF);
}

KVAPI_RESULT ModOutpChannel::SetHwSelect(bool flag, int value)
{
    if (!m_HasHwSelect || Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (value > 15 || value < 0)
        return KVAPI_E_INVALID_ARG;
    return Hal()->SetModReg84Hi(flag ? 1 : 0, value);
}

KVAPI_RESULT ModOutpChannel::GetHwInfo(int selector, int* value)
{
    const int t = m_Link.m_TypeNumber;
    if ((t != 5238 && t != 5394 && t != 742) || selector != 4 || Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    return Hal()->GetHwInfo(value);
}

KVAPI_RESULT ModOutpChannel::IqModQuery(int a, int b, int c)
{
    if (m_Link.m_TypeNumber != 5807 || m_IqMod == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return m_IqMod->Unsupported(a, b, c);
}

// Only the first byte of data and the low eight bits of value are passed on, so a value of 0x1FF
// arrives as 0xFF.
KVAPI_RESULT ModOutpChannel::IqModSetData(const uint8_t* data, int value)
{
    if (m_Link.m_TypeNumber != 5807 || m_IqMod == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (data == nullptr)
        return KVAPI_E_INVALID_ARG;
    return m_IqMod->Unsupported(data[0], value & 0xFF, 0);
}

// Depends on m_ModControl rather than on the type number that the two calls above test.
KVAPI_RESULT ModOutpChannel::IqModExchange(int a, int b, int c)
{
    if (!m_ModControl)
        return KVAPI_E_NOT_SUPPORTED;
    if (m_IqMod != nullptr)
        return m_IqMod->Unsupported(a, b, c);
    return KVAPI_E_NOT_SUPPORTED;
}

} // namespace Kvapi
