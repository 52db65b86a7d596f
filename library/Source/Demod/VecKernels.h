// Single-precision kernels of the spectrum analysis: a dot product, an element-wise
// product and the search for the strongest bin of a complex spectrum. They work in steps
// of eight elements: arrays must be aligned to 32 bytes and readable (the output
// writable) up to the next multiple of eight. The AVX form runs where the processor has
// AVX, the portable form elsewhere; both give the same bits.
#pragma once

#include <cstdint>

namespace Kvapi {

/// Sum of a[i] x b[i] over ceil((n - 1) / 8) steps of eight (0 for n <= 1), the eight
/// lane sums added in lane order at the end.
float VecDotProduct(const float* a, int n, const float* b);
/// out[i] = a[i] x b[i] over the same steps.
void VecMultiply(const float* a, int n, const float* b, float* out);
/// The largest magnitude of n interleaved complex values (taken in whole steps of eight)
/// and its index: per lane the first step that reached the lane's maximum, and among lanes
/// with the peak the highest lane. Every magnitude 0: peak 0, index 7.
void VecFindPeakMagnitude(const float* x, int n, int* index, float* peak);

namespace VecDetail {

struct VecKernelSet
{
    float (*m_Dot)(const float*, int, const float*);
    void (*m_Multiply)(const float*, int, const float*, float*);
    void (*m_FindPeak)(const float*, int, int*, float*);
};

/// The portable forms.
const VecKernelSet& PortableKernels();
/// The AVX forms; run them only where HasAvx() says so.
const VecKernelSet& AvxKernels();
bool HasAvx();

} // namespace VecDetail

} // namespace Kvapi
