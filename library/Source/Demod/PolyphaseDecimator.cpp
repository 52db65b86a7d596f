#include "Demod/PolyphaseDecimator.h"

namespace Kvapi {

PolyphaseDecimator::PolyphaseDecimator() : m_Lanes(CidBestKernels().m_Lanes) {}

int PolyphaseDecimator::Init(int m, const float* taps, int tapCount, bool complex)
{
    if (m < 1 || tapCount < m || tapCount % m != 0 || taps == nullptr)
        return 1;
    const int p = tapCount / m;
    m_Phases.assign(size_t(m), FirFilter());
    // Phase i takes inputs i, i + M, ...; its window (oldest first) at index w meets the
    // prototype tap (P - 1 - w) M + (M - 1 - i) for the output after the last input.
    std::vector<float> coef;
    for (int i = 0; i < m; ++i) {
        coef.clear();
        for (int w = 0; w < p; ++w) {
            const float h = taps[(p - 1 - w) * m + (m - 1 - i)];
            coef.push_back(h);
            if (complex)
                coef.push_back(h);
        }
        m_Phases[size_t(i)].SetCoefficients(int(coef.size()), coef.data());
    }
    m_M = m;
    m_Complex = complex;
    return 0;
}

int PolyphaseDecimator::DecimateReal(const float* in, int n, float* out, int* outCount)
{
    if (m_M < 1 || m_Complex || n % m_M != 0)
        return 1;
    float lanes[8];
    int produced = 0;
    for (int k = 0; k + m_M <= n; k += m_M) {
        float sum = 0.0f;
        for (int i = 0; i < m_M; ++i) {
            FirFilter& f = m_Phases[size_t(i)];
            f.Push(in[k + i]);
            m_Lanes(f.Window(), f.Coefficients(), f.Taps(), lanes);
            for (float v : lanes)
                sum += v;
        }
        out[produced++] = sum;
    }
    if (outCount != nullptr)
        *outCount = produced;
    return 0;
}

int PolyphaseDecimator::DecimateComplexInt16(const int16_t* in, int n, std::complex<float>* out, int* outCount)
{
    if (m_M < 1 || !m_Complex)
        return 1;
    float lanes[8];
    int produced = 0;
    for (int k = 0; k + m_M <= n; k += m_M) {
        float sumI = 0.0f;
        float sumQ = 0.0f;
        for (int i = 0; i < m_M; ++i) {
            FirFilter& f = m_Phases[size_t(i)];
            f.Push(float(in[2 * (k + i)]) / m_Int16Divisor);
            f.Push(float(in[2 * (k + i) + 1]) / m_Int16Divisor);
            m_Lanes(f.Window(), f.Coefficients(), f.Taps(), lanes);
            sumI += lanes[0] + lanes[2] + lanes[4] + lanes[6];
            sumQ += lanes[1] + lanes[3] + lanes[5] + lanes[7];
        }
        out[produced++] = {sumI, sumQ};
    }
    if (outCount != nullptr)
        *outCount = produced;
    return 0;
}

} // namespace Kvapi
