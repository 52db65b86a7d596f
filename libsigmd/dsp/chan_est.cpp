/*
 * Fills in a channel estimate at every carrier from a sparse row of pilots, by straight lines or
 * by Wiener filters. chan_interp_init sizes the tap tables, chan_interp_set_params fills them by
 * solving small linear systems, and chan_interp_freq slides a ten-pilot window along the band and
 * applies table rows to it. In Wiener mode the parameters must be set before the first
 * interpolation. The tables are real and centred on delay 0; another centre is handled by rotating
 * the pilots before filtering and the result back afterwards.
 */
#include "dsp/chan_est.h"

#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/utils.h"
#include "dsp/cf32_math.h"

namespace {

constexpr int T = CHAN_INTERP_TAPS;
constexpr int kRowFloats = 2 * T;

// Correlation between estimates dist carriers apart: the product in single precision,
// the sine in double.
float sinc(float dist, float spread)
{
    const float x = dist * spread;
    if (x == 0.0f)
        return 1.0f;
    const double px = kSigmdPi * static_cast<double>(x);
    return static_cast<float>(std::sin(px) / px);
}

// A noiseless design (snr infinite or not positive) can be singular; such a row is
// designed again with this much white noise on the diagonal.
constexpr float kFallbackNoise = 1e-3f;

// Noise power relative to a channel of unit power. An infinite snr gives 0; zero, negative and NaN
// values fail the comparison and take the fallback.
float noise_term(float snr)
{
    return snr > 0.0f ? 1.0f / snr : kFallbackNoise;
}

void store_row(float* row, const float* w)
{
    for (int j = 0; j < T; ++j)
        row[2 * j] = row[2 * j + 1] = w[j];
}

// Taps for output offset m from pilots at 0, dx, .., 9 dx.
bool wiener_taps_uniform(float* w, int dx, float spread, float noise, int m)
{
    // Evenly spaced pilots have a correlation matrix that depends only on |i - j|, so its first
    // row r suffices; p correlates each pilot with the wanted carrier.
    float r[T], p[T];
    for (int k = 0; k < T; ++k) {
        r[k] = sinc(static_cast<float>(k * dx), spread);
        p[k] = sinc(static_cast<float>(k * dx - m), spread);
    }
    // Noise is uncorrelated between pilots, so it enters only the diagonal, which r[0] stands for.
    r[0] += noise;
    return sigmd_detail::levinson_solve(w, r, p, T);
}

// Taps for output offset m from pilots at 0, q, q + dx, .., q + 8 dx.
bool wiener_taps_edge(float* w, int dx, int q, float spread, float noise, int m)
{
    // The odd first gap q breaks the Toeplitz structure, hence the general solver; only the block
    // of pilots 1 .. 9 still depends on |i - j| alone. With dx = 12 and q = 4 the pilots sit at 0,
    // 4, 16, 28, .., so a[2] uses distance 16 while a[T + 2] uses 12.
    float r[T], a[T * T], b[T];
    for (int k = 0; k < T; ++k)
        r[k] = sinc(static_cast<float>(k * dx), spread);
    r[0] += noise;
    for (int i = 1; i < T; ++i)
        for (int j = 1; j < T; ++j)
            a[i * T + j] = r[i > j ? i - j : j - i];
    a[0] = r[0];
    for (int j = 1; j < T; ++j)
        a[j] = a[j * T] = sinc(static_cast<float>(q + (j - 1) * dx), spread);
    b[0] = sinc(static_cast<float>(-m), spread);
    for (int i = 1; i < T; ++i)
        b[i] = sinc(static_cast<float>(q + (i - 1) * dx - m), spread);
    return sigmd_detail::gauss_solve(w, a, b, T);
}

bool alloc_filter(chan_interp_filter* f, int rows)
{
    f->nb_offsets = rows;
    f->taps = static_cast<float*>(sigmd_mallocz(sizeof(float) * kRowFloats * static_cast<size_t>(rows)));
    return f->taps != nullptr;
}

sigmd_detail::chan_interp_apply_fn apply_kernel()
{
#if defined(__x86_64__) || defined(__i386__)
    const uint32_t flags = sigmd_get_cpu_flags();
    if (flags & SIGMD_CPU_AVX2)
        return sigmd_detail::chan_interp_apply10_avx2;
    if (flags & SIGMD_CPU_SSE2)
        return sigmd_detail::chan_interp_apply10_sse2;
#endif
    return sigmd_detail::chan_interp_apply10_plain;
}

sigmd_detail::chan_linear_segment_fn linear_kernel()
{
#if defined(__x86_64__) || defined(__i386__)
    if (sigmd_get_cpu_flags() & SIGMD_CPU_AVX2)
        return sigmd_detail::chan_linear_segment_avx2;
#endif
    return sigmd_detail::chan_linear_segment_plain;
}

sigmd_cf32 unit(double angle)
{
    return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

void linear_segment(sigmd_cf32* out, int a, int b, sigmd_cf32 va, sigmd_cf32 vb)
{
    static const sigmd_detail::chan_linear_segment_fn kernel = linear_kernel();
    // An empty segment must not reach the kernel, which divides by its length.
    if (b > a)
        kernel(out + a, b - a, va, vb);
}

void chan_interp_linear(const chan_interp* ci, sigmd_cf32* out, const sigmd_cf32* pilots, int s, int g, int k_max)
{
    const int dx = ci->dx;
    out[0] = pilots[0];
    linear_segment(out, 0, s, pilots[0], pilots[1]);
    for (int i = 0; i < g; ++i)
        linear_segment(out, s + i * dx, s + (i + 1) * dx, pilots[1 + i], pilots[2 + i]);
    linear_segment(out, s + g * dx, k_max, pilots[g + 1], pilots[g + 2]);
    // Segments stop one short of their right end, so the last carrier has to be written on its
    // own.
    out[k_max] = pilots[g + 2];
}

}  // namespace

// ---------------------------------------------------------------------------
// Solvers and kernels

void sigmd_detail::chan_linear_segment_plain(sigmd_cf32* out, int d, sigmd_cf32 va, sigmd_cf32 vb)
{
    const float inv = 1.0f / static_cast<float>(d);
    const float dr = vb.re - va.re, di = vb.im - va.im;
    for (int i = 0; i < d; ++i) {
        // Taking the weight from i instead of a running sum keeps rounding errors from building up
        // along the segment.
        const float w = static_cast<float>(i) * inv;
        out[i].re = va.re + dr * w;
        out[i].im = va.im + di * w;
    }
}

// Grows the solution one order at a time. f solves R f = (1, 0, .., 0) at the current order; as R
// is symmetric, f reversed solves for (0, .., 0, 1). For r = (1, 0.5) and p = (0.5, 1), w starts
// at 0.5, then c = 0.75 and f = (4/3, -2/3) turn it into (0, 1).
bool sigmd_detail::levinson_solve(float* w, const float* r, const float* p, int n)
{
    float f[32], b[32];
    // The work arrays hold 32 entries, which bounds the order.
    if (n < 1 || n > 32 || r[0] == 0.0f)
        return false;
    f[0] = 1.0f / r[0];
    w[0] = p[0] / r[0];
    for (int k = 1; k < n; ++k) {
        float ef = 0.0f;
        for (int i = 0; i < k; ++i)
            ef += r[k - i] * f[i];
        const float den = 1.0f - ef * ef;
        if (den == 0.0f)
            return false;
        // forward vector of order k + 1 from [f; 0] and the backward [0; reverse f]
        for (int i = 0; i <= k; ++i) {
            const float fe = i < k ? f[i] : 0.0f;
            const float be = i > 0 ? f[k - i] : 0.0f;
            b[i] = (fe - ef * be) / den;
        }
        // The new vector reads f from both ends, so it has to be formed in b before f is replaced.
        std::memcpy(f, b, sizeof(float) * (k + 1));
        float ew = 0.0f;
        for (int i = 0; i < k; ++i)
            ew += r[k - i] * w[i];
        // c is the part of p[k] that the present solution misses; adding c times the reversed f
        // corrects row k and leaves the earlier rows as they are.
        const float c = p[k] - ew;
        w[k] = 0.0f;
        for (int i = 0; i <= k; ++i)
            w[i] += c * f[k - i];
    }
    // A nearly singular system can overflow or give NaN without meeting an exact zero; returning
    // false lets chan_interp_set_params retry with more noise.
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(w[i]))
            return false;
    return true;
}

