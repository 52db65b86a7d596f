/*
 * Lowers the peaks of a multicarrier signal in two ways. The papr_tr functions work on time
 * samples: they find the highest peak and subtract a shifted kernel built from reserved tones,
 * over and over, while tracking each tone's size. The papr_ace functions work on frequency cells:
 * they transform, clip, transform back and keep only changes that push a cell component outward.
 * Both keep their buffers in a context made by init and overwritten by each process call, so one
 * context serves one call at a time.
 */
#include "mod/papr.h"

#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/utils.h"
#include "dsp/cf32_math.h"

// Scales samples above level back to it and keeps their phase. With level 2.5, the sample (3, 4)
// has power 25 against 6.25, so g is 0.5 and it becomes (1.5, 2).
void papr_clip(sigmd_cf32* x, int n, float level)
{
    const float l2 = level * level;
    for (int i = 0; i < n; ++i) {
        const float p = x[i].re * x[i].re + x[i].im * x[i].im;
        if (p > l2) {
            const float g = level / std::sqrt(p);
            x[i].re *= g;
            x[i].im *= g;
        }
    }
}

// Blends each component with its clipped value, bounds the result to the limit and stores it only
// if it lies farther from zero. From x = 0.7 a result of 0.9 is stored and 0.5 is not. n counts
// floats, and a zero mask entry leaves its component as it was.
void papr_ace_combine(float* cells, const float* clipped, int n, float a, float b, float limit, const uint32_t* mask)
{
    for (int i = 0; i < n; ++i) {
        const float x = cells[i];
        float c = a * x + b * clipped[i];
        c = c > limit ? limit : c < -limit ? -limit : c;
        // A component already beyond the limit stays unchanged, because its bounded value lies
        // inward.
        const bool outward = x > 0.0f ? c > x : c <= x;
        if (mask[i] && outward)
            cells[i] = c;
    }
}

void sigmd_detail::vec_cmadd_const_plain(sigmd_cf32* dst, int n, const sigmd_cf32* src, float re, float im)
{
    for (int i = 0; i < n; ++i) {
        const float sr = src[i].re, si = src[i].im;
        dst[i].re += re * sr - im * si;
        dst[i].im += re * si + im * sr;
    }
}

// Keeps a separate maximum for each index mod 4, so n must be a multiple of 4. On a tie the lower
// lane wins, not the lower index: equal peaks at 2 and 5 return 5, from lane 1.
int sigmd_detail::papr_find_peak_plain(float* power, const sigmd_cf32* x, int n)
{
    float best[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
    int at[4] = {0, 1, 2, 3};
    for (int i = 0; i < n; i += 4)
        for (int l = 0; l < 4; ++l) {
            const float p = x[i + l].re * x[i + l].re + x[i + l].im * x[i + l].im;
            if (p > best[l]) {
                best[l] = p;
                at[l] = i + l;
            }
        }
    int lane = 0;
    for (int l = 1; l < 4; ++l)
        if (best[l] > best[lane])
            lane = l;
    *power = best[lane];
    return at[lane];
}

// Adds src times the constant re + j im to dst, with the SSE2 version where the running CPU has
// it.
void vec_cmadd_const(sigmd_cf32* dst, int n, const sigmd_cf32* src, float re, float im)
{
#if defined(__x86_64__) || defined(__i386__)
    if (sigmd_get_cpu_flags() & SIGMD_CPU_SSE2)
        return sigmd_detail::vec_cmadd_const_sse2(dst, n, src, re, im);
#endif
    sigmd_detail::vec_cmadd_const_plain(dst, n, src, re, im);
}

int papr_find_peak(float* power, const sigmd_cf32* x, int n)
{
#if defined(__x86_64__) || defined(__i386__)
    if (sigmd_get_cpu_flags() & SIGMD_CPU_SSE2)
        return sigmd_detail::papr_find_peak_sse2(power, x, n);
#endif
    return sigmd_detail::papr_find_peak_plain(power, x, n);
}

struct papr_tr {
    int32_t n;
    int32_t count;
    int32_t* positions;
    // The tones' sum in time with its peak at sample 0.
    sigmd_cf32* kernel;
    float clip;
    int32_t max_iterations;
    float limit;  // count x the tone amplitude
    int32_t mode;
    // Scaled by count, to match limit.
    sigmd_cf32* a;  // tone values
    sigmd_cf32* b;  // candidates
    sigmd_cf32* twiddles;
};

// Returns null for bad arguments or failed allocations. n must be a power of two, since tone
// phases are looked up with a mask of n - 1, and at least 4 for the peak search.
papr_tr* papr_tr_init(int n, int count, const int* positions, float clip, int max_iterations, float tone_amplitude,
                      int mode)
{
    if (n < 4 || (n & (n - 1)) || count < 1 || count > n)
        return nullptr;
    for (int i = 0; i < count; ++i)
        if (positions[i] < 0 || positions[i] >= n)
            return nullptr;
    sigmd::COwned<papr_tr, &papr_tr_end> tr(static_cast<papr_tr*>(sigmd_mallocz(sizeof(papr_tr))));
    if (!tr)
        return nullptr;
    papr_tr* t = tr.get();
    t->n = n;
    t->count = count;
    t->clip = clip;
    t->max_iterations = max_iterations;
    t->limit = static_cast<float>(count) * tone_amplitude;
    t->mode = mode;
    t->positions = static_cast<int32_t*>(sigmd_malloc(sizeof(int32_t) * count));
    t->kernel = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * n));
    t->a = static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * count));
    t->b = static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * count));
    t->twiddles = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * n));
    sigmd::COwned<sigmd_cf32, &sigmd_free> spectrum(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * n)));
    sigmd::COwned<fft_context, &fft_end> fft(fft_init(n, FFT_FLAG_INVERSE));
    if (!t->positions || !t->kernel || !t->a || !t->b || !t->twiddles || !spectrum || !fft)
        return nullptr;
    for (int i = 0; i < count; ++i) {
        t->positions[i] = positions[i];
        // With distinct positions, count tones of 1/count add up to 1 at sample 0, so subtracting
        // c times the kernel changes the peak by exactly c.
        spectrum.get()[positions[i]].re = 1.0f / static_cast<float>(count);
    }
    fft_permute_in(fft.get(), t->kernel, spectrum.get());
    fft_calc_inplace(fft.get(), t->kernel);
    for (int k = 0; k < n; ++k)
        t->twiddles[k] = {static_cast<float>(std::cos(kSigmdTwoPi * k / n)), static_cast<float>(-std::sin(kSigmdTwoPi * k / n))};
    return tr.release();
}

