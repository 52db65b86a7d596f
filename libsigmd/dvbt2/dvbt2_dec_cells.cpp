// DVB-T2 cell kernels: equalisation, soft demapping, time, cell and bit
// de-interleaving.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dvbt2/dvbt2_dec_internal.h"
#include "dvbt2/dvbt2_tables.h"

namespace {

// Clamped first, then rounded to nearest (ties to even) by the 1.5 x 2^23 shift, which
// is exact below 2^22 and needs no call (the build keeps strict float semantics).
inline float round_near(float x)
{
    return (x + 12582912.0f) - 12582912.0f;
}

inline float clampf(float x, float lo, float hi)
{
    const float y = x > lo ? x : lo;  // maxss / minss, no branch
    return y < hi ? y : hi;
}

inline int8_t sat8(float x)
{
    return static_cast<int8_t>(static_cast<int>(round_near(clampf(x, -128.0f, 127.0f))));
}

inline int16_t sat16(float x)
{
    return static_cast<int16_t>(static_cast<int>(round_near(clampf(x, -32768.0f, 32767.0f))));
}

constexpr float kD[4] = {11585.237f, 5181.0757f, 2528.1062f, 1256.5955f};
constexpr double kNorm[4] = {2, 10, 42, 170};

/// Max-log soft bits of one Gray axis of 2^m levels at odd multiples of d: bits
/// 0, 2, 4 ... of the label (I) or 1, 3, 5 ... (Q) get out[0], out[2] ...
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


}  // namespace

void siso_decode_cells(eq_cell* out, int n_data, const sigmd_cf32* car, const int32_t* data_k, const uint16_t* index,
                       const sigmd_cf32* chan, float* weight_sum)
{
    float sum = 0;
    for (int i = 0; i < n_data; ++i) {
        const int k = data_k[i];
        const sigmd_cf32 h = chan[k], y = car[k];
        const float p = h.re * h.re + h.im * h.im;
        const float r = p > 0 ? 16384.0f / p : 0.0f;
        eq_cell& c = out[index[i]];
        c.i = sat16((h.re * y.re + h.im * y.im) * r);
        c.q = sat16((h.re * y.im - h.im * y.re) * r);
        c.w = p;
        sum += p;
    }
    *weight_sum = sum;
}

void demap_bpsk(int8_t* soft, const eq_cell* cells, int count)
{
    for (int i = 0; i < count; ++i)
        soft[i] = sat8(65536.0f * cells[i].w * cells[i].i);
}

namespace {

template <int M>
void demap_qam_t(int8_t* soft, const float* cells, const float* w, int count)
{
    const float d = kD[M - 1];
    for (int i = 0; i < count; ++i) {
        int8_t* o = soft + 2 * M * i;
        axis_t<M>(o, cells[2 * i], w[i], d);
        axis_t<M>(o + 1, cells[2 * i + 1], w[i], d);
    }
}

template <int M>
void demap_rot_fast_t(int8_t* soft, const float* cells, const float* w, int count)
{
    // turn back and slice each axis; the weights follow the other axis' share
    const double phi = dvbt2_rotation_degrees[M - 1] * M_PI / 180.0;
    const float c = static_cast<float>(std::cos(phi)), sn = static_cast<float>(std::sin(phi));
    const float t2 = static_cast<float>(std::tan(phi) * std::tan(phi));
    const float d = kD[M - 1];
    for (int i = 0; i < count; ++i) {
        const float x = cells[2 * i], y = cells[2 * i + 1], wi = w[i], wq = w[i + 1];
        const float xr = x * c + y * sn, yr = y * c - x * sn;
        const float di = t2 * wi + wq, dq = t2 * wq + wi;
        const float WI = di > 0 ? (1 - t2) * wi * wq / di : 0.0f;
        const float WQ = dq > 0 ? (1 - t2) * wq * wi / dq : 0.0f;
        int8_t* o = soft + 2 * M * i;
        axis_t<M>(o, xr, WI, d);
        axis_t<M>(o + 1, yr, WQ, d);
    }
}

}  // namespace

