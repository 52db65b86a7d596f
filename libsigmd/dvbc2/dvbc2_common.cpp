#include "dvbc2/dvbc2_common.h"

#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/utils.h"
#include "dsp/cf32_math.h"
#include "dvbt2/dvbt2_mod.h"

namespace {

constexpr int kL1Block = 3408;

// Continual pilots within each 3408-carrier L1 block.
constexpr int kContinualPilots[30] = {96,   216,  306,  390,  450,  486,  780,  804,  924,  1026,
                                      1224, 1422, 1554, 1620, 1680, 1902, 1956, 2016, 2142, 2220,
                                      2310, 2424, 2466, 2736, 3048, 3126, 3156, 3228, 3294, 3366};

using Bytes = sigmd::COwned<uint8_t, &sigmd_free>;

}  // namespace

int dvbc2_build_pilot_sequences(uint8_t** w, uint8_t** pn, uint8_t** sequence, int first_carrier, int count)
{
    *w = *pn = *sequence = nullptr;
    if (first_carrier < 0 || count < 0)
        return -1;
    Bytes ww(static_cast<uint8_t*>(sigmd_malloc(2047)));
    Bytes pp(static_cast<uint8_t*>(sigmd_malloc(1023)));
    Bytes seq(static_cast<uint8_t*>(sigmd_malloc(count > 0 ? static_cast<size_t>(count) : 1)));
    if (!ww || !pp || !seq)
        return -1;
    t2_pilot_prbs(ww.get(), 2047);
    uint32_t r = 0x3FF;
    for (int i = 0; i < 1023; ++i) {
        pp.get()[i] = static_cast<uint8_t>(r & 1u);
        r = (r >> 1) | (((r ^ (r >> 3)) & 1u) << 9);
    }
    // Accumulate from the start of the L1 block that holds the first carrier, so the
    // bits do not depend on where the range starts.
    const int64_t block = first_carrier / kL1Block;
    int64_t k = first_carrier - 6 * ((first_carrier - block * kL1Block) / 6);
    int64_t current = block;
    uint8_t acc = 0;
    for (int i = 0; i < count; k += 6) {
        if (k / kL1Block != current) {
            current = k / kL1Block;
            acc = 0;
        }
        acc ^= ww.get()[k % 2047] ^ pp.get()[(k % kL1Block) / 6];
        if (k >= first_carrier)
            seq.get()[i++] = acc;
    }
    *w = ww.release();
    *pn = pp.release();
    *sequence = seq.release();
    return 0;
}

int dvbc2_build_freq_interleaver(uint16_t* pair[2], int n)
{
    pair[0] = pair[1] = nullptr;
    if (n <= 0 || n > 4096)
        return -1;
    sigmd::COwned<uint16_t, &sigmd_free> even(static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * n)));
    sigmd::COwned<uint16_t, &sigmd_free> odd(static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * n)));
    if (!even || !odd)
        return -1;
    dvbt2_build_freq_interleaver(even.get(), odd.get(), 2, n);  // the 4K generator
    pair[0] = even.release();
    pair[1] = odd.release();
    return 0;
}

int dvbc2_dslice_layout(dvbc2_l1part2_layout* out, int bits, int l1_ti_mode)
{
    if (bits <= 0 || bits > 32798 || bits % 2 != 0 || l1_ti_mode < 0 || l1_ti_mode > 3)
        return -1;
    const int blocks = (bits + 4758) / 4759;
    const int k_sig = (bits + blocks - 1) / blocks;
    int granule, symbols;
    if (l1_ti_mode < 2) {
        granule = 8 * blocks;
        symbols = blocks;
    } else {
        granule = l1_ti_mode == 2 ? 32 : 64;
        symbols = l1_ti_mode == 2 ? 4 : 8;
    }
    int punc_temp = 6 * (7032 - k_sig) / 5;
    if (punc_temp < granule - 1)
        punc_temp = granule - 1;
    const int temp = k_sig + 168 + 9000 - punc_temp;
    const int n_l1 = (temp + granule - 1) / granule * granule;
    out->k_sig = k_sig;
    out->n_punc = punc_temp - (n_l1 - temp);
    out->nb_blocks = blocks;
    out->nb_preamble_symbols = symbols;
    out->cells_per_block = n_l1 / 4;
    out->total_cells = blocks * out->cells_per_block;
    out->cells_per_symbol = out->total_cells / symbols;
    return out->cells_per_symbol > 2808 ? -1 : 0;
}

