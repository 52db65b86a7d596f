// The DAC of the 5394 modulator card: reset and register load, the three frequency bands
// with their clocks and the check of the card's DAC error flag, and the full-scale code.
// Everything goes through the port's HAL, which the object borrows.
#pragma once

#include "KvapiResult.h"

namespace Kvapi {

class IKvHal;

class Ad9129Ctrl
{
public:
    Ad9129Ctrl() = default;
    Ad9129Ctrl(const Ad9129Ctrl&) = delete;
    Ad9129Ctrl& operator=(const Ad9129Ctrl&) = delete;
    virtual ~Ad9129Ctrl() = default;

    KVAPI_RESULT SetHal(IKvHal* hal);
    /// 2 while the card reports a DAC error, else 0.
    KVAPI_RESULT GetStatus(int& status);
    KVAPI_RESULT Init();
    KVAPI_RESULT SetBand(int band);
    /// 0, 1 or 2; -1 for a value the card should not report.
    KVAPI_RESULT GetBand(int& band);
    KVAPI_RESULT GetDacClockMhz(int& mhz);
    /// value in the card's full-scale units; the 10-bit code is (value - 9400) / 24.22.
    KVAPI_RESULT SetFullScale(int value);
    KVAPI_RESULT Reset();
    KVAPI_RESULT LoadRegisters();
    KVAPI_RESULT SetMixMode(bool on);

    // One-line forwards of the card's DAC fields.
    KVAPI_RESULT ClearDacError();
    KVAPI_RESULT SetDacClockMhz(int mhz);
    KVAPI_RESULT SetDacBand(int band);
    KVAPI_RESULT SetDacCtrlB(int value);
    KVAPI_RESULT SetDacCtrlA(int value);
    /// Whether the card is in a band other than 0.
    KVAPI_RESULT IsUpperBand(bool& upper);

    static KVAPI_RESULT GetBandOfFrequency(int mhz, int& band);
    static KVAPI_RESULT GetBandLimits(int band, int& low, int& high);

    static constexpr int kAttempts = 5;

private:
    KVAPI_RESULT WriteReg(int address, int value);

    IKvHal* m_Hal = nullptr;
};

} // namespace Kvapi