void demap_qam(int8_t* soft, const float* cells, const float* w, int count, int modulation)
{
    switch (modulation) {
    case 1:
        demap_qam_t<1>(soft, cells, w, count);
        break;
    case 2:
        demap_qam_t<2>(soft, cells, w, count);
        break;
    case 3:
        demap_qam_t<3>(soft, cells, w, count);
        break;
    default:
        demap_qam_t<4>(soft, cells, w, count);
        break;
    }
}

void demap_rot(int8_t* soft, const float* cells, const float* w, int count, int modulation, int fast)
{
    if (fast && modulation >= 3) {
        if (modulation == 3)
            demap_rot_fast_t<3>(soft, cells, w, count);
        else
            demap_rot_fast_t<4>(soft, cells, w, count);
        return;
    }
    // exhaustive max-log over the rotated points; I of cell q with w[q], Q with w[q + 1]
    const int m = modulation, bits = 2 * m, points = 1 << bits;
    const double scale = 16384.0 / std::sqrt(kNorm[m - 1]);
    const double phi = dvbt2_rotation_degrees[m - 1] * M_PI / 180.0;
    const double c = std::cos(phi), s = std::sin(phi);
    float px[256], py[256];
    for (int idx = 0; idx < points; ++idx) {
        int ci = 0, cq = 0;
        for (int k = m - 1; k >= 0; --k) {
            ci = (ci << 1) | ((idx >> (2 * k + 1)) & 1);
            cq = (cq << 1) | ((idx >> (2 * k)) & 1);
        }
        const double re = dvbt2_qam_levels[m - 1][ci] * scale, im = dvbt2_qam_levels[m - 1][cq] * scale;
        px[idx] = static_cast<float>(re * c - im * s);
        py[idx] = static_cast<float>(re * s + im * c);
    }
    for (int i = 0; i < count; ++i) {
        const float x = cells[2 * i], y = cells[2 * i + 1], wi = w[i], wq = w[i + 1];
        float d0[8], d1[8];
        for (int b = 0; b < bits; ++b)
            d0[b] = d1[b] = 3.4e38f;
        for (int idx = 0; idx < points; ++idx) {
            const float dx = x - px[idx], dy = y - py[idx];
            const float dist = wi * dx * dx + wq * dy * dy;
            for (int b = 0; b < bits; ++b) {
                float& t = ((idx >> (bits - 1 - b)) & 1) ? d1[b] : d0[b];
                t = std::min(t, dist);
            }
        }
        for (int b = 0; b < bits; ++b)
            soft[bits * i + b] = sat8(d1[b] - d0[b]);
    }
}

void ti_gather_cells(int ti, int n_cells, eq_cell* out, const eq_cell* block, int r, int fec_blocks)
{
    if (!ti) {
        std::memcpy(out, block + static_cast<size_t>(r) * n_cells, sizeof(eq_cell) * static_cast<size_t>(n_cells));
        return;
    }
    const int nr = n_cells / 5, cols = 5 * fec_blocks;
    for (int i = 0; i < 5; ++i)
        for (int row = 0; row < nr; ++row)
            *out++ = block[static_cast<size_t>(row) * cols + 5 * r + i];
}

void bit_deinterleave(int8_t* out, const int8_t* in, int columns, int n_ldpc_bytes, const int* twist,
                      const int* demux)
{
    const int rows = (8 * n_ldpc_bytes + columns - 1) / columns;
    for (int c = 0; c < columns; ++c) {
        const int t = twist ? twist[c] : 0;
        const int e = demux ? demux[c] : c;
        int8_t* o = out + static_cast<size_t>(c) * rows;
        int src = t % rows;
        for (int m = 0; m < rows; ++m) {
            o[m] = in[static_cast<size_t>(src) * columns + e];
            if (++src == rows)
                src = 0;
        }
    }
}

void l1_bit_deinterleave(int8_t* out, const int8_t* in, int n_bits, int l1_mod)
{
    const int* twist;
    const int* demux;
    dvbt2_get_table_pair(&twist, &demux, l1_mod, 0, 0);
    const int columns = 2 * (l1_mod == 2 ? 4 : 6);
    const int rows = n_bits / columns;
    for (int c = 0; c < columns; ++c) {
        const int e = demux ? demux[c] : c;
        for (int m = 0; m < rows; ++m)
            out[c * rows + m] = in[m * columns + e];
    }
}