int dvbc2_build_dslice_interleave_table(dvbc2_dslice_map* m)
{
    m->table = nullptr;
    m->nb_data_cells = 0;
    if (m->dx <= 0 || m->ti_depth < 0 || m->ti_depth > 3 || m->nb_notches < 0 || (m->nb_notches && !m->notches))
        return -1;
    const int64_t n = int64_t(m->dx) * (int64_t(m->offset_right) - m->offset_left);
    m->nb_symbols = m->ti_depth ? 4 << (m->ti_depth - 1) : 4;
    if (n < 0 || n > kL1Block)
        return -1;
    m->nb_carriers = static_cast<int32_t>(n);
    if (m->reserved_tones)
        return -1;  // the reserved-tone positions are not at hand
    if (n == 0)
        return 0;
    const int64_t sf = m->start_frequency;
    const int64_t a = sf + int64_t(m->dx) * (int64_t(m->tune_pos) + m->offset_left);
    if (a < 0 || sf < 0 || (m->build_table && (!m->freq_interleaver[0] || !m->freq_interleaver[1])))
        return -1;
    const int p = m->nb_symbols, width = static_cast<int>(n);
    sigmd::COwned<uint16_t, &sigmd_free> table(
        static_cast<uint16_t*>(sigmd_mallocz(sizeof(uint16_t) * static_cast<size_t>(p) * width)));
    if (!table)
        return -1;
    auto pilot = [&](int64_t k) {
        return static_cast<uint16_t>(DVBC2_CELL_PILOT + (m->pilot_seq ? m->pilot_seq[(k - sf) / 6] : 0));
    };
    for (int s = 0; s < p; ++s) {
        uint16_t* row = table.get() + static_cast<size_t>(s) * width;
        for (int c = 0; c < width; ++c) {
            const int64_t k = a + c;
            if ((k % m->dx == 0 && (k / m->dx) % 4 == s % 4) || (c == 0 && a == sf))
                row[c] = pilot(k);
        }
        for (int64_t b = a / kL1Block; b <= a / kL1Block + 1; ++b)
            for (int cp : kContinualPilots) {
                const int64_t k = b * kL1Block + cp;
                if (k >= a && k < a + width)
                    row[k - a] = pilot(k);
            }
        for (int i = 0; i < m->nb_notches; ++i) {
            const dvbc2_notch_params& nt = m->notches[i];
            if (nt.width == 0)
                continue;
            const int64_t lo = sf + int64_t(m->dx) * nt.start, hi = sf + int64_t(m->dx) * (int64_t(nt.start) + nt.width);
            for (int64_t k = lo; k <= hi; ++k)
                if (k >= a && k < a + width)
                    row[k - a] = k == lo || k == hi ? pilot(k) : uint16_t{DVBC2_CELL_NULL};
        }
    }
    int cells = 0;
    for (int i = 0; i < p * width; ++i)
        cells += table.get()[i] < DVBC2_CELL_PILOT;
    m->nb_data_cells = cells;
    if (!m->build_table)
        return 0;

    // Number the data cells in time-interleaver order: symbol by symbol, or diagonally
    // over the period.
    uint16_t next = 0;
    for (int j = 0; j < p; ++j)
        for (int c = 0; c < width; ++c) {
            const int s = m->ti_depth ? (j + c) % p : j;
            uint16_t& e = table.get()[static_cast<size_t>(s) * width + c];
            if (e < DVBC2_CELL_PILOT)
                e = next++;
        }
    // Then each symbol's numbers through its frequency interleaver.
    uint16_t numbers[kL1Block], kept[kL1Block];
    for (int s = 0; s < p; ++s) {
        uint16_t* row = table.get() + static_cast<size_t>(s) * width;
        int k_data = 0;
        for (int c = 0; c < width; ++c)
            if (row[c] < DVBC2_CELL_PILOT)
                numbers[k_data++] = row[c];
        int j = 0;
        for (int q = 0; q < kL1Block; ++q) {
            const uint16_t e = m->freq_interleaver[s % 2][q];
            if (e < k_data)
                kept[j++] = numbers[e];
        }
        sigmd_assert(j == k_data);
        for (int c = 0, i = 0; c < width; ++c)
            if (row[c] < DVBC2_CELL_PILOT)
                row[c] = kept[i++];
    }
    m->table = table.release();
    return 0;
}

