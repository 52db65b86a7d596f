// DVB-T2 cell kernels: equalisation, soft demapping, time, cell and bit
// de-interleaving.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dvbt2/dvbt2_dec_internal.h"
#include "dvbt2/dvbt2_dec_kernels.h"
#include "dvbt2/dvbt2_tables.h"

namespace {

// Turns received carriers into equalised cells, and cells into soft bits. The SISO and MISO
// equalisers write each cell where the caller's index table says and add up the weights; the
// gather step reads one FEC block back out of a TI block. The QAM demappers and the error
// measurement take cells as float pairs in the 16384 scale, with modulation 1 to 4 as the number
// of bits per axis. The kernel pickers choose a portable or SIMD version by CPU flags, so a change
// to the arithmetic of one version has to be repeated in its counterparts.
constexpr double kNorm[4] = {2, 10, 42, 170};

}  // namespace

void siso_decode_cells(eq_cell* out, int n_data, const sigmd_cf32* car, const int32_t* data_k, const uint16_t* index,
                       const sigmd_cf32* chan, float* weight_sum)
{
    float lanes[8] = {};
    // Weights collect in eight lanes by i & 7, so cell 11 adds to lane 3, as in the SIMD versions.
    // Float addition depends on order, and a single running sum could give a different total.
    for (int i = 0; i < n_data; ++i)
        lanes[i & 7] += siso_cell(&out[index[i]], chan[data_k[i]], car[data_k[i]]);
    *weight_sum = siso_weight_total(lanes);
}

void cells_copy_scaled(eq_cell* dst, const eq_cell* src, int n, float w_scale)
{
    for (int i = 0; i < n; ++i)
        dst[i] = {src[i].i, src[i].q, src[i].w * w_scale};
}

cells_copy_fn cells_copy_kernel()
{
    return (sigmd_get_cpu_flags() & SIGMD_CPU_AVX2) ? cells_copy_scaled_avx2 : cells_copy_scaled;
}

// Solves one 2x2 system per pair of consecutive data_k entries, from two received values and four
// channel gains. n_data must be even: the loop advances by two and would leave an odd last cell
// unwritten.
void miso_decode_cells(eq_cell* out, int n_data, const sigmd_cf32* car, const int32_t* data_k, const uint16_t* index,
                       const sigmd_cf32* h1, const sigmd_cf32* h2, float* weight_sum)
{
    // group 1 sends e0, e1; group 2 sends -conj(e1), conj(e0) on the same pair:
    // [r0, conj(r1)] = [[A, -B], [conj(D), conj(C)]] [e0, conj(e1)]
    sigmd_assert((n_data & 1) == 0);
    float sum = 0;
    int i = 0;
    for (; i + 1 < n_data; i += 2) {
        const int k0 = data_k[i], k1 = data_k[i + 1];
        const sigmd_cf32 A = h1[k0], B = h2[k0], C = h1[k1], D = h2[k1];
        const sigmd_cf32 r0 = car[k0], r1 = car[k1];
        // det = A conj(C) + B conj(D)
        const float det_re = A.re * C.re + A.im * C.im + B.re * D.re + B.im * D.im;
        const float det_im = A.im * C.re - A.re * C.im + B.im * D.re - B.re * D.im;
        const float det2 = det_re * det_re + det_im * det_im;
        eq_cell& c0 = out[index[i]];
        eq_cell& c1 = out[index[i + 1]];
        // Each weight sums the gains its cell arrives through: e0 by A on k0 and D on k1, e1 by C
        // on k1 and B on k0.
        const float w0 = A.re * A.re + A.im * A.im + D.re * D.re + D.im * D.im;
        const float w1 = C.re * C.re + C.im * C.im + B.re * B.re + B.im * B.im;
        if (det2 <= 0) {
            c0 = {0, 0, w0};
            c1 = {0, 0, w1};
        } else {
            // e0 = (conj(C) r0 + B conj(r1)) / det, conj(e1) = (conj(A) conj(r1) - conj(D) r0) / det
            const float n0_re = C.re * r0.re + C.im * r0.im + B.re * r1.re + B.im * r1.im;
            const float n0_im = C.re * r0.im - C.im * r0.re + B.im * r1.re - B.re * r1.im;
            const float n1_re = A.re * r1.re + A.im * r1.im - (D.re * r0.re + D.im * r0.im);
            const float n1_im = A.im * r1.re - A.re * r1.im - (D.re * r0.im - D.im * r0.re);
            // One factor joins the division by |det|^2 with the scaling that makes 16384 stand for
            // 1.0.
            const float inv = 16384.0f / det2;
            // x / det = x conj(det) / |det|^2
            const float e0_re = (n0_re * det_re + n0_im * det_im) * inv;
            const float e0_im = (n0_im * det_re - n0_re * det_im) * inv;
            const float e1c_re = (n1_re * det_re + n1_im * det_im) * inv;
            const float e1c_im = (n1_im * det_re - n1_re * det_im) * inv;
            c0 = {sat16(e0_re), sat16(e0_im), w0};
            // The second unknown is conj(e1), so its imaginary part is negated to store e1 itself.
            c1 = {sat16(e1c_re), sat16(-e1c_im), w1};
        }
        sum += w0 + w1;
    }
    sigmd_assert(i == n_data && "i == n_data");
    *weight_sum = sum;
}

