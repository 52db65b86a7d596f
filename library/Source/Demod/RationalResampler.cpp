#include "Demod/RationalResampler.h"

namespace Kvapi {

KVAPI_RESULT RationalResampler::Configure(int inputRate, int outputRate, const float* taps,
                                          int tapCount)
{
    if (inputRate != m_InputRate || outputRate != m_OutputRate)
        return KVAPI_E_INVALID_ARG;
    if (taps != nullptr) {
        // The delay line's move rule needs two taps at least.
        if (tapCount < 2)
            return KVAPI_E_INVALID_ARG;
        m_FilterI.SetLength(tapCount, taps);
        m_FilterQ.SetLength(tapCount, taps);
        m_FilterEnabled = true;
    }
    m_Step = double(inputRate) / double(outputRate);
    return KVAPI_OK;
}

template <class Get>
KVAPI_RESULT RationalResampler::Resample(int n, Get get, float scale, std::complex<float>* out,
                                         int* outCount)
{
    if (n < 0)
        n = 0;
    if (m_I.size() < size_t(n)) {
        m_I.resize(size_t(n));
        m_Q.resize(size_t(n));
    }
    for (int k = 0; k < n; ++k) {
        float vi, vq;
        get(k, vi, vq);
        if (m_FilterEnabled) {
            m_FilterI.Push(vi / scale);
            m_FilterQ.Push(vq / scale);
            m_I[size_t(k)] = m_FilterI.Output();
            m_Q[size_t(k)] = m_FilterQ.Output();
        } else {
            m_I[size_t(k)] = vi;
            m_Q[size_t(k)] = vq;
        }
    }
    InterpolateLinear(m_I.data(), m_Q.data(), n, out, outCount);
    return KVAPI_OK;
}

KVAPI_RESULT RationalResampler::ResampleComplex(const std::complex<float>* in, int n,
                                                std::complex<float>* out, int* outCount)
{
    return Resample(
        n, [in](int k, float& i, float& q) { i = in[k].real(); q = in[k].imag(); }, 1.0f, out,
        outCount);
}

KVAPI_RESULT RationalResampler::ResampleInt16(const int16_t* in, int n, std::complex<float>* out,
                                              int* outCount)
{
    return Resample(
        n, [in](int k, float& i, float& q) { i = float(in[2 * k]); q = float(in[2 * k + 1]); },
        m_Int16Divisor, out, outCount);
}

void RationalResampler::InterpolateLinear(const float* i, const float* q, int n,
                                          std::complex<float>* out, int* outCount)
{
    double c = m_Position;
    int written = 0;
    if (n >= 2) {
        while (c < n - 1) {
            // A carried position lies in [-1, 0): extrapolate from the block's first two
            // samples (also at exactly -1, where truncation would give -1).
            const int k = c < 0 ? 0 : int(c);
            const float f = float(c - (k + 1));
            out[written++] = {i[k + 1] + f * (i[k + 1] - i[k]), q[k + 1] + f * (q[k + 1] - q[k])};
            c += m_Step;
        }
    } else if (n == 1) {
        // One sample has no neighbour to interpolate towards: hold it, so nothing is read
        // past the block and the position stays within one sample of the next block.
        while (c < 0) {
            out[written++] = {i[0], q[0]};
            c += m_Step;
        }
    }
    *outCount = written;
    m_Position = c - n;
}

} // namespace Kvapi