bool sigmd_detail::gauss_solve(float* x, float* a, float* b, int n)
{
    for (int col = 0; col < n; ++col) {
        // The largest entry as pivot keeps the factors f at magnitude 1 or below, which limits
        // error growth in single precision.
        int piv = col;
        for (int i = col + 1; i < n; ++i)
            if (std::fabs(a[i * n + col]) > std::fabs(a[piv * n + col]))
                piv = i;
        if (a[piv * n + col] == 0.0f)
            return false;
        if (piv != col) {
            for (int j = 0; j < n; ++j) {
                float t = a[col * n + j];
                a[col * n + j] = a[piv * n + j];
                a[piv * n + j] = t;
            }
            float t = b[col];
            b[col] = b[piv];
            b[piv] = t;
        }
        for (int i = col + 1; i < n; ++i) {
            const float f = a[i * n + col] / a[col * n + col];
            for (int j = col; j < n; ++j)
                a[i * n + j] -= f * a[col * n + j];
            b[i] -= f * b[col];
        }
    }
    for (int i = n - 1; i >= 0; --i) {
        float s = b[i];
        for (int j = i + 1; j < n; ++j)
            s -= a[i * n + j] * x[j];
        x[i] = s / a[i * n + i];
    }
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(x[i]))
            return false;
    return true;
}

