// Rounding to the nearest integer, ties to even, without a library call: adding and
// removing 1.5 x 2^52 (2^23 for floats) leaves the rounded value in the default
// rounding mode. Valid for magnitudes below 2^51 (2^22); callers clamp first. With
// x87 arithmetic (excess precision) the library call stays.
#pragma once

#include <cmath>

inline double qam_rint(double v)
{
#if defined(__SSE2_MATH__)
    constexpr double kMagic = 6755399441055744.0;
    return (v + kMagic) - kMagic;
#else
    return std::nearbyint(v);
#endif
}

inline float qam_rintf(float v)
{
#if defined(__SSE2_MATH__)
    constexpr float kMagic = 12582912.0f;
    return (v + kMagic) - kMagic;
#else
    return std::nearbyint(v);
#endif
}

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// x limited to lo .. hi (lo < hi), NaN giving lo, without a branch: in the slicers the
// limits apply to every outer-level symbol, a branch there mispredicts.
inline float qam_clampf(float x, float lo, float hi)
{
#if defined(__SSE2__)
    // max_ss(a, b) is a > b ? a : b and min_ss(a, b) a < b ? a : b, NaN choosing b
    return _mm_cvtss_f32(_mm_min_ss(_mm_max_ss(_mm_set_ss(x), _mm_set_ss(lo)), _mm_set_ss(hi)));
#else
    const float a = x > lo ? x : lo;
    return a < hi ? a : hi;
#endif
}
