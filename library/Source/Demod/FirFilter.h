// A real-valued FIR building block: a delay line that always presents the newest n samples
// as one contiguous window (oldest first), and the dot product of such a window with n
// coefficients. The delay line is twice the tap count long, so the window is copied back
// to the start only once every n - 1 pushes and never wraps.
#pragma once

#include <cstddef>
#include <vector>

namespace Kvapi {

/// The sum of samples[i] x coefficients[i] for i < count, accumulated in double.
float FirDotProduct(const float* samples, int count, const float* coefficients);

class FirFilter
{
public:
    /// taps n and coefficients (not copied); a delay line of 2n zeros. With n = 0 there is
    /// no delay line and Push must not be called.
    FirFilter(int taps = 0, const float* coefficients = nullptr) { Init(taps, coefficients); }

    void Init(int taps, const float* coefficients);
    /// Resizes the delay line to 2n (values kept, new ones 0) and puts the window at its
    /// start; coefficients not copied.
    void SetLength(int taps, const float* coefficients);
    /// Appends x behind the window and moves the window one value on. Needs n >= 2.
    void Push(float x)
    {
        m_Window[m_Taps] = x;
        ++m_Window;
        if (m_Window + m_Taps >= m_LastSlot) {
            for (int i = 0; i < m_Taps; ++i)
                m_Line[size_t(i)] = m_Window[i];
            m_Window = m_Line.data();
        }
    }
    /// The filter output for the newest sample: coefficient k times the k-th oldest value.
    float Output() const { return FirDotProduct(m_Window, m_Taps, m_Coefficients); }

    const float* Window() const { return m_Window; }
    const float* Coefficients() const { return m_Coefficients; }
    int Taps() const { return m_Taps; }
    const std::vector<float>& DelayLine() const { return m_Line; }

private:
    void PlaceWindow();

    int m_SizeFactor = 2;
    std::vector<float> m_Line;
    float* m_Window = nullptr;
    float* m_LastSlot = nullptr;
    const float* m_Coefficients = nullptr;
    int m_Taps = 0;
};

} // namespace Kvapi
