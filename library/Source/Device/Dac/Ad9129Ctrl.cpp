/*
 * Programs an AD9129 DAC and the card fields around it through a borrowed HAL pointer, which
 * SetHal must supply before the hardware calls can work. Reset and LoadRegisters bring the chip to
 * a fixed register state, and SetBand wraps both in a retry loop that also sets the clock, the mix
 * mode and the band select. Init runs the sequence once, sets two card flags and finishes in band
 * 0. No band is cached here: GetBand, and the queries built on it, ask the card each time.
 */
#include "Device/Dac/Ad9129Ctrl.h"

#include <cstdint>

#include "Device/Hal/IKvHal.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

struct Ad9129Write
{
    uint8_t m_Address;
    uint8_t m_Value;
};

// Written strictly in this order, because several addresses occur more than once: 0x01 receives
// 0x68, then 0x48, and ends at 0x00. The entries for 0x20 and 0x21 also set the full-scale code to
// 0x3C6 (966), so each load, including those made by SetBand, replaces a value given to
// SetFullScale.
constexpr Ad9129Write kAd9129Load[] = {
    {0x00, 0x00}, {0x30, 0x5C}, {0x0C, 0x64}, {0x0B, 0x39}, {0x01, 0x68},
    {0x34, 0x5D}, {0x01, 0x48}, {0x33, 0x13}, {0x33, 0xD8}, {0x33, 0xD0},
    {0x0D, 0x06}, {0x0A, 0xC0}, {0x18, 0xA0}, {0x20, 0xC6}, {0x21, 0x03},
    {0x30, 0x46}, {0x12, 0x20}, {0x11, 0x81}, {0x11, 0x01}, {0x01, 0x00}};

constexpr int kAd9129MixReg = 0x19;
constexpr int kAd9129FullScaleLo = 0x20;
constexpr int kAd9129FullScaleHi = 0x21;

/// A HAL answer below 4096 is a success of some kind: the caller sees KVAPI_OK.
KVAPI_RESULT Ad9129Result(KVAPI_RESULT r)
{
    return KvapiFailed(r) ? r : KVAPI_OK;
}

int Ad9129ClockOfBand(int band)
{
    return band == 1 ? 1600 : 2400;
}

} // namespace

KVAPI_RESULT Ad9129Ctrl::SetHal(IKvHal* hal)
{
    m_Hal = hal;
    return KVAPI_OK;
}