// Each round pulls the highest peak down to clip, until none exceeds it, the rounds run out or a
// tone reaches its limit. For a peak of (3, 4) and clip 4, u is (0.6, 0.8) and the correction is 1
// times u, which leaves (2.4, 3.2) with magnitude 4.
void papr_tr_process(papr_tr* t, sigmd_cf32* x)
{
    const int n = t->n;
    // The limit applies to what this call adds to the tones, so the tally starts at zero each
    // time.
    std::memset(t->a, 0, sizeof(sigmd_cf32) * t->count);
    const float limit2 = t->limit * t->limit;
    for (int it = 0; it < t->max_iterations; ++it) {
        float power;
        const int m = papr_find_peak(&power, x, n);
        const float r = std::sqrt(power);
        if (r <= t->clip)
            return;
        const float ur = x[m].re / r, ui = x[m].im / r;
        float cr = (r - t->clip) * ur, ci = (r - t->clip) * ui;
        bool limited = false;
        for (int i = 0; i < t->count; ++i) {
            // Moving the kernel to sample m turns tone p by -2 pi p m / n. The product is widened
            // to 64 bits before the mask takes it mod n.
            const sigmd_cf32 w = t->twiddles[(static_cast<int64_t>(t->positions[i]) * m) & (n - 1)];
            const sigmd_cf32 a = t->a[i];
            sigmd_cf32& b = t->b[i];
            b = {a.re - (cr * w.re - ci * w.im), a.im - (cr * w.im + ci * w.re)};
            if (b.re * b.re + b.im * b.im > limit2) {
                // The largest step along u that keeps this tone within its limit.
                const float vr = ur * w.re - ui * w.im, vi = ur * w.im + ui * w.re;
                const float f = a.re * vr + a.im * vi;
                // Solves |a - alpha v| = limit for the larger root. With a = -3, v = 1 and limit
                // 5, f is -3 and d is 25, so alpha is 2 and the tone ends at -5.
                const float d = f * f - (a.re * a.re + a.im * a.im - limit2);
                const float alpha = f + std::sqrt(d > 0.0f ? d : 0.0f);
                // No useful step is left; x and the tally still hold the last complete round.
                if (alpha <= t->clip * 1e-6f)
                    return;
                cr = alpha * ur;
                ci = alpha * ui;
                limited = true;
            }
        }
        // Tones before the limiting one were computed with a longer step, so mode 1 recomputes
        // them all with the final one and goes on.
        if (limited && t->mode == 1)
            for (int i = 0; i < t->count; ++i) {
                const sigmd_cf32 w = t->twiddles[(static_cast<int64_t>(t->positions[i]) * m) & (n - 1)];
                t->b[i] = {t->a[i].re - (cr * w.re - ci * w.im), t->a[i].im - (cr * w.im + ci * w.re)};
            }
        // x[k] -= c kernel[(k - m) mod n]
        vec_cmadd_const(x + m, n - m, t->kernel, -cr, -ci);
        // The kernel wraps round: with n = 8 and m = 3, x[3..7] take kernel[0..4] and x[0..2] take
        // kernel[5..7].
        vec_cmadd_const(x, m, t->kernel + (n - m), -cr, -ci);
        if (limited && t->mode == 0)
            return;
        std::memcpy(t->a, t->b, sizeof(sigmd_cf32) * t->count);
    }
}