float cells_evm_per_carrier(float* err, const float* cells, int count, int modulation, int rotated)
{
    // kNorm is the mean power of a constellation with odd integer levels, such as 10 for 16-QAM.
    // Levels lie two units apart, so half the scale plus 0.5 puts them on consecutive integers:
    // for modulation 2, -3, -1, 1, 3 become -1, 0, 1, 2, the range from bottom to top.
    const float root = static_cast<float>(std::sqrt(kNorm[modulation - 1]));
    const float to_grid = root / (2 * 16384.0f);
    const float top = static_cast<float>(1 << (modulation - 1)), bottom = 1 - top;
    const float to_out = 1 / (to_grid * to_grid);
    float c = 1, sn = 0;
    if (rotated) {
        const double phi = dvbt2_rotation_degrees[modulation - 1] * M_PI / 180.0;
        c = static_cast<float>(std::cos(phi));
        sn = static_cast<float>(std::sin(phi));
    }
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        const float x = cells[2 * i], y = cells[2 * i + 1];
        const float xr = x * c + y * sn, yr = y * c - x * sn;
        float cell = 0;
        for (const float v : {xr, yr}) {
            const float u = v * to_grid + 0.5f;
            // Only the target is clamped, not u, so a cell beyond the outermost point keeps its
            // full distance: with top = 2, u = 2.7 gives e = 0.7.
            const float e = u - std::nearbyint(t2_clampf(u, bottom, top));
            cell += e * e;
        }
        sum += cell;
        if (err)
            err[i] = cell * to_out;
    }
    return static_cast<float>(sum / (to_grid * to_grid));
}

float cells_evm(const float* cells, int count, int modulation, int rotated)
{
    return cells_evm_per_carrier(nullptr, cells, count, modulation, rotated);
}

void demap_bpsk(int8_t* soft, const eq_cell* cells, int count)
{
    // The squared distances to the points -A and +A differ by 4 A x, and A = 16384 gives the
    // factor 65536. Q carries no bit and is ignored.
    for (int i = 0; i < count; ++i)
        soft[i] = sat8(65536.0f * cells[i].w * cells[i].i);
}

namespace {

constexpr int kDvbt2DecCellsChunk = 256;

demap_axes_fn pick_axes()
{
    return (sigmd_get_cpu_flags() & SIGMD_CPU_SSE2) ? demap_axes_sse2 : demap_axes_plain;
}

}  // namespace

siso_cells_fn siso_cells_kernel()
{
    const uint32_t flags = sigmd_get_cpu_flags();
    if (flags & SIGMD_CPU_AVX2)
        return siso_decode_cells_avx2;
    return (flags & SIGMD_CPU_SSE2) ? siso_decode_cells_sse2 : siso_decode_cells;
}

void demap_axes_plain(int8_t* soft, const float* x, const float* y, const float* wx, const float* wy, int count, int m)
{
    const float d = T2_QAM_D[m - 1];
    for (int i = 0; i < count; ++i) {
        int8_t* o = soft + 2 * m * i;
        switch (m) {
        case 1:
            axis_t<1>(o, x[i], wx[i], d);
            axis_t<1>(o + 1, y[i], wy[i], d);
            break;
        case 2:
            axis_t<2>(o, x[i], wx[i], d);
            axis_t<2>(o + 1, y[i], wy[i], d);
            break;
        case 3:
            axis_t<3>(o, x[i], wx[i], d);
            axis_t<3>(o + 1, y[i], wy[i], d);
            break;
        default:
            axis_t<4>(o, x[i], wx[i], d);
            axis_t<4>(o + 1, y[i], wy[i], d);
            break;
        }
    }
}

void demap_qam(int8_t* soft, const float* cells, const float* w, int count, int modulation)
{
    static const demap_axes_fn axes = pick_axes();
    float x[kDvbt2DecCellsChunk], y[kDvbt2DecCellsChunk];
    for (int at = 0; at < count; at += kDvbt2DecCellsChunk) {
        const int n = std::min(kDvbt2DecCellsChunk, count - at);
        for (int i = 0; i < n; ++i) {
            x[i] = cells[2 * (at + i)];
            y[i] = cells[2 * (at + i) + 1];
        }
        axes(soft + 2 * modulation * at, x, y, w + at, w + at, n, modulation);
    }
}