KVAPI_RESULT Ad9129Ctrl::WriteReg(int address, int value)
{
    if (m_Hal == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // The address is cut to seven bits and the value to its low byte; neither is range-checked.
    return Ad9129Result(m_Hal->RfChipWrite(address & 0x7F, uint8_t(value)));
}

KVAPI_RESULT Ad9129Ctrl::GetStatus(int& status)
{
    if (m_Hal == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    int error = 0;
    if (const KVAPI_RESULT r = m_Hal->GetRfFlag5(&error); KvapiFailed(r))
        return r;
    status = error != 0 ? 2 : 0;
    return KVAPI_OK;
}

KVAPI_RESULT Ad9129Ctrl::Reset()
{
    if (m_Hal == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (const KVAPI_RESULT r = m_Hal->RfChipReset(); KvapiFailed(r))
        return r;
    // Bits 5 and 2 of register 0x00 are set by the third write and cleared again by the fourth.
    for (const int value : {0x00, 0x00, 0x24, 0x00})
        if (const KVAPI_RESULT r = WriteReg(0x00, value); KvapiFailed(r))
            return r;
    return KVAPI_OK;
}

KVAPI_RESULT Ad9129Ctrl::LoadRegisters()
{
    for (const Ad9129Write& w : kAd9129Load)
        if (const KVAPI_RESULT r = WriteReg(w.m_Address, w.m_Value); KvapiFailed(r))
            return r;
    return KVAPI_OK;
}

KVAPI_RESULT Ad9129Ctrl::SetMixMode(bool on)
{
    return WriteReg(kAd9129MixReg, on ? 1 : 0);
}

// Each attempt reprograms the DAC from reset; the card's error flag tells whether it took.
// A flag found clear on the last attempt is a success too.
KVAPI_RESULT Ad9129Ctrl::SetBand(int band)
{
    if (m_Hal == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (band < 0 || band > 2)
        return KVAPI_E_INVALID_ARG;
    const int clock = Ad9129ClockOfBand(band);
    const bool mix = band != 0;
    // A failing HAL or register call ends the loop at once; only an error flag that is still set
    // leads to another attempt.
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (const KVAPI_RESULT r = m_Hal->SetRfLoRange(clock); KvapiFailed(r))
            return r;
        XpSleep(10);
        m_Hal->SetRfFlag5();
        if (const KVAPI_RESULT r = Reset(); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = LoadRegisters(); KvapiFailed(r))
            return r;
        XpSleep(50);
        // The flag is cleared a second time after the load, so the check at the end of the attempt
        // reflects what happened from here on and not the disturbance of reset and reprogramming.
        m_Hal->SetRfFlag5();
        if (const KVAPI_RESULT r = SetMixMode(mix); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = m_Hal->SetRfSelect(band); KvapiFailed(r))
            return r;
        XpSleep(20);
        int error = 0;
        if (const KVAPI_RESULT r = m_Hal->GetRfFlag5(&error); KvapiFailed(r))
            return r;
        if (error == 0)
            return KVAPI_OK;
    }
    return KVAPI_E_TIMEOUT;
}

KVAPI_RESULT Ad9129Ctrl::Init()
{
    if (m_Hal == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (const KVAPI_RESULT r = Reset(); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = LoadRegisters(); KvapiFailed(r))
        return r;
    XpSleep(20);
    m_Hal->SetRfFlag5();
    if (const KVAPI_RESULT r = m_Hal->SetRfFlag0(0); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = m_Hal->SetRfFlag2(1); KvapiFailed(r))
        return r;
    // Repeats reset and load, this time with the clock range of band 0 selected first, and
    // switches mix mode off.
    return SetBand(0);
}

KVAPI_RESULT Ad9129Ctrl::GetBand(int& band)
{
    if (m_Hal == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    int value = 0;
    if (const KVAPI_RESULT r = m_Hal->GetRfSelect(&value); KvapiFailed(r))
        return r;
    band = value >= 0 && value <= 2 ? value : -1;
    return KVAPI_OK;
}

KVAPI_RESULT Ad9129Ctrl::GetDacClockMhz(int& mhz)
{
    int band = -1;
    if (const KVAPI_RESULT r = GetBand(band); KvapiFailed(r))
        return r;
    if (band < 0)
        return KVAPI_E_NOT_INITIALIZED;
    // Derived from the selected band, not measured: a clock set directly through SetDacClockMhz
    // does not show up here.
    mhz = Ad9129ClockOfBand(band);
    return KVAPI_OK;
}

KVAPI_RESULT Ad9129Ctrl::SetFullScale(int value)
{
    if (m_Hal == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // A value of 20000 gives 10600 / 24.22 = 437.6, truncated to 437 (0x1B5): 0xB5 goes to the low
    // register and 0x01 to the high one. The unsigned compare rejects negative codes too. As
    // truncation is toward zero, the accepted values run from 9376 to 34201.
    const int code = static_cast<int>((value - 9400) / 24.22);
    if (static_cast<unsigned>(code) > 1023u)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = WriteReg(kAd9129FullScaleLo, code & 0xFF); KvapiFailed(r))
        return r;
    return WriteReg(kAd9129FullScaleHi, code >> 8);
}

KVAPI_RESULT Ad9129Ctrl::ClearDacError()
{
    return m_Hal != nullptr ? m_Hal->SetRfFlag5() : KVAPI_E_NOT_INITIALIZED;
}

KVAPI_RESULT Ad9129Ctrl::SetDacClockMhz(int mhz)
{
    return m_Hal != nullptr ? m_Hal->SetRfLoRange(mhz) : KVAPI_E_NOT_INITIALIZED;
}

KVAPI_RESULT Ad9129Ctrl::SetDacBand(int band)
{
    // Moves the band select alone, without the reset, register load and error check of SetBand.
    // Like the other forwards, it returns the HAL's code as it is.
    return m_Hal != nullptr ? m_Hal->SetRfSelect(band) : KVAPI_E_NOT_INITIALIZED;
}

KVAPI_RESULT Ad9129Ctrl::SetDacCtrlB(int value)
{
    return m_Hal != nullptr ? m_Hal->SetRfFlag2(value) : KVAPI_E_NOT_INITIALIZED;
}

KVAPI_RESULT Ad9129Ctrl::SetDacCtrlA(int value)
{
    return m_Hal != nullptr ? m_Hal->SetRfFlag0(value) : KVAPI_E_NOT_INITIALIZED;
}

KVAPI_RESULT Ad9129Ctrl::IsUpperBand(bool& upper)
{
    int band = 0;
    if (const KVAPI_RESULT r = GetBand(band); KvapiFailed(r))
        return r;
    upper = band != 0;
    return KVAPI_OK;
}

KVAPI_RESULT Ad9129Ctrl::GetBandOfFrequency(int mhz, int& band)
{
    // Lower limits are inclusive and upper ones exclusive, matching GetBandLimits: 999 is band 0,
    // 1000 is band 1 and 1400 is band 2. Frequencies above 9999 still give band 2.
    band = mhz < 1000 ? 0 : mhz < 1400 ? 1 : 2;
    return KVAPI_OK;
}

KVAPI_RESULT Ad9129Ctrl::GetBandLimits(int band, int& low, int& high)
{
    static constexpr int kAd9129Limits[3][2] = {{0, 1000}, {1000, 1400}, {1400, 9999}};
    if (band < 0 || band > 2)
        return KVAPI_E_INVALID_ARG;
    low = kAd9129Limits[band][0];
    high = kAd9129Limits[band][1];
    return KVAPI_OK;
}

} // namespace Kvapi
