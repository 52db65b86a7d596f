/*
 * Changes the sample rate of complex float streams in two ways: an interpolation filter whose
 * ratio is given at each write, and a rational resampler whose d / u is fixed when it is built.
 * The init functions reorder a prototype filter into rows of taps per phase and pick a kernel from
 * the CPU flags. The write functions append input to a fixed buffer inside the object, run the
 * kernel over it and move the unconsumed samples to the front, so the next window is contiguous.
 * Since that history lives in the object, each stream needs its own, written in order.
 */
#include "dsp/resampler.h"

#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "dsp/filter.h"
#include "core/utils.h"
#include "dsp/resampler_loop.h"

namespace {


// One output of the interpolation filter; compile-time M unrolls it, the sum order
// is the same either way, so every m gives the generic loop's bits.
template <int M>
int interp_kernel_fixed(interp_filter* f, sigmd_cf32* out, const sigmd_cf32* x, int n, int step, int* produced)
{
    // With M = 0 the tap count is read from the filter at run time, which serves the sizes without
    // their own instantiation.
    const int m = M > 0 ? M : f->m;
    return sigmd_detail::interp_loop(f, out, x, n, m, step, produced, [=](const sigmd_cf32* w, int p, float fr) {
        const float* ra = f->taps[p];
        const float* rb = f->taps[p + 1];
        float ar = 0, ai = 0, br = 0, bi = 0;
        for (int k = 0; k < m; ++k) {
            ar += w[k].re * ra[k];
            ai += w[k].im * ra[k];
            br += w[k].re * rb[k];
            bi += w[k].im * rb[k];
        }
        // The weight moves the result from row p towards row p + 1: sums 2 and 4 with fr = 0.25
        // give 2.5.
        return sigmd_cf32{ar + (br - ar) * fr, ai + (bi - ai) * fr};
    });
}

}  // namespace

interp_kernel sigmd_detail::interp_kernel_plain(int m)
{
    return m == 10 ? interp_kernel_fixed<10> : m == 24 ? interp_kernel_fixed<24> : interp_kernel_fixed<0>;
}

