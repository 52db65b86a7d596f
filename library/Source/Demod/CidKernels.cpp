/*
 * Holds the plain C++ forms of the carrier-ID kernels and the choice between them and the AVX2
 * table. Callers take a table of function pointers and call through it. The loops here fix the
 * order of additions that the vector forms repeat to reach the same bits.
 */
#include "Demod/CidKernels.h"

#include <cmath>

#include "Xp/Base/XpCpu.h"

namespace Kvapi {

namespace {

void CidWindowPortable(const float* window, const float* code, float* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = window[i] * code[i];
}

void CidPeakPortable(const float* spectrum, int n, float* magnitude, int32_t* bin)
{
    // Below any squared magnitude, so an all-zero spectrum still yields bin 0 with magnitude 0.
    float best = -1.0f;
    int32_t at = 0;
    for (int k = 0; k < n; ++k) {
        const float re = spectrum[2 * k];
        const float im = spectrum[2 * k + 1];
        const float p = re * re + im * im;
        if (p > best) {
            best = p;
            at = k;
        }
    }
    *magnitude = n > 0 ? std::sqrt(best) : 0.0f;
    *bin = at;
}

void CidLanesPortable(const float* a, const float* b, int n, float lanes[8])
{
    // Four partial sums per lane, by eight-value group mod 4, joined as (0 + 1) + (2 + 3).
    float acc[4][8] = {};
    // Value 37 is in group 4, so it adds to acc[0][5].
    for (int i = 0; i < n; ++i)
        acc[(i / 8) % 4][i % 8] = std::fma(a[i], b[i], acc[(i / 8) % 4][i % 8]);
    for (int l = 0; l < 8; ++l)
        lanes[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
}

void CidLanesPairPortable(const float* a, const float* b, const float* c, int n, float lanesB[8], float lanesC[8])
{
    CidLanesPortable(a, b, n, lanesB);
    CidLanesPortable(a, c, n, lanesC);
}

} // namespace

CidKernels CidPortableKernels()
{
    return {&CidWindowPortable, &CidPeakPortable, &CidLanesPortable, &CidLanesPairPortable};
}

const CidKernels& CidBestKernels()
{
    // Runs once, on the first call; later calls reuse the table.
    static const CidKernels kernels = [] {
        CpuFeatures f;
        GetCpuFeatures(f);
        return f.m_avx2 != 0 ? CidAvx2Kernels() : CidPortableKernels();
    }();
    return kernels;
}

} // namespace Kvapi
