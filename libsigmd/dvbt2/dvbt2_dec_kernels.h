// Scalar pieces of the DVB-T2 demapping kernels, shared by the portable and the
// vector versions (which use them for their tails).
#pragma once

#include <cmath>
#include <cstdint>

#include "dvbt2/dvbt2_dec_internal.h"

/// Spacing d = 16384 / sqrt(norm) of the axis levels of QPSK, 16-, 64- and 256-QAM.
constexpr float T2_QAM_D[4] = {11585.237f, 5181.0757f, 2528.1062f, 1256.5955f};
/// 1.5 x 2^23: adding and taking it off again rounds to nearest, ties to even.
constexpr float T2_ROUND_SHIFT = 12582912.0f;

inline float t2_clampf(float x, float lo, float hi)
{
    const float y = x > lo ? x : lo;  // maxss / minss, no branch
    return y < hi ? y : hi;
}

/// Clamped, then rounded without a call (exact below 2^22; the build keeps strict
/// float semantics, so the shift is not folded away).
inline int8_t sat8(float x)
{
    return static_cast<int8_t>(static_cast<int>((t2_clampf(x, -128.0f, 127.0f) + T2_ROUND_SHIFT) - T2_ROUND_SHIFT));
}

inline int16_t sat16(float x)
{
    return static_cast<int16_t>(
        static_cast<int>((t2_clampf(x, -32768.0f, 32767.0f) + T2_ROUND_SHIFT) - T2_ROUND_SHIFT));
}

/// One equalised cell of y over h (zero where h is); returns its weight |h|^2.
inline float siso_cell(eq_cell* c, sigmd_cf32 h, sigmd_cf32 y)
{
    const float p = h.re * h.re + h.im * h.im;
    const float r = p > 0 ? 16384.0f / p : 0.0f;
    c->i = sat16((h.re * y.re + h.im * y.im) * r);
    c->q = sat16((h.re * y.im - h.im * y.re) * r);
    c->w = p;
    return p;
}

/// The equaliser's weight sum: cell i adds to lane i mod 8, in cell order, and the
/// lanes meet in a fixed tree, so the vector kernels sum exactly as the plain one
/// without one long chain of dependent additions.
inline float siso_weight_total(const float lanes[8])
{
    return ((lanes[0] + lanes[4]) + (lanes[2] + lanes[6])) + ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7]));
}

/// Max-log soft bits of one Gray axis of 2^M levels at odd multiples of d: bits
/// 0, 2, 4 ... of the label (I) or 1, 3, 5 ... (Q) go to out[0], out[2] ...
template <int M>
inline void axis_t(int8_t* out, float x, float w, float d)
{
    float xs[M];
    xs[0] = x;
    for (int k = 1; k < M; ++k)
        xs[k] = std::fabs(xs[k - 1]) - static_cast<float>(1 << (M - k)) * d;
    const float near = std::fabs(xs[M - 1]) - d;
    const float dd = near * near;
    for (int k = 0; k < M - 1; ++k) {
        const float ax = std::fabs(xs[k]);
        const float v = w * ((ax + d) * (ax + d) - dd);
        out[2 * k] = sat8(std::copysign(v, xs[k]));
    }
    out[2 * (M - 1)] = sat8(4 * d * w * xs[M - 1]);
}