namespace {

/// Turns each cell (I of q, Q of q + 1) back by the angle and slices each axis with
/// a weight that follows the other axis' share.
void demap_rot_fast(int8_t* soft, const float* cells, const float* w, int count, int m)
{
    static const demap_axes_fn axes = pick_axes();
    const double phi = dvbt2_rotation_degrees[m - 1] * M_PI / 180.0;
    const float c = static_cast<float>(std::cos(phi)), sn = static_cast<float>(std::sin(phi));
    const float t2 = static_cast<float>(std::tan(phi) * std::tan(phi));
    float xr[kDvbt2DecCellsChunk], yr[kDvbt2DecCellsChunk], wx[kDvbt2DecCellsChunk], wy[kDvbt2DecCellsChunk];
    for (int at = 0; at < count; at += kDvbt2DecCellsChunk) {
        const int n = std::min(kDvbt2DecCellsChunk, count - at);
        for (int i = 0; i < n; ++i) {
            const float x = cells[2 * (at + i)], y = cells[2 * (at + i) + 1];
            // Q takes its weight from the next entry, so w must hold count + 1 values; the
            // exhaustive search below reads it the same way.
            const float wi = w[at + i], wq = w[at + i + 1];
            xr[i] = x * c + y * sn;
            yr[i] = y * c - x * sn;
            const float di = t2 * wi + wq, dq = t2 * wq + wi;
            wx[i] = di > 0 ? (1 - t2) * wi * wq / di : 0.0f;
            wy[i] = dq > 0 ? (1 - t2) * wq * wi / dq : 0.0f;
        }
        axes(soft + 2 * m * at, xr, yr, wx, wy, n, m);
    }
}

}  // namespace

void demap_rot(int8_t* soft, const float* cells, const float* w, int count, int modulation, int fast)
{
    // Only 64- and 256-QAM take the shortcut; QPSK and 16-QAM have just 4 and 16 points to search
    // and ignore fast.
    if (fast && modulation >= 3) {
        demap_rot_fast(soft, cells, w, count, modulation);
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
        // A positive value means that the nearest point with this bit clear is closer than the
        // nearest one with it set.
        for (int b = 0; b < bits; ++b)
            soft[bits * i + b] = sat8(d1[b] - d0[b]);
    }
}

int ti_cell_index(int ti, int n_cells, int x, int r, int fec_blocks)
{
    if (!ti)
        return r * n_cells + x;
    // The block is stored by rows, with five columns per FEC block. For n_cells = 20, two FEC
    // blocks, x = 6 and r = 1: nr = 4, row 2, column 5 + 1, so the index is 2 * 10 + 6 = 26.
    const int nr = n_cells / 5;
    return (x % nr) * 5 * fec_blocks + 5 * r + x / nr;
}

void ti_gather_cells(int ti, int n_cells, eq_cell* out, const eq_cell* block, int r, int fec_blocks)
{
    if (!ti) {
        std::memcpy(out, block + static_cast<size_t>(r) * n_cells, sizeof(eq_cell) * static_cast<size_t>(n_cells));
        return;
    }
    const int nr = n_cells / 5, cols = 5 * fec_blocks;
    // Columns form the outer loop, so out receives cell x = i * nr + row, matching ti_cell_index.
    // n_cells must be a multiple of five, or the last cells of out stay unfilled.
    for (int i = 0; i < 5; ++i)
        for (int row = 0; row < nr; ++row)
            *out++ = block[static_cast<size_t>(row) * cols + 5 * r + i];
}


void l1_bit_deinterleave(int8_t* out, const int8_t* in, int n_bits, int l1_mod)
{
    const int* twist;
    const int* demux;
    dvbt2_get_table_pair(&twist, &demux, l1_mod, 0, 0);
    // One row spans two cells: 8 soft bits for l1_mod 2, otherwise 12. Bits past the last whole
    // row are not copied.
    const int columns = 2 * (l1_mod == 2 ? 4 : 6);
    const int rows = n_bits / columns;
    for (int c = 0; c < columns; ++c) {
        // Without a demux table the columns keep their order. With 8 columns and 2 rows, out[3] (c
        // = 1, m = 1) comes from in[8 + e].
        const int e = demux ? demux[c] : c;
        for (int m = 0; m < rows; ++m)
            out[c * rows + m] = in[m * columns + e];
    }
}
