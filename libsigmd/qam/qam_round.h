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