namespace {

bool valid_m(int m)
{
    // The upper bound matches the 32-tap rows of the tables; the AVX2 kernel reads samples in
    // pairs, so it relies on m being even.
    return m >= 2 && m <= 32 && (m & 1) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Interpolation filter

interp_filter* interp_filter_init(int m, const float* prototype)
{
    if (!valid_m(m))
        return nullptr;
    // Zeroed memory is the valid start state: position 0, an empty buffer, no wide_taps and
    // shares_taps clear.
    auto* f = static_cast<interp_filter*>(sigmd_mallocz(sizeof(interp_filter)));
    if (!f)
        return nullptr;
    f->m = m;
    const int len = 16 * m;
    for (int r = 0; r < 16; ++r) {
        for (int k = 0; k < m; ++k) {
            // For m = 2, row 0 takes prototype taps 15 and 31, and row 15 takes taps 0 and 16.
            int i = 15 - r + 16 * k;
            // the prototype's first and last taps are dropped
            f->taps[r][k] = (i == 0 || i == len - 1) ? 0.0f : prototype[i];
        }
    }
    // Row 16 is the upper neighbour when p = 15. Its formula index, 16 k - 1, is tap k - 1 of row
    // 0, and k = 0 has no tap. Row 0's last tap would fall outside the window, but it is zero, so
    // nothing is lost and the blend stays continuous into the next sample's row 0.
    f->taps[16][0] = 0.0f;
    for (int k = 1; k < m; ++k)
        f->taps[16][k] = f->taps[0][k - 1];
    for (int r = 0; r < 16; ++r)
        for (int k = 0; k < m; ++k) {
            // Doubled taps let one vector multiply cover re and im of both rows.
            float* t = f->pair_taps[r][k];
            t[0] = t[1] = f->taps[r][k];
            t[2] = t[3] = f->taps[r + 1][k];
        }
    // Later assignments override this one, so a failed wide_taps allocation just leaves the SSE3
    // or plain kernel in place.
    f->kernel = sigmd_detail::interp_kernel_plain(m);
#if defined(__x86_64__) || defined(__i386__)
    const uint32_t cpu = sigmd_get_cpu_flags();
    if (cpu & SIGMD_CPU_SSE3)
        f->kernel = sigmd_detail::interp_kernel_sse3(m);
    if (cpu & SIGMD_CPU_AVX2) {
        f->wide_taps = static_cast<float(*)[8]>(sigmd_malloc(sizeof(float[8]) * 256 * static_cast<size_t>(m)));
        if (f->wide_taps) {
            for (int p = 0; p < 16; ++p)
                for (int d = 0; d < 16; ++d)
                    for (int k = 0; k < m; ++k) {
                        float* t = f->wide_taps[(16 * p + d) * m + k];
                        std::memcpy(t, f->pair_taps[p][k], sizeof(float[4]));
                        // The second row wraps: p = 14 with d = 3 takes row 1, whose window then
                        // starts in a later sample.
                        std::memcpy(t + 4, f->pair_taps[(p + d) & 15][k], sizeof(float[4]));
                    }
            f->kernel = sigmd_detail::interp_kernel_avx2(m);
        }
    }
#endif
    return f;
}

interp_filter* interp_filter_create(int type, float cutoff, float rolloff, float beta, float gain, int m)
{
    if (!valid_m(m))
        return nullptr;
    float* proto = fir_design(type, m, 16, cutoff, rolloff, beta, gain);
    if (!proto)
        return nullptr;
    interp_filter* f = interp_filter_init(m, proto);
    // The taps were copied into the filter's own tables, so the prototype is not needed any more.
    sigmd_free(proto);
    return f;
}

interp_filter* interp_filter_create_lowpass(int m, float cutoff, float beta)
{
    return interp_filter_create(FIR_TYPE_SINC, cutoff, 0.0f, beta, 1.0f, m);
}

int interp_filter_write_rate(interp_filter* f, sigmd_cf32* out, const void* in, int n, float ratio, int int16_input)
{
    // A step of zero would never advance and a huge one would skip the history.
    if (!(ratio > 0.0f && ratio < 128.0f))
        return -1;
    // The step counts 2^-24 samples: 1.5 becomes 25165824. Ratios below 128 keep it within an int,
    // while a tiny one such as 1e-8 rounds to 0 and is refused below.
    const int step = static_cast<int>(std::lrint(static_cast<double>(ratio) * 16777216.0));
    if (step <= 0)
        return -1;
    int total = 0, done = 0;
    while (done < n) {
        // A kernel stops with at most 127 samples pending (fewer than m, or fewer than a step's
        // whole samples), so there is room left and k is at least 1.
        int k = n - done < sigmd_detail::kResamplerBuffer - f->fill ? n - done : sigmd_detail::kResamplerBuffer - f->fill;
        // Offsets count complex samples, hence two int16 values for each.
        if (int16_input)
            s16_to_float(&f->buffer[f->fill].re, static_cast<const int16_t*>(in) + 2 * done, 2 * k);
        else
            std::memcpy(&f->buffer[f->fill], static_cast<const sigmd_cf32*>(in) + done, sizeof(sigmd_cf32) * k);
        f->fill += k;
        done += k;
        int made = 0;
        int used = f->kernel(f, out + total, f->buffer, f->fill, step, &made);
        total += made;
        f->fill -= used;
        std::memmove(f->buffer, f->buffer + used, sizeof(sigmd_cf32) * f->fill);
    }
    return total;
}

interp_filter* interp_filter_copy(const interp_filter* f)
{
    auto* c = static_cast<interp_filter*>(sigmd_malloc(sizeof(interp_filter)));
    if (!c)
        return nullptr;
    std::memcpy(c, f, sizeof(interp_filter));
    // Marks wide_taps as borrowed; otherwise ending both filters would free the same table twice.
    // Buffer, fill and position are the copy's own.
    c->shares_taps = 1;
    return c;
}

void interp_filter_end(interp_filter* f)
{
    if (f && !f->shares_taps)
        sigmd_free(f->wide_taps);
    sigmd_free(f);
}

// ---------------------------------------------------------------------------
// Rational resampler

namespace {

// Ratios with unrolled kernels, for m of 8, 16, 24 and 32.
constexpr int kUnrolled[][2] = {{1, 1}, {1, 2}, {1, 4}, {2, 1}, {5, 6}, {3, 2}, {3, 4}, {15, 14}, {7, 6}};

// Expects d and u already reduced, as the table lists pairs in the order d, u: {1, 2} doubles the
// rate.
bool has_unrolled(int m, int d, int u)
{
#if defined(__x86_64__) || defined(__i386__)
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_SSE2))
        return false;
    if (m != 8 && m != 16 && m != 24 && m != 32)
        return false;
    for (const auto& r : kUnrolled)
        if (r[0] == d && r[1] == u)
            return true;
#else
    (void)m, (void)d, (void)u;
#endif
    return false;
}

}  // namespace