void sigmd_detail::chan_interp_apply10_plain(sigmd_cf32* out, const sigmd_cf32* h, const float* rows, int count)
{
    for (int r = 0; r < count; ++r) {
        const float* t = rows + kRowFloats * r;
        float er = 0, ei = 0, odr = 0, odi = 0;
        // One step takes two pilots and four floats of the row, the content of one 128-bit
        // register in the vector kernels; T must therefore be even.
        for (int j = 0; j < T; j += 2) {
            er += h[j].re * t[2 * j];
            ei += h[j].im * t[2 * j + 1];
            odr += h[j + 1].re * t[2 * j + 2];
            odi += h[j + 1].im * t[2 * j + 3];
        }
        out[r].re = er + odr;
        out[r].im = ei + odi;
    }
}

void phasor_rotate(sigmd_cf32* out, const sigmd_cf32* in, int n, float c, float s, sigmd_cf32 step)
{
    // z0 runs through the even powers and z1 through the odd ones, so both advance by step
    // squared.
    const sigmd_cf32 step2 = cf32_mul(step, step);
    sigmd_cf32 z0{c, s};
    sigmd_cf32 z1 = cf32_mul(z0, step);
    int i = 0;
    for (; i + 1 < n; i += 2) {
        out[i] = cf32_mul(in[i], z0);
        out[i + 1] = cf32_mul(in[i + 1], z1);
        z0 = cf32_mul(z0, step2);
        z1 = cf32_mul(z1, step2);
    }
    // For odd n one element remains, and z0 has already advanced to its power. Each element is
    // read before its slot is written, so out may equal in.
    if (i < n)
        out[i] = cf32_mul(in[i], z0);
}

// ---------------------------------------------------------------------------
// Interpolator

chan_interp* chan_interp_init(int wiener, int dx1, int ny)
{
    // left and right have 23 entries and ny - 1 of them are used, hence the limit of 24. Dividing
    // 65536 by ny bounds dx1 * ny without forming a product that could overflow.
    if (ny < 1 || ny > 24 || dx1 < 1 || dx1 > 65536 / ny)
        return nullptr;
    sigmd::COwned<chan_interp, &chan_interp_end> ci{static_cast<chan_interp*>(sigmd_mallocz(sizeof(chan_interp)))};
    if (!ci)
        return nullptr;
    ci->wiener = wiener;
    ci->dx1 = dx1;
    ci->ny = ny;
    ci->dx = dx1 * ny;
    ci->n = T;
    if (!wiener)
        return ci.release();
    ci->apply = apply_kernel();
    // Ten pilots dx apart span 9 dx, with one row for each carrier from the first pilot to the
    // last, both included.
    bool ok = alloc_filter(&ci->mid_filter, 9 * ci->dx + 1);
    for (int k = 0; ok && k < ny - 1; ++k) {
        // The span is one short gap of (k + 1) dx1 plus eight of dx. A full first gap is covered
        // by mid_filter, so ny = 1 needs no edge tables.
        const int rows = (k + 1) * dx1 + 8 * ci->dx + 1;
        ok = alloc_filter(&ci->left[k], rows) && alloc_filter(&ci->right[k], rows);
    }
    return ok ? ci.release() : nullptr;
}

void chan_interp_set_params(chan_interp* ci, float spread, float centre, float snr)
{
    if (!ci->wiener)
        return;
    ci->centre = centre;
    const float noise = noise_term(snr);
    float w[T];
    const int dx = ci->dx;
    chan_interp_filter* mid = &ci->mid_filter;
    const int nb = mid->nb_offsets;
    for (int m = 0; m < (nb + 1) / 2; ++m) {
        // The second attempt runs only when the first fails; if both fail, the row keeps its
        // earlier contents.
        if (wiener_taps_uniform(w, dx, spread, noise, m) ||
            wiener_taps_uniform(w, dx, spread, noise + kFallbackNoise, m))
            store_row(mid->taps + kRowFloats * m, w);
    }
    // The pilot layout is symmetric, so row m is row nb - 1 - m with its taps reversed. For dx = 4
    // there are 37 rows: 0 .. 18 are solved, and row 19 is copied from row 17. The factor 2 picks
    // one copy of each doubled tap.
    for (int m = (nb + 1) / 2; m < nb; ++m) {
        for (int j = 0; j < T; ++j)
            w[j] = mid->taps[kRowFloats * (nb - 1 - m) + 2 * (T - 1 - j)];
        store_row(mid->taps + kRowFloats * m, w);
    }
    for (int k = 0; k < ci->ny - 1; ++k) {
        const int q = (k + 1) * ci->dx1;
        chan_interp_filter* left = &ci->left[k];
        chan_interp_filter* right = &ci->right[k];
        const int rows = left->nb_offsets;
        for (int m = 0; m < rows; ++m) {
            if (wiener_taps_edge(w, dx, q, spread, noise, m) ||
                wiener_taps_edge(w, dx, q, spread, noise + kFallbackNoise, m))
                store_row(left->taps + kRowFloats * m, w);
        }
        // Seen from the far end, a short first gap becomes a short last gap, so the right table is
        // the left one with rows and taps reversed.
        for (int m = 0; m < rows; ++m) {
            for (int j = 0; j < T; ++j)
                w[j] = left->taps[kRowFloats * (rows - 1 - m) + 2 * (T - 1 - j)];
            store_row(right->taps + kRowFloats * m, w);
        }
    }
}

