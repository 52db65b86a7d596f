/*
 * Computes the vector kernels in plain C++ and routes the public calls to one of two kernel sets.
 * The public functions fetch the set from ChosenKernels, which settles on AVX or portable code at
 * its first use, and call through its function pointers. The portable loops keep eight separate
 * lanes, as the AVX code does, so sums and ties come out in the same order.
 */
#include "Demod/VecKernels.h"

#include <cmath>

#include "Xp/Base/XpCpu.h"

namespace Kvapi {

namespace {

// n = 9 gives (8 + 7) / 8 = 1 step, elements 0 to 7; n = 10 gives 2 steps and touches 16 elements.
int VecSteps(int n)
{
    return n <= 1 ? 0 : (n - 1 + 7) / 8;
}

float DotPortable(const float* a, int n, const float* b)
{
    float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const int steps = VecSteps(n);
    for (int s = 0; s < steps; ++s, a += 8, b += 8)
        for (int j = 0; j < 8; ++j) {
            const float p = a[j] * b[j];
            lane[j] += p;
        }
    float sum = 0;
    for (float l : lane)
        sum += l;
    return sum;
}

void MultiplyPortable(const float* a, int n, const float* b, float* out)
{
    const int count = VecSteps(n) * 8;
    for (int i = 0; i < count; ++i)
        out[i] = a[i] * b[i];
}

void FindPeakPortable(const float* x, int n, int* index, float* peak)
{
    float best[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int at[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const int steps = n <= 0 ? 0 : (n + 7) / 8;
    for (int s = 0; s < steps; ++s, x += 16)
        for (int j = 0; j < 8; ++j) {
            // Apart, so that no fused multiply-add changes the rounding.
            const float rr = x[2 * j] * x[2 * j];
            const float ii = x[2 * j + 1] * x[2 * j + 1];
            const float m = std::sqrt(rr + ii);
            // Strictly greater, so a later equal magnitude does not displace the earlier step.
            if (m > best[j]) {
                best[j] = m;
                at[j] = s * 8;
            }
        }
    // Starting at lane 7 with a strict comparison lets the highest lane win a tie. A peak at value
    // 19 sits in step 2, lane 3, and gives 16 + 3.
    int lane = 7;
    for (int j = 6; j >= 0; --j)
        if (best[j] > best[lane])
            lane = j;
    *index = at[lane] + lane;
    *peak = best[lane];
}

const VecDetail::VecKernelSet kVecPortable{DotPortable, MultiplyPortable, FindPeakPortable};

const VecDetail::VecKernelSet& ChosenKernels()
{
    // Static, so the processor is asked only once.
    static const VecDetail::VecKernelSet& chosen =
        VecDetail::HasAvx() ? VecDetail::AvxKernels() : VecDetail::PortableKernels();
    return chosen;
}

} // namespace

namespace VecDetail {

const VecKernelSet& PortableKernels()
{
    return kVecPortable;
}

bool HasAvx()
{
    CpuFeatures f;
    GetCpuFeatures(f);
    return f.m_avx != 0;
}

} // namespace VecDetail

float VecDotProduct(const float* a, int n, const float* b)
{
    return ChosenKernels().m_Dot(a, n, b);
}

void VecMultiply(const float* a, int n, const float* b, float* out)
{
    ChosenKernels().m_Multiply(a, n, b, out);
}

void VecFindPeakMagnitude(const float* x, int n, int* index, float* peak)
{
    ChosenKernels().m_FindPeak(x, n, index, peak);
}

} // namespace Kvapi