namespace {

// Output j is the sum over k of x[p_j + k] h[u - 1 - t_j + u k], summed as an even-k
// and an odd-k partial added last: the order the two-lane vector kernels keep.
sigmd_cf32 polyphase_output(const sigmd_cf32* x, const float* h, int m)
{
    float er = 0, ei = 0, orr = 0, oi = 0;
    for (int k = 0; k + 1 < m; k += 2) {
        er += x[k].re * h[k];
        ei += x[k].im * h[k];
        orr += x[k + 1].re * h[k + 1];
        oi += x[k + 1].im * h[k + 1];
    }
    // For odd m the last index is even, so its product joins the even partial.
    if (m & 1) {
        er += x[m - 1].re * h[m - 1];
        ei += x[m - 1].im * h[m - 1];
    }
    return sigmd_cf32{er + orr, ei + oi};
}

}  // namespace

int sigmd_detail::resampler_generic(resampler* r, sigmd_cf32* out, const sigmd_cf32* x, int n, int* produced)
{
    return resampler_generic_loop<polyphase_output>(r, out, x, n, produced);
}

resampler* resampler_init(const float* prototype, int m, int d, int u, int flags)
{
    if (m <= 0 || m > 512 || d <= 0 || u <= 0)
        return nullptr;
    // The prototype has u phases, so d and u are used as given; the unrolled
    // kernels are matched on the reduced pair.
    const int g = sigmd_gcd(d, u);
    // A cycle is 2c outputs: u of them when u is even, 2u when it is odd, so outputs always pair
    // up and the phase returns to its start.
    const int c = (u & 1) ? u : u / 2;
    // The last output's start plus its m taps: m = 8, d = 3, u = 2 gives c = 1 and 8 + 3 / 2 = 9.
    const long long span = m + (static_cast<long long>(2 * c - 1) * d) / u;
    // The owner releases the struct and its coefficients on the early returns below; zeroed memory
    // also sets phase, skip and fill to 0.
    sigmd::COwned<resampler, &resampler_end> r{static_cast<resampler*>(sigmd_mallocz(sizeof(resampler)))};
    if (!r)
        return nullptr;
    r->m = m;
    r->d = d;
    r->u = u;
    r->step = d / u;
    r->step_fraction = d % u;
    r->c = c;
    // Clamping is harmless to the mode choice, as any span above half the buffer selects one
    // output at a time.
    r->span = span > INT32_MAX ? INT32_MAX : static_cast<int32_t>(span);
    // Row t holds h[u - 1 - t + u k] whatever the kernel.
    auto tap = [&](int t, int k) { return prototype[u - 1 - t + u * k]; };
    // pair_offset and pair_shift have 16 entries, which bounds c.
    if (!(flags & RESAMPLER_FLAG_GENERIC) && c <= 16 && span <= sigmd_detail::kResamplerBuffer / 2 && has_unrolled(m, d / g, u / g)) {
        // One block per output pair: each output's taps doubled for the re, im lanes,
        // over the pair's window of m + shift samples, the second output's taps
        // starting shift samples in; zeros elsewhere.
        const int window = m + 2;
        r->coefficients = static_cast<float*>(sigmd_mallocz(sizeof(float) * 4 * window * c));
        if (!r->coefficients)
            return nullptr;
        for (int b = 0; b < c; ++b) {
            // Positions are counted in 1/u samples. With d = 3, u = 4 and b = 1 they are 6 and 9:
            // starts 1 and 2, phases 2 and 1, shift 1.
            long long j1 = 2LL * b * d, j2 = j1 + d;
            int t1 = static_cast<int>(j1 % u), t2 = static_cast<int>(j2 % u);
            int p1 = static_cast<int>(j1 / u), p2 = static_cast<int>(j2 / u);
            r->pair_offset[b] = p1;
            r->pair_shift[b] = p2 - p1;
            float* blk = r->coefficients + 4 * window * b;
            for (int k = 0; k < m; ++k) {
                blk[2 * k] = blk[2 * k + 1] = tap(t1, k);
                float* second = blk + 2 * window + 2 * (k + p2 - p1);
                second[0] = second[1] = tap(t2, k);
            }
        }
        r->kernel = sigmd_detail::resampler_unrolled_sse2;
    } else {
        r->coefficients = static_cast<float*>(sigmd_malloc(sizeof(float) * static_cast<size_t>(m) * u));
        if (!r->coefficients)
            return nullptr;
        for (int t = 0; t < u; ++t)
            for (int k = 0; k < m; ++k)
                r->coefficients[static_cast<size_t>(t) * m + k] = tap(t, k);
        r->kernel = sigmd_detail::resampler_generic;
#if defined(__x86_64__) || defined(__i386__)
        if (sigmd_get_cpu_flags() & SIGMD_CPU_SSE2)
            r->kernel = sigmd_detail::resampler_generic_sse2;
#endif
    }
    return r.release();
}

