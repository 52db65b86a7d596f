#include "Demod/FirFilter.h"

namespace Kvapi {

float FirDotProduct(const float* samples, int count, const float* coefficients)
{
    double sum = 0.0;
    for (int i = 0; i < count; ++i)
        sum += double(samples[i]) * double(coefficients[i]);
    return float(sum);
}

void FirFilter::Init(int taps, const float* coefficients)
{
    m_SizeFactor = 2;
    m_Line.assign(taps > 0 ? size_t(m_SizeFactor) * size_t(taps) : 0, 0.0f);
    m_Coefficients = coefficients;
    m_Taps = taps;
    PlaceWindow();
}

void FirFilter::SetLength(int taps, const float* coefficients)
{
    m_Line.resize(taps > 0 ? size_t(m_SizeFactor) * size_t(taps) : 0, 0.0f);
    m_Coefficients = coefficients;
    m_Taps = taps;
    PlaceWindow();
}

void FirFilter::PlaceWindow()
{
    if (m_Line.empty()) {
        m_Window = m_LastSlot = nullptr;
        return;
    }
    m_Window = m_Line.data();
    m_LastSlot = m_Line.data() + m_Line.size() - 1;
}

} // namespace Kvapi
