// The band picture of a carrier-ID demodulator: a 512-point power spectrum in dB over the
// whole input band, averaged over 10 transforms, computed on the demodulator thread and
// published for application threads.
#pragma once

#include <mutex>
#include <vector>

#include "Demod/FftPlan.h"
#include "KvCidReceiver.h"
#include "KvapiResult.h"

namespace Kvapi {

/// averages x n complex samples (interleaved) to n dB values, bin 0 the lowest frequency.
class CidSpectrumCalculator
{
public:
    KVAPI_RESULT Configure(int n, int averages);
    /// KVAPI_E_INVALID_SIZE unless staging holds exactly 2 x n x averages floats.
    KVAPI_RESULT Compute(const std::vector<float>& staging, std::vector<float>& out);

private:
    int m_N = 0;
    int m_Averages = 0;
    std::vector<float> m_Accumulator;
    FftPlan m_Fft;
};

class CidSpectrumMonitor
{
public:
    void Configure(int n, int averages, int second, int refreshFloats);
    /// run: the floats now at hand, of which consumed were taken since the last feed.
    void Feed(const float* run, int length, int consumed);
    bool Read(std::vector<float>& out) const;
    /// Sizes and fills the record; false (frequencies untouched) before the first result.
    bool GetSpectrum(KvCidSpectrum& spectrum) const;

private:
    int m_N = 512;
    int m_Averages = 10;
    int m_Second = 10;
    int m_Refresh = 40960;
    int m_Countdown = 0;
    std::vector<float> m_Staging;
    std::vector<float> m_Result;
    mutable std::mutex m_Lock;
    std::vector<float> m_Published;
    bool m_Available = false;
    bool m_Busy = false;
    CidSpectrumCalculator m_Calc;
};

} // namespace Kvapi