void chan_interp_freq(const chan_interp* fis, sigmd_cf32* out, const sigmd_cf32* pilots, int start_phase, int k_max)
{
    const int dx = fis->dx;
    const int s = start_phase != 0 ? start_phase : dx;
    // Whole steps of dx after s that stay strictly below k_max; the - 1 excludes a pilot on k_max,
    // which is the separate last element. With dx = 12, s = 4 and k_max = 120, g = 115 / 12 = 9,
    // and the g + 3 = 12 pilots sit at 0, 4, 16, .., 112, 120.
    const int g = (k_max - s - 1) / dx;
    if (!fis->wiener) {
        chan_interp_linear(fis, out, pilots, s, g, k_max);
        return;
    }
    const int dx1 = fis->dx1;
    sigmd_assert((start_phase % dx1) == 0);
    sigmd_assert((k_max % dx1) == 0);
    // A span of at least 9 dx gives g + 3 >= 10, enough pilots for one full window.
    sigmd_assert(k_max >= (fis->mid_filter.nb_offsets - 1));
    sigmd_assert(s <= dx);

    auto* h = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(g + 3)));
    if (!h) {
        // no room for the filters' input: the linear estimate is still usable
        chan_interp_linear(fis, out, pilots, s, g, k_max);
        return;
    }
    const float phi = static_cast<float>(-2.0 * kSigmdPi) * fis->centre;
    // The first and last gaps select the edge tables, and a full gap selects mid_filter. In the
    // example above with dx1 = 4, s = 4 picks left[0] and t = 8 / 4 = 2 picks right[1].
    const int left_index = s / dx1;
    const chan_interp_filter* left = left_index == fis->ny ? &fis->mid_filter : &fis->left[left_index - 1];
    const int t = (k_max - s - g * dx) / dx1;
    const chan_interp_filter* right = t == fis->ny ? &fis->mid_filter : &fis->right[t - 1];

    h[0] = pilots[0];
    const double phi_d = phi;
    // a window centred on delay 0 needs no turn (the unit phasors would change no bit)
    const bool turn = fis->centre != 0.0f;
    if (turn) {
        const sigmd_cf32 first = unit(phi_d * s);
        phasor_rotate(h + 1, pilots + 1, g + 1, first.re, first.im, unit(phi_d * dx));
        // The last pilot may lie off the dx grid, so its phase is taken from k_max directly.
        h[g + 2] = cf32_mul(pilots[g + 2], unit(phi_d * k_max));
    } else {
        std::memcpy(h + 1, pilots + 1, sizeof(sigmd_cf32) * static_cast<size_t>(g + 2));
    }

    const sigmd_detail::chan_interp_apply_fn apply = fis->apply;
    apply(out, h, left->taps, s + 4 * dx);
    // An inner window serves only its central gap, with five pilots on either side. In the example
    // the left window wrote carriers 0 .. 51, and p = 0 alone runs here for 52 .. 63.
    for (int p = 0; p <= g - 9; ++p)
        apply(out + s + (p + 4) * dx, h + 1 + p, fis->mid_filter.taps + kRowFloats * 4 * dx, dx);
    // Row 4 dx of the last window falls on carrier w, so the example ends with 64 .. 120. At the
    // shortest span, g = 7, this rewrites the last dx carriers of the left window.
    const int w = s + (g - 4) * dx;
    apply(out + w, h + g - 7, right->taps + kRowFloats * 4 * dx, k_max - w + 1);
    sigmd_free(h);

    if (turn)
        phasor_rotate(out, out, k_max + 1, 1.0f, 0.0f, unit(-phi_d));
}

void chan_interp_end(chan_interp* ci)
{
    if (!ci)
        return;
    sigmd_free(ci->mid_filter.taps);
    // All 23 slots are visited whatever ny is; those never allocated are still null from the
    // zeroed allocation.
    for (int k = 0; k < 23; ++k) {
        sigmd_free(ci->left[k].taps);
        sigmd_free(ci->right[k].taps);
    }
    sigmd_free(ci);
}
