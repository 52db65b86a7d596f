/*
 * Turns runs of I/Q floats into an averaged dB spectrum and publishes it to other threads. Feed,
 * on the demodulator side, copies a run to the staging area, has the calculator transform it and
 * then swaps in the published copy under the lock. Read and GetSpectrum touch only that published
 * copy, so they never see a half-written result.
 */
#include "Demod/CidSpectrumMonitor.h"

#include <algorithm>
#include <cmath>

namespace Kvapi {

namespace {
constexpr float kCidSpectrumOffsetDb = 11.249387741088867f;
constexpr float kCidBandHz = 1792000.0f;
} // namespace

KVAPI_RESULT CidSpectrumCalculator::Configure(int n, int averages)
{
    m_Fft.Free();
    const KVAPI_RESULT r = m_Fft.Create(n, false);
    if (r != KVAPI_OK)
        return r;
    m_N = n;
    m_Averages = averages;
    m_Accumulator.assign(size_t(n), 0.0f);
    return KVAPI_OK;
}

// Averages the magnitudes of the transforms and squares the mean afterwards, which is not the same
// as averaging power. A wrong size returns before the accumulator is touched.
KVAPI_RESULT CidSpectrumCalculator::Compute(const std::vector<float>& staging, std::vector<float>& out)
{
    if (m_N <= 0 || m_Averages <= 0 || staging.size() != size_t(2) * size_t(m_N) * size_t(m_Averages))
        return KVAPI_E_INVALID_SIZE;
    out.resize(size_t(m_N));
    for (int a = 0; a < m_Averages; ++a) {
        const float* seg = staging.data() + size_t(2) * size_t(m_N) * size_t(a);
        for (int k = 0; k < m_N; ++k)
            m_Fft.Input()[k] = {seg[2 * k], seg[2 * k + 1]};
        (void)m_Fft.Execute();
        const sigmd_cf32* x = m_Fft.Output();
        for (int j = 0; j < m_N; ++j) {
            // Puts the negative frequencies first: with m_N at 512, output 0 takes x[256] and
            // output 256 takes x[0], the zero frequency.
            const sigmd_cf32 v = x[(j + m_N / 2) % m_N];
            m_Accumulator[size_t(j)] += std::sqrt(v.re * v.re + v.im * v.im) / float(m_N);
        }
    }
    for (int j = 0; j < m_N; ++j) {
        const float mean = m_Accumulator[size_t(j)] / float(m_Averages);
        // A mean of 0.1 gives -20 dB before the offset and about -8.75 dB after it; a mean of zero
        // gives minus infinity.
        out[size_t(j)] = 10.0f * std::log10(mean * mean) + kCidSpectrumOffsetDb;
        // Zeroed here because the next call adds to it without clearing.
        m_Accumulator[size_t(j)] = 0.0f;
    }
    return KVAPI_OK;
}

void CidSpectrumMonitor::Configure(int n, int averages, int second, int refreshFloats)
{
    (void)m_Calc.Configure(n, averages);
    m_N = n;
    m_Averages = averages;
    m_Second = second;
    m_Refresh = refreshFloats;
    // Zero lets the first feed that is long enough compute at once.
    m_Countdown = 0;
    m_Staging.assign(size_t(2) * size_t(n) * size_t(averages), 0.0f);
    m_Result.assign(size_t(n), 0.0f);
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Published.assign(size_t(n), 0.0f);
}

void CidSpectrumMonitor::Feed(const float* run, int length, int consumed)
{
    m_Countdown -= std::max(0, consumed);
    if (m_Countdown >= 1)
        return;
    if (run == nullptr || length < int(m_Staging.size()))
        return;
    // m_Busy marks a result computed but not yet published; it is kept rather than computed anew.
    if (!m_Busy) {
        std::copy(run, run + m_Staging.size(), m_Staging.begin());
        if (m_Calc.Compute(m_Staging, m_Result) != KVAPI_OK)
            return;
        m_Busy = true;
    }
    // Only tries the lock, so a reader that is copying cannot hold up the demodulator thread.
    std::unique_lock<std::mutex> lock(m_Lock, std::try_to_lock);
    if (!lock.owns_lock())
        return;  // the result waits for the next feed
    m_Published = m_Result;
    m_Countdown = m_Refresh;
    m_Available = true;
    m_Busy = false;
}

bool CidSpectrumMonitor::Read(std::vector<float>& out) const
{
    std::lock_guard<std::mutex> guard(m_Lock);
    if (!m_Available)
        return false;
    out = m_Published;
    return true;
}

bool CidSpectrumMonitor::GetSpectrum(KvCidSpectrum& spectrum) const
{
    spectrum.m_Values.resize(size_t(m_N));
    if (!Read(spectrum.m_Values))
        return false;
    spectrum.m_StartFrequency = -kCidBandHz / 2;
    spectrum.m_StopFrequency = kCidBandHz / 2;
    // With 512 bins the step is 3500 Hz, so the values run from -896,000 to 892,500 Hz, one step
    // below the stop frequency.
    spectrum.m_Step = kCidBandHz / float(m_N);
    return true;
}

} // namespace Kvapi
