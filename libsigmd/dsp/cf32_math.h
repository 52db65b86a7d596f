// Constants and complex products the receivers and transmitters share.
#pragma once

#include <numbers>

#include "dsp/fft.h"

inline constexpr double kSigmdPi = std::numbers::pi;
inline constexpr double kSigmdTwoPi = 2 * std::numbers::pi;

/// a * b.
static inline sigmd_cf32 cf32_mul(sigmd_cf32 a, sigmd_cf32 b)
{
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

/// a * conj(b).
static inline sigmd_cf32 cf32_mul_conj(sigmd_cf32 a, sigmd_cf32 b)
{
    return {a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im};
}
