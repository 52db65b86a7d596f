// Converts complex samples from a fixed input rate to a fixed output rate by linear
// interpolation, with optional low-pass pre-filters for I and Q. The fractional position
// of the next output carries over from one block to the next.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "Demod/FirFilter.h"
#include "KvapiResult.h"

namespace Kvapi {

class RationalResampler
{
public:
    static constexpr int kInputRate = 5000000;
    static constexpr int kOutputRate = 1792000;

    RationalResampler() = default;

    /// The rates must be the construction rates (else KVAPI_E_INVALID_ARG). With taps (at
    /// least 2) both filters take them, not copied, and filtering is enabled; without taps
    /// the enabled flag keeps its value.
    KVAPI_RESULT Configure(int inputRate, int outputRate, const float* taps, int tapCount);

    /// n samples in; the output array must hold n / step + 2 samples. in may be out.
    KVAPI_RESULT ResampleComplex(const std::complex<float>* in, int n, std::complex<float>* out,
                                 int* outCount);
    /// n I/Q pairs in; filtered values are scaled by the int16 divisor, unfiltered ones are
    /// taken as they are.
    KVAPI_RESULT ResampleInt16(const int16_t* in, int n, std::complex<float>* out,
                               int* outCount);
    /// Outputs at the carried position and every step after it while a next sample exists.
    void InterpolateLinear(const float* i, const float* q, int n, std::complex<float>* out,
                           int* outCount);

    bool FilterEnabled() const { return m_FilterEnabled; }
    double Position() const { return m_Position; }
    double Step() const { return m_Step; }
    size_t ScratchSize() const { return m_I.size(); }

private:
    template <class Get>
    KVAPI_RESULT Resample(int n, Get get, float scale, std::complex<float>* out, int* outCount);

    float m_Int16Divisor = 32768.0f;
    int m_InputRate = kInputRate;
    int m_OutputRate = kOutputRate;
    FirFilter m_FilterI;
    FirFilter m_FilterQ;
    bool m_FilterEnabled = false;
    double m_Step = double(kInputRate) / double(kOutputRate);
    double m_Position = 0.0;
    std::vector<float> m_I;
    std::vector<float> m_Q;
};

} // namespace Kvapi
