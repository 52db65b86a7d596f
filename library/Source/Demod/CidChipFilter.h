// A complex FIR over interleaved I/Q with real taps (each held twice), its dot product in
// eight lanes: even lanes sum I, odd lanes Q.
#pragma once

#include <algorithm>
#include <complex>
#include <vector>

#include "Demod/CidKernels.h"
#include "Demod/FirFilter.h"

namespace Kvapi {

class CidComplexFir
{
public:
    CidComplexFir() : m_Lanes(CidBestKernels().m_Lanes) {}
    CidComplexFir(const CidComplexFir&) = delete;
    CidComplexFir& operator=(const CidComplexFir&) = delete;

    void SetTaps(const float* taps, int count)
    {
        std::vector<float> doubled;
        for (int k = 0; k < count; ++k) {
            doubled.push_back(taps[k]);
            doubled.push_back(taps[k]);
        }
        m_Filter.SetCoefficients(int(doubled.size()), doubled.data());
    }
    std::complex<float> Step(float i, float q)
    {
        m_Filter.Push(i);
        m_Filter.Push(q);
        float lanes[8];
        m_Lanes(m_Filter.Window(), m_Filter.Coefficients(), m_Filter.Taps(), lanes);
        return {lanes[0] + lanes[2] + lanes[4] + lanes[6], lanes[1] + lanes[3] + lanes[5] + lanes[7]};
    }
    /// Pushes `pairs` samples; after sample k, with k mod spacing = p < picks, the output
    /// goes to out[p][k / spacing]: the values Step would give, without a push per sample.
    void Filter(const float* iq, int pairs, int spacing, int picks, std::complex<float>* const* out)
    {
        const int taps = m_Filter.Taps();
        const float* coef = m_Filter.Coefficients();
        if (taps <= 0 || taps % 2 != 0 || pairs <= 0)
            return;
        // The first windows reach back into the delay line: read them from a copy of it
        // with the input's start behind; later windows lie wholly in the input.
        const int head = std::min(pairs, taps / 2);
        m_Head.assign(m_Filter.Window(), m_Filter.Window() + taps);
        m_Head.insert(m_Head.end(), iq, iq + 2 * head);
        float lanes[8];
        for (int group = 0; group * spacing < pairs; ++group)
            for (int phase = 0; phase < picks && group * spacing + phase < pairs; ++phase) {
                const int start = 2 * (group * spacing + phase + 1);
                const float* w = start < taps ? m_Head.data() + start : iq + (start - taps);
                m_Lanes(w, coef, taps, lanes);
                out[phase][group] = {lanes[0] + lanes[2] + lanes[4] + lanes[6],
                                     lanes[1] + lanes[3] + lanes[5] + lanes[7]};
            }
        // The delay line ends on the newest taps values, as after pushing every sample.
        if (2 * pairs >= taps) {
            for (int i = 2 * pairs - taps; i < 2 * pairs; ++i)
                m_Filter.Push(iq[i]);
        } else {
            for (int i = 0; i < 2 * pairs; ++i)
                m_Filter.Push(iq[i]);
        }
    }
    /// Moves the window on without computing an output.
    void Push(float i, float q)
    {
        m_Filter.Push(i);
        m_Filter.Push(q);
    }
    void Clear() { m_Filter.Clear(); }
    /// The window, oldest first, as interleaved I/Q.
    std::vector<float> State() const
    {
        const float* w = m_Filter.Window();
        return w == nullptr ? std::vector<float>() : std::vector<float>(w, w + m_Filter.Taps());
    }
    void Restore(const std::vector<float>& state)
    {
        for (float v : state)
            m_Filter.Push(v);
    }

private:
    FirFilter m_Filter;
    CidLanesKernel m_Lanes;
    std::vector<float> m_Head;
};

} // namespace Kvapi