// ---------------------------------------------------------------------------
// Peak-to-average power reduction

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

void papr_ace_combine(float* cells, const float* clipped, int n, float a, float b, float limit, const uint32_t* mask)
{
    for (int i = 0; i < n; ++i) {
        const float x = cells[i];
        float c = a * x + b * clipped[i];
        c = c > limit ? limit : c < -limit ? -limit : c;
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
    sigmd_cf32* kernel;
    float clip;
    int32_t max_iterations;
    float limit;  // count x the tone amplitude
    int32_t mode;
    sigmd_cf32* a;  // tone values
    sigmd_cf32* b;  // candidates
    sigmd_cf32* twiddles;
};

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
        spectrum.get()[positions[i]].re = 1.0f / static_cast<float>(count);
    }
    fft_permute_in(fft.get(), t->kernel, spectrum.get());
    fft_calc_inplace(fft.get(), t->kernel);
    for (int k = 0; k < n; ++k)
        t->twiddles[k] = {static_cast<float>(std::cos(kSigmdTwoPi * k / n)), static_cast<float>(-std::sin(kSigmdTwoPi * k / n))};
    return tr.release();
}

void papr_tr_process(papr_tr* t, sigmd_cf32* x)
{
    const int n = t->n;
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
            const sigmd_cf32 w = t->twiddles[(static_cast<int64_t>(t->positions[i]) * m) & (n - 1)];
            const sigmd_cf32 a = t->a[i];
            sigmd_cf32& b = t->b[i];
            b = {a.re - (cr * w.re - ci * w.im), a.im - (cr * w.im + ci * w.re)};
            if (b.re * b.re + b.im * b.im > limit2) {
                // The largest step along u that keeps this tone within its limit.
                const float vr = ur * w.re - ui * w.im, vi = ur * w.im + ui * w.re;
                const float f = a.re * vr + a.im * vi;
                const float d = f * f - (a.re * a.re + a.im * a.im - limit2);
                const float alpha = f + std::sqrt(d > 0.0f ? d : 0.0f);
                if (alpha <= t->clip * 1e-6f)
                    return;
                cr = alpha * ur;
                ci = alpha * ui;
                limited = true;
            }
        }
        if (limited && t->mode == 1)
            for (int i = 0; i < t->count; ++i) {
                const sigmd_cf32 w = t->twiddles[(static_cast<int64_t>(t->positions[i]) * m) & (n - 1)];
                t->b[i] = {t->a[i].re - (cr * w.re - ci * w.im), t->a[i].im - (cr * w.im + ci * w.re)};
            }
        // x[k] -= c kernel[(k - m) mod n]
        vec_cmadd_const(x + m, n - m, t->kernel, -cr, -ci);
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

void papr_ace_process(papr_ace* a, sigmd_cf32* cells, const uint32_t* mask)
{
    const int n = a->n, h = n / 2, total = n * a->oversampling;
    sigmd_cf32* w = a->work;
    // Upper half at the start, lower half at the end: DC moves to bin 0.
    std::memcpy(w, cells + h, sizeof(sigmd_cf32) * h);
    std::memset(w + h, 0, sizeof(sigmd_cf32) * static_cast<size_t>(total - n));
    std::memcpy(w + total - h, cells, sizeof(sigmd_cf32) * h);
    // The reverse stage order leaves digit-reversed samples, which the forward pass
    // takes as they are: no permutation either way.
    fft_calc_inplace_reverse(a->fft, w);
    papr_clip(w, total, a->clip);
    fft_calc_inplace(a->fft, w);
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
