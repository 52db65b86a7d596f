// Vector kernels of the carrier-ID receiver, each in a portable and an AVX2 form that give
// bit-identical results: products are fused multiply-adds in both.
#pragma once

#include <cstdint>

namespace Kvapi {

/// out[i] = window[i] x code[i] for i < n.
using CidWindowKernel = void (*)(const float* window, const float* code, float* out, int n);
/// Largest magnitude over n complex values (interleaved) and its bin; the first bin wins
/// ties of the squared magnitudes.
using CidPeakKernel = void (*)(const float* spectrum, int n, float* magnitude, int32_t* bin);
/// Eight-lane dot product: lanes[l] = sum of a[i] x b[i] over i = l mod 8, each step one
/// fused multiply-add, in four partial sums (eight-value group mod 4) joined (0 + 1) + (2 + 3).
using CidLanesKernel = void (*)(const float* a, const float* b, int n, float lanes[8]);
/// Two lane dot products of one a, each the same as the lane kernel's: lanesB of a and b,
/// lanesC of a and c.
using CidLanesPairKernel = void (*)(const float* a, const float* b, const float* c, int n, float lanesB[8],
                                    float lanesC[8]);

struct CidKernels
{
    CidWindowKernel m_Window;
    CidPeakKernel m_Peak;
    CidLanesKernel m_Lanes;
    CidLanesPairKernel m_LanesPair;
};

CidKernels CidPortableKernels();
/// The AVX2 forms; the portable ones where the build has none.
CidKernels CidAvx2Kernels();
/// AVX2 when the processor offers it.
const CidKernels& CidBestKernels();

} // namespace Kvapi