resampler* resampler_create(int type, float cutoff, float rolloff, float beta, float gain, int m, int d, int u,
                            int flags)
{
    if (m <= 0 || d <= 0 || u <= 0)
        return nullptr;
    // Reducing first keeps the prototype small, since resampler_init takes d and u as given: 10 /
    // 4 is designed with 2 phases, not 4.
    const int g = sigmd_gcd(d, u);
    float* proto = fir_design(type, m, u / g, cutoff, rolloff, beta, gain);
    if (!proto)
        return nullptr;
    resampler* r = resampler_init(proto, m, d / g, u / g, flags);
    sigmd_free(proto);
    return r;
}

// When the span fits half the buffer, outputs come in whole cycles, so a short write may return 0:
// with m = 8, d = 3, u = 2 and an empty buffer, 8 samples give nothing and the ninth releases two
// outputs.
int resampler_write(resampler* r, sigmd_cf32* out, const sigmd_cf32* in, int n)
{
    int total = 0, done = 0;
    while (done < n) {
        int k = n - done < sigmd_detail::kResamplerBuffer - r->fill ? n - done : sigmd_detail::kResamplerBuffer - r->fill;
        std::memcpy(&r->buffer[r->fill], in + done, sizeof(sigmd_cf32) * k);
        r->fill += k;
        done += k;
        int made = 0;
        int used = r->kernel(r, out + total, r->buffer, r->fill, &made);
        total += made;
        r->fill -= used;
        std::memmove(r->buffer, r->buffer + used, sizeof(sigmd_cf32) * r->fill);
    }
    return total;
}

void resampler_reset(resampler* r)
{
    // For m = 8 the first window holds 3 zeros and 5 input samples; m below 4 gets none. A new
    // resampler starts with an empty buffer, so it has this lead-in only after a reset.
    int zeros = r->m / 2 - 1;
    r->fill = zeros > 0 ? zeros : 0;
    r->skip = 0;
    std::memset(r->buffer, 0, sizeof(sigmd_cf32) * r->fill);
}

void resampler_end(resampler* r)
{
    if (!r)
        return;
    sigmd_free(r->coefficients);
    sigmd_free(r);
}
