// Low-pass filtering and decimation by an integer factor M with M phase filters: the same
// output as the prototype filter followed by keeping every M-th sample.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "Demod/CidKernels.h"

namespace Kvapi {

class PolyphaseDecimator
{
public:
    PolyphaseDecimator();

    /// 1 when the tap count is not a multiple of M (or M < 1); complex: each phase holds
    /// its taps twice in a row, for interleaved I/Q.
    int Init(int m, const float* taps, int tapCount, bool complex);
    /// n a multiple of M, else 1.
    int DecimateReal(const float* in, int n, float* out, int* outCount);
    /// n I/Q pairs; a trailing part of fewer than M pairs is not taken (count n / M).
    int DecimateComplexInt16(const int16_t* in, int n, std::complex<float>* out, int* outCount);

    void SetInt16Divisor(float divisor) { m_Int16Divisor = divisor; }
    int Factor() const { return m_M; }

private:
    /// Room in each phase's line for `steps` new inputs behind its window.
    void Reserve(int steps);
    float* Line(int phase) { return m_Lines.data() + size_t(phase) * m_LineFloats; }
    /// Keeps each phase's newest window at the start of its line after `steps` inputs.
    void Retain(int steps);

    // Per phase: its coefficients (window order, oldest first) and a line whose first
    // m_Window floats are the window; a call's inputs are appended behind it, so every
    // output reads one contiguous window.
    std::vector<float> m_Coefficients;
    std::vector<float> m_Lines;
    size_t m_LineFloats = 0;
    int m_Window = 0;
    int m_Width = 1;
    float m_Int16Divisor = 32768.0f;
    int m_M = 0;
    bool m_Complex = false;
    CidLanesKernel m_Lanes;
};

} // namespace Kvapi
