/*
 * Filters and decimates blocks of real or int16 I/Q input, using one subfilter and one history
 * line per phase. Init lays out the coefficients and clears the history; each decimate call then
 * makes room, deals the inputs out to the phases, sums the phase filters per output and keeps the
 * newest window for the next call. Consecutive blocks therefore filter like one continuous signal.
 */
#include "Demod/PolyphaseDecimator.h"

#include <cstring>

namespace Kvapi {

PolyphaseDecimator::PolyphaseDecimator() : m_Lanes(CidBestKernels().m_Lanes) {}

int PolyphaseDecimator::Init(int m, const float* taps, int tapCount, bool complex)
{
    if (m < 1 || tapCount < m || tapCount % m != 0 || taps == nullptr)
        return 1;
    const int p = tapCount / m;
    m_Width = complex ? 2 : 1;
    m_Window = p * m_Width;
    // Phase i takes inputs i, i + M, ...; its window (oldest first) at index w meets the
    // prototype tap (P - 1 - w) M + (M - 1 - i) for the output after the last input.
    m_Coefficients.clear();
    for (int i = 0; i < m; ++i)
        for (int w = 0; w < p; ++w) {
            // With M = 2 and 4 taps, phase 0 gets taps 3, 1 and phase 1 gets taps 2, 0, so the
            // newest input meets tap 0.
            const float h = taps[(p - 1 - w) * m + (m - 1 - i)];
            m_Coefficients.push_back(h);
            if (complex)
                m_Coefficients.push_back(h);
        }
    m_M = m;
    m_Complex = complex;
    // A line length of 0 makes Reserve skip the copy of old windows, so a new Init starts from
    // zero history.
    m_LineFloats = 0;
    m_Lines.clear();
    Reserve(1024);
    return 0;
}

void PolyphaseDecimator::Reserve(int steps)
{
    const size_t need = size_t(m_Window) + size_t(steps) * size_t(m_Width);
    if (need <= m_LineFloats)
        return;
    std::vector<float> lines(need * size_t(m_M), 0.0f);
    // Line() still uses the old line length here, so the windows must be copied before the swap
    // and the new length. Only the window is worth keeping; the rest is overwritten by the next
    // inputs.
    for (int i = 0; i < m_M && m_LineFloats > 0; ++i)
        std::memcpy(lines.data() + size_t(i) * need, Line(i), size_t(m_Window) * sizeof(float));
    m_Lines.swap(lines);
    m_LineFloats = need;
}

void PolyphaseDecimator::Retain(int steps)
{
    const size_t shift = size_t(steps) * size_t(m_Width);
    // Source and target overlap when fewer steps than the window came in, hence memmove.
    for (int i = 0; i < m_M && shift > 0; ++i)
        std::memmove(Line(i), Line(i) + shift, size_t(m_Window) * sizeof(float));
}

int PolyphaseDecimator::DecimateReal(const float* in, int n, float* out, int* outCount)
{
    if (m_M < 1 || m_Complex || n % m_M != 0)
        return 1;
    const int steps = n / m_M;
    Reserve(steps);
    // The whole input is copied before the first output is written.
    for (int i = 0; i < m_M; ++i) {
        float* line = Line(i) + m_Window;
        for (int j = 0; j < steps; ++j)
            line[j] = in[j * m_M + i];
    }
    float lanes[8];
    for (int j = 0; j < steps; ++j) {
        float sum = 0.0f;
        for (int i = 0; i < m_M; ++i) {
            // Starting at j + 1, the window ends exactly on input j, which lies at index m_Window
            // + j.
            m_Lanes(Line(i) + j + 1, m_Coefficients.data() + size_t(i) * size_t(m_Window), m_Window, lanes);
            for (float v : lanes)
                sum += v;
        }
        out[j] = sum;
    }
    Retain(steps);
    if (outCount != nullptr)
        *outCount = steps;
    return 0;
}

int PolyphaseDecimator::DecimateComplexInt16(const int16_t* in, int n, std::complex<float>* out, int* outCount)
{
    if (m_M < 1 || !m_Complex)
        return 1;
    const int steps = n > 0 ? n / m_M : 0;
    Reserve(steps);
    for (int i = 0; i < m_M; ++i) {
        float* line = Line(i) + m_Window;
        for (int j = 0; j < steps; ++j) {
            const size_t at = 2 * (size_t(j) * size_t(m_M) + size_t(i));
            line[2 * j] = float(in[at]) / m_Int16Divisor;
            line[2 * j + 1] = float(in[at + 1]) / m_Int16Divisor;
        }
    }
    float lanes[8];
    for (int j = 0; j < steps; ++j) {
        float sumI = 0.0f;
        float sumQ = 0.0f;
        for (int i = 0; i < m_M; ++i) {
            m_Lanes(Line(i) + 2 * (j + 1), m_Coefficients.data() + size_t(i) * size_t(m_Window), m_Window, lanes);
            sumI += lanes[0] + lanes[2] + lanes[4] + lanes[6];
            sumQ += lanes[1] + lanes[3] + lanes[5] + lanes[7];
        }
        out[j] = {sumI, sumQ};
    }
    Retain(steps);
    if (outCount != nullptr)
        *outCount = steps;
    return 0;
}

} // namespace Kvapi
