/*
 * Sets up and resizes the delay line that Push fills, and computes the dot product behind Output.
 * Each change of length ends in PlaceWindow, because resizing can move the storage the window
 * points into.
 */
#include "Demod/FirFilter.h"

namespace Kvapi {

float FirDotProduct(const float* samples, int count, const float* coefficients)
{
    long double sum = 0.0L;
    for (int i = 0; i < count; ++i)
        sum += static_cast<long double>(samples[i]) * static_cast<long double>(coefficients[i]);
    return float(sum);
}

void FirFilter::Init(int taps, const float* coefficients)
{
    m_SizeFactor = 2;
    m_CoefStore.clear();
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

void FirFilter::Clear()
{
    if (m_Taps <= 0 || m_Window == nullptr)
        return;
    for (int i = 0; i < m_Taps; ++i)
        m_Window[i] = 0.0f;
}

void FirFilter::SetCoefficients(int taps, const float* coefficients)
{
    const size_t count = taps > 0 ? size_t(taps) : 0;
    // Copied first: the caller may hand in the store's own values.
    std::vector<float> copy(coefficients, coefficients == nullptr ? coefficients : coefficients + count);
    // Null coefficients become all zeros here.
    copy.resize(count, 0.0f);
    // Swapped in before SetLength, which keeps only a pointer to the store.
    m_CoefStore.swap(copy);
    SetLength(taps, m_CoefStore.data());
}

void FirFilter::PlaceWindow()
{
    if (m_Line.empty()) {
        m_Window = m_LastSlot = nullptr;
        return;
    }
    m_Window = m_Line.data();
    // Push compares against this last element: with 4 taps the line has 8 values, and the window
    // returns to the start after 3 pushes.
    m_LastSlot = m_Line.data() + m_Line.size() - 1;
}

} // namespace Kvapi
