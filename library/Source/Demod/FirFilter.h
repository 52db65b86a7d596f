// A real-valued FIR building block: a delay line that always presents the newest n samples
// as one contiguous window (oldest first), and the dot product of such a window with n
// coefficients. The delay line is twice the tap count long, so the window is copied back
// to the start only once every n - 1 pushes and never wraps.
#pragma once

#include <cstddef>
#include <vector>

namespace Kvapi {

/// The sum of samples[i] x coefficients[i] for i < count, accumulated in long double.
float FirDotProduct(const float* samples, int count, const float* coefficients);

class FirFilter
{
public:
    /// taps n and coefficients (not copied); a delay line of 2n zeros. With n <= 0 there is
    /// no delay line: Push does nothing and Output is 0.
    FirFilter(int taps = 0, const float* coefficients = nullptr) { Init(taps, coefficients); }

    void Init(int taps, const float* coefficients);
    /// Resizes the delay line to 2n (values kept, new ones 0) and puts the window at its
    /// start; coefficients not copied.
    void SetLength(int taps, const float* coefficients);
    /// Sets the n values of the window to 0; the rest of the delay line stays.
    void Clear();
    /// As SetLength, with the coefficients copied into the filter's own store.
    void SetCoefficients(int taps, const float* coefficients);
    /// Appends x behind the window and moves the window one value on.
    void Push(float x)
    {
        if (m_Window == nullptr)
            return;
        m_Window[m_Taps] = x;
        ++m_Window;
        if (m_Window + m_Taps >= m_LastSlot) {
            for (int i = 0; i < m_Taps; ++i)
                m_Line[size_t(i)] = m_Window[i];
            m_Window = m_Line.data();
        }
    }
    /// The filter output for the newest sample: coefficient k times the k-th oldest value.
    float Output() const
    {
        return m_Window == nullptr ? 0.0f : FirDotProduct(m_Window, m_Taps, m_Coefficients);
    }

    const float* Window() const { return m_Window; }
    const float* Coefficients() const { return m_Coefficients; }
    int Taps() const { return m_Taps; }
    const std::vector<float>& DelayLine() const { return m_Line; }

private:
    void PlaceWindow();

    int m_SizeFactor = 2;
    std::vector<float> m_Line;
    std::vector<float> m_CoefStore;
    float* m_Window = nullptr;
    float* m_LastSlot = nullptr;
    const float* m_Coefficients = nullptr;
    int m_Taps = 0;
};

} // namespace Kvapi