void papr_tr_end(papr_tr* t)
{
    if (!t)
        return;
    sigmd_free(t->positions);
    sigmd_free(t->kernel);
    sigmd_free(t->a);
    sigmd_free(t->b);
    sigmd_free(t->twiddles);
    sigmd_free(t);
}

struct papr_ace {
    int32_t n;
    float clip;
    float gain;
    float limit;
    int32_t oversampling;
    fft_context* fft;
    sigmd_cf32* work;
};

// Needs an even n, as the cells are split into halves, and an oversampling of 1 to 4; the
// transform and work buffer have n times oversampling points.
papr_ace* papr_ace_init(int n, float clip, float gain, float limit, int oversampling)
{
    if (n < 2 || n % 2 != 0 || oversampling < 1 || oversampling > 4)
        return nullptr;
    sigmd::COwned<papr_ace, &papr_ace_end> ace(static_cast<papr_ace*>(sigmd_mallocz(sizeof(papr_ace))));
    if (!ace)
        return nullptr;
    papr_ace* a = ace.get();
    a->n = n;
    a->clip = clip;
    a->gain = gain;
    a->limit = limit;
    a->oversampling = oversampling;
    a->fft = fft_init(n * oversampling, 0);
    a->work = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(n) * oversampling));
    if (!a->fft || !a->work)
        return nullptr;
    return ace.release();
}

// Changes cells in place. They are in ascending frequency with DC at index n / 2, and mask holds
// two entries per cell, one for each component.
void papr_ace_process(papr_ace* a, sigmd_cf32* cells, const uint32_t* mask)
{
    const int n = a->n, h = n / 2, total = n * a->oversampling;
    sigmd_cf32* w = a->work;
    // Upper half at the start, lower half at the end: DC moves to bin 0.
    std::memcpy(w, cells + h, sizeof(sigmd_cf32) * h);
    // Zeros between the halves oversample the time signal, so clipping also sees peaks between the
    // original samples. For n = 4 and oversampling 2 the buffer is c2 c3 0 0 0 0 c0 c1.
    std::memset(w + h, 0, sizeof(sigmd_cf32) * static_cast<size_t>(total - n));
    std::memcpy(w + total - h, cells, sizeof(sigmd_cf32) * h);
    // The reverse stage order leaves digit-reversed samples, which the forward pass
    // takes as they are: no permutation either way.
    fft_calc_inplace_reverse(a->fft, w);
    papr_clip(w, total, a->clip);
    fft_calc_inplace(a->fft, w);
    // The transform pair multiplies by total, which take divides out. A gain above 1 overshoots:
    // at gain 2, a cell at 0.7 that clipping moves to 0.75 becomes -0.7 + 1.5 = 0.8.
    const float keep = 1.0f - a->gain, take = a->gain / static_cast<float>(total);
    papr_ace_combine(reinterpret_cast<float*>(cells + h), reinterpret_cast<const float*>(w), 2 * h, keep, take,
                     a->limit, mask + 2 * h);
    papr_ace_combine(reinterpret_cast<float*>(cells), reinterpret_cast<const float*>(w + total - h), 2 * h, keep, take,
                     a->limit, mask);
}

void papr_ace_end(papr_ace* a)
{
    if (!a)
        return;
    fft_end(a->fft);
    sigmd_free(a->work);
    sigmd_free(a);
}
