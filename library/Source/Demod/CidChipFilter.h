// A complex FIR over interleaved I/Q with real taps (each held twice), its dot product in
// eight lanes: even lanes sum I, odd lanes Q.
#pragma once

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
};

} // namespace Kvapi
