// DVB-T2 reception: P1 search and decoding, guard-interval search, symbol cutting
// with frequency and rate tracking, channel estimation and the per-symbol driver.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/pilot_avg.h"
#include "dvbt2/dvbt2_dec_internal.h"
#include "dvbt2/dvbt2_tables.h"

namespace {

/// Samples the symbols are cut before the P1 peak's estimate of their start.
constexpr int kEarly = 6;
/// The P1 metric a peak needs: a 0 dB echo inside the P1's parts leaves about a
/// sixteenth of the clean metric, noise alone under 1e-3.
constexpr float kP1Threshold = 0.03f;
/// Share of a symbol's rate estimate taken into the tracked rate.
constexpr double kRateGain = 0.1;
/// Below 12 dB C/N (noise deviation per dimension above this) one symbol's frequency
/// step is noisy: the loop takes a quarter of it, which keeps the phase from wandering
/// between the pilots that the time interpolation joins.
constexpr float kNoisySigma = 0.1776f;
constexpr double kNoisyFreqGain = 0.25;

/// Samples either way the guard search looks for the guard's copy: what a clock
/// 100 ppm off moves it over one symbol, and two more for the peak fit.
inline int gi_lags(int n)
{
    return n / 10000 + 2;
}
constexpr int kLagsMax = 32768 / 10000 + 2;
/// The clock offset's limit.
constexpr float kMaxRate = 1e-4f;
/// A guard copy further away than this (samples) sets the clock offset anew, at most
/// kRateRestarts times in a row.
constexpr double kLagRestart = 0.25;
constexpr int kRateRestarts = 3;
/// The guard search: the correlation a part of the guard needs, absolute and against
/// the best part before it.
constexpr double kGiFloor = 0.08, kGiDrop = 0.6;

inline int wrap(int i)
{
    return i < 0 ? i + T2_P1_RING : i >= T2_P1_RING ? i - T2_P1_RING : i;
}

inline int pn_sign(int l)
{
    return (dvbt2_frame_pn[l >> 3] >> (7 - (l & 7))) & 1;
}

/// The kernel of the processor, chosen once.
void freq_correct(sigmd_cf32* x, int n, double f, double ph, bool alternate)
{
    static const freq_correct_fn kernel =
        (sigmd_get_cpu_flags() & SIGMD_CPU_AVX2) ? freq_correct_avx2 : freq_correct_plain;
    kernel(x, n, f, ph, alternate);
}

// ---------------------------------------------------------------------------
// P1

/// Decodes the P1 whose A part starts at ring position a0: S1, S2 and the coarse
/// frequency; true when found.
bool p1_decode(dvbt2_demod* s, const sigmd_cf32* a_part, int* s1_out, int* s2_out, float* offset_out)
{
    sigmd_cf32 part[1024], bins[1024];
    for (int i = 0; i < 1024; ++i) {
        const sigmd_cf32 v = a_part[i];
        part[i] = (i & 1) ? sigmd_cf32{-v.re, -v.im} : v;
    }
    float best = -1;
    int best_k = 0, best_f = 0;
    sigmd_cf32 shifted[1024];
    float pw[1024];
    for (int f = 0; f < 64; ++f) {
        std::memcpy(shifted, part, sizeof part);
        freq_correct(shifted, 1024, -f / 65536.0, 0, false);
        fft_calc(s->fft1k.get(), bins, shifted, nullptr);
        for (int i = 0; i < 1024; ++i)
            pw[i] = bins[i].re * bins[i].re + bins[i].im * bins[i].im;
        for (int k = -86; k <= 84; ++k) {
            float sum = 0;
            for (int j = 0; j < 384; ++j)
                sum += pw[dvbt2_p1_carriers[j] + 86 + k];
            if (sum > best) {
                best = sum;
                best_k = k;
                best_f = f;
            }
        }
    }
    const float offset = best_k + best_f / 64.0f;
    std::memcpy(shifted, part, sizeof part);
    freq_correct(shifted, 1024, -offset / 1024.0, 0, false);
    fft_calc(s->fft1k.get(), bins, shifted, nullptr);
    sigmd_cf32 c[384];
    for (int j = 0; j < 384; ++j) {
        const sigmd_cf32 v = bins[dvbt2_p1_carriers[j] + 86];
        c[j] = t2_l1_scramble_table[j] ? sigmd_cf32{-v.re, -v.im} : v;
    }
    // d[j]: DBPSK value of bit j, j >= 1
    float d[384][2];
    d[0][0] = d[0][1] = 0;
    for (int j = 1; j < 384; ++j) {
        d[j][0] = c[j].re * c[j - 1].re + c[j].im * c[j - 1].im;
        d[j][1] = c[j].im * c[j - 1].re - c[j].re * c[j - 1].im;
    }
    float m1 = -1, m2 = -1;
    int s1 = 0, s2 = 0;
    for (int i = 0; i < 8; ++i) {
        float re = 0, im = 0;
        for (int j = 0; j < 64; ++j) {
            const float sg = ((dvbt2_p1_s1[i] >> (63 - j)) & 1) ? -1.0f : 1.0f;
            re += sg * (d[j][0] + d[j + 320][0]);
            im += sg * (d[j][1] + d[j + 320][1]);
        }
        if (re * re + im * im > m1) {
            m1 = re * re + im * im;
            s1 = i;
        }
    }
    for (int i = 0; i < 16; ++i) {
        float re = 0, im = 0;
        for (int j = 0; j < 256; ++j) {
            const float sg = ((dvbt2_p1_s2[i][j >> 3] >> (7 - (j & 7))) & 1) ? -1.0f : 1.0f;
            re += sg * d[64 + j][0];
            im += sg * d[64 + j][1];
        }
        if (re * re + im * im > m2) {
            m2 = re * re + im * im;
            s2 = i;
        }
    }
    *s1_out = s1;
    *s2_out = s2;
    *offset_out = offset;
    return true;
}

/// Accepts a decoded P1 and sets the frame up; false when refused.
bool p1_accept(dvbt2_demod* s, int s1, int s2)
{
    const dvbt2_s2_field& f = dvbt2_p1_s2_field[s2 >> 1];
    int carriers;
    if (s1 == 0 || s1 == 1) {
        if ((s2 & 1) && s->p.profile != 0)
            return false;
        carriers = f.base_fft;
        s->miso = s1;
        s->lite = 0;
    } else if (s1 == 3 || s1 == 4) {
        if ((s2 & 1) && s->p.profile != 1)
            return false;
        carriers = f.lite_fft;
        s->miso = s1 - 3;
        s->lite = 1;
    } else {
        return false;
    }
    // the reference-channel modes take each transmitter path from its own streams
    if (carriers <= 0 || (s->p.chan_est_mode < 2 && s->miso && s->ref_streams < 4))
        return false;
    int idx = 0;
    while ((1024 << idx) < carriers)
        ++idx;
    s->s1 = s1;
    s->s2 = s2;
    s->fft_idx = idx;
    s->n = 1024 << idx;
    s->n_p2 = dvbt2_p2_symbols[idx];
    s->c_p2 = dvbt2_p2_cells[idx][s->miso];
    s->gi = -1;
    s->sym_idx = 0;
    s->cut = s->n + (idx == 5 ? 19 * s->n / 128 : s->n / 4) + kEarly + gi_lags(s->n);
    return true;
}

/// Decodes the P1 that ended c_since samples before the newest ring sample and, when
/// accepted, sets the frame up with the samples after it; false when not found.
bool try_p1(dvbt2_demod* s, int newest, int c_since)
{
    int s1 = 0, s2 = 0;
    float offset = 0;
    const int a0 = wrap(newest + 1 - 1506 - c_since);
    sigmd_cf32 a_part[1024];
    for (int k = 0; k < 1024; ++k)
        a_part[k] = s->ring[wrap(a0 + k)];
    p1_decode(s, a_part, &s1, &s2, &offset);
    const double* c = s->best_c;  // the correlations at the peak
    if (!s->p.p1_block_mode && (c[0] != 0 || c[1] != 0) && (c[2] != 0 || c[3] != 0)) {
        // C lies 542 samples before A and B 482 after it: their correlations turn apart
        // by 2 pi 1024 f, which the echoes that bias the carrier search leave alone. That
        // fraction of a 1K carrier, the whole carriers from the search.
        const double re = c[0] * c[2] + c[1] * c[3], im = c[1] * c[2] - c[0] * c[3];
        const double turn = std::remainder(std::atan2(im, re) - (2 * M_PI * 32 / 1024 - M_PI), 2 * M_PI);
        const double fine = -turn / (2 * M_PI);
        offset = static_cast<float>(fine + std::round(offset - fine));
    }
    t2_log(s, 9, "P1: estimated freq shift=%f Hz (%f 1K carriers)\n", offset * s->fs / 1024.0,
           static_cast<double>(offset));
    t2_log(s, 0, "RF%d: P1: S1=0x%x S2=0x%x\n", 0, s1, s2);
    if (!p1_accept(s, s1, s2) || t2_geometry(s, 0) != 0)
        return false;
    s->freq = -offset / 1024.0f;
    s->p1_found = 1;
    // the samples after the P1 end start the first P2 symbol; the cut starts a few
    // samples early, inside the guard interval, as the peak wanders
    s->sym_fill = 0;
    for (int k = c_since - 1 + kEarly; k >= 0; --k) {
        for (int r = 0; r < s->ref_streams; ++r)
            s->ref_sym[r][s->sym_fill] = s->ref_ring[r][wrap(newest - k)];
        s->sym[s->sym_fill++] = s->ring[wrap(newest - k)];
    }
    return true;
}

/// One step of a running correlation: (a derotated) x conj(b) enters the product
/// ring and the sum; the product leaving the ring leaves the sum.
inline void correlate(dvbt2_demod* s, sigmd_cf32 a, sigmd_cf32 b, sigmd_cf32* ring, int len, int32_t* pos,
                      double* sum_re, double* sum_im)
{
    const double ar = a.re * s->ph_re - a.im * s->ph_im, ai = a.re * s->ph_im + a.im * s->ph_re;
    const sigmd_cf32 prod = {static_cast<float>(ar * b.re + ai * b.im), static_cast<float>(ai * b.re - ar * b.im)};
    *sum_re += prod.re - ring[*pos].re;
    *sum_im += prod.im - ring[*pos].im;
    ring[*pos] = prod;
    *pos = *pos + 1 == len ? 0 : *pos + 1;
}

void p1_search(dvbt2_demod* s, const sigmd_cf32* x, int count, int* used)
{
    int i = 0;
    for (; i < count && !s->p1_found; ++i) {
        const sigmd_cf32 v = x[i];
        s->pos = wrap(s->pos + 1);
        s->ring[s->pos] = v;
        s->power[s->pos] = v.re * v.re + v.im * v.im;
        for (int r = 0; r < s->ref_streams; ++r)
            s->ref_ring[r][s->pos] = s->ref_in[r][i];
        ++s->seen;
        if (++s->since_reset > 100000000) {
            t2_log(s, 0, "P1 rounding reset\n");
            t2_p1_reset(s);
            continue;
        }
        const int newest = s->pos;
        if (s->p.p1_block_mode) {
            // no correlator: every block of 2048 samples is tried as a P1
            if (s->fill < T2_P1_RING)
                ++s->fill;
            if (++s->block_fill < 2048)
                continue;
            s->block_fill = 0;
            if (try_p1(s, newest, 0)) {
                ++i;
                break;
            }
            t2_p1_reset(s);
            continue;
        }
        // C against A: 542 samples, 542 apart
        const int p = wrap(newest - 1506);
        s->e1 += s->power[wrap(p + 542)] - s->power[wrap(p - 542)];
        correlate(s, s->ring[p], s->ring[wrap(p + 542)], s->prod1, 542, &s->prod1_pos, &s->c1_re, &s->c1_im);
        // B against the end of A: 482 samples, 482 apart
        const int q = newest;
        s->e2 += s->power[q] - s->power[wrap(q - 964)];
        correlate(s, s->ring[q], s->ring[wrap(q - 482)], s->prod2, 482, &s->prod2_pos, &s->c2_re, &s->c2_im);
        // the phasor turns by -2 pi / 1024 per sample
        const double nr = s->ph_re * 0.99998116 + s->ph_im * 0.0061358847;
        s->ph_im = s->ph_im * 0.99998116 - s->ph_re * 0.0061358847;
        s->ph_re = nr;
        if (++s->ph_count == 2048) {
            s->ph_count = 0;
            const double r = 1.0 / std::sqrt(s->ph_re * s->ph_re + s->ph_im * s->ph_im);
            s->ph_re *= r;
            s->ph_im *= r;
        }
        if (s->fill < T2_P1_RING)
            ++s->fill;
        if (s->seen < 2048)
            continue;
        float metric = 0;
        if (s->e1 > 0 && s->e2 > 0) {
            const double m1 = (s->c1_re * s->c1_re + s->c1_im * s->c1_im) / (s->e1 * s->e1);
            const double m2 = (s->c2_re * s->c2_re + s->c2_im * s->c2_im) / (s->e2 * s->e2);
            metric = static_cast<float>(16 * m1 * m2);
        }
        if (metric > s->best) {
            s->best = metric;
            s->best_count = 0;
            s->best_c[0] = s->c1_re;
            s->best_c[1] = s->c1_im;
            s->best_c[2] = s->c2_re;
            s->best_c[3] = s->c2_im;
            continue;
        }
        if (++s->best_count < 16)
            continue;
        const int c_since = s->best_count;
        if (s->best >= kP1Threshold) {
            t2_log(s, 0, "RF%d: P1: max found: val=%f pos=%lld\n", 0, static_cast<double>(s->best),
                   static_cast<long long>(s->seen - 2048 - c_since));
            if (try_p1(s, newest, c_since)) {
                ++i;
                break;
            }
            t2_p1_reset(s);
            continue;
        }
        s->best = 0;
        s->best_count = 0;
    }
    *used = i;
}

// ---------------------------------------------------------------------------
// Guard interval

/// The copy of the found guard is searched at every lag the clock allows, its place to
/// a fraction of a sample (the peak of the correlation's magnitude, fitted by a parabola).
double gi_lag(const dvbt2_demod* s)
{
    const int n = s->n, lags = gi_lags(n);
    double mag[2 * kLagsMax + 1] = {};
    int best = 0;
    for (int d = -lags; d <= lags; ++d) {
        double re = 0, im = 0;
        for (int i = 0; i < s->g; ++i) {
            const sigmd_cf32 a = s->sym[kEarly + i], b = s->sym[kEarly + n + d + i];
            re += b.re * a.re + b.im * a.im;
            im += b.im * a.re - b.re * a.im;
        }
        mag[d + lags] = std::sqrt(re * re + im * im);
        if (mag[d + lags] > mag[best])
            best = d + lags;
    }
    if (best == 0 || best == 2 * lags)
        return best - lags;
    const double l = mag[best - 1], c = mag[best], r = mag[best + 1];
    const double den = l - 2 * c + r;
    return best - lags + (den < 0 ? 0.5 * (l - r) / den : 0.0);
}

/// The guard of the first P2 symbol: 1 found, 0 not, 2 the clock offset was set anew
/// and the receiver waits for the next P1.
int gi_search(dvbt2_demod* s)
{
    const int n = s->n;
    int gi = -1;
    double last_re = 0, last_im = 0;
    if (s->p.gi_forced) {
        gi = s->p.gi_index;
    } else {
        // a clock offset moves the copy of the guard by up to lags samples: a whole
        // band's signal decorrelates within one sample, so every lag is tried
        const int lags = gi_lags(n);
        const int field = s->s2 >> 1;
        const int family = s->lite ? dvbt2_p1_s2_field[field].lite_guards : dvbt2_p1_s2_field[field].base_guards;
        int prev = 0;
        double top = 0;
        for (int g = 0; g < 7; ++g) {
            bool any = false;
            for (int m = 0; m < 2; ++m)
                any |= dvbt2_allowed_patterns[m][s->fft_idx][g] != 0;
            const bool short_family = g == 0 || g == 3 || g == 5;
            if (!any || (family == 1 && short_family) || (family == 2 && !short_family))
                continue;
            const int len = dvbt2_guard_samples(n, g);
            double corr = -1, best_re = 0, best_im = 0;
            for (int d = -lags; d <= lags; ++d) {
                double re = 0, im = 0, p0 = 0, p1 = 0;
                for (int i = prev; i < len; ++i) {
                    const sigmd_cf32 a = s->sym[kEarly + i], b = s->sym[kEarly + n + d + i];
                    re += b.re * a.re + b.im * a.im;
                    im += b.im * a.re - b.re * a.im;
                    p0 += a.re * a.re + a.im * a.im;
                    p1 += b.re * b.re + b.im * b.im;
                }
                const double c = p0 > 0 && p1 > 0 ? (re * re + im * im) / (p0 * p1) : 0.0;
                if (c > corr) {
                    corr = c;
                    best_re = re;
                    best_im = im;
                }
            }
            t2_log(s, 1, "P2: GI search: gi=%d n=%d corr=%f\n", g, len - prev, corr);
            // an echo leaves the part of a guard that only one path covers at a share of
            // the correlation, and a late echo's guard reaches beyond the main path's:
            // the guard ends where the correlation falls well below its best so far
            if (corr < kGiFloor || corr < kGiDrop * top || g >= s->gi_cap)
                break;
            top = std::max(top, corr);
            gi = g;
            if (len > prev) {
                last_re = best_re;
                last_im = best_im;
            }
            prev = len;
        }
        if (gi < 0) {
            s->gi_cap = 7;
            return 0;
        }
    }
    t2_log(s, 1, "P2: estimated GI=%d/%d\n", dvbt2_guard_fraction[gi][0], dvbt2_guard_fraction[gi][1]);
    s->gi = gi;
    s->g = dvbt2_guard_samples(n, gi);
    if (!s->p.gi_forced && !s->p.rate_track_disable) {
        // where the guard's copy sits gives the clock offset the symbol was resampled
        // with; an offset that turns the outer carriers by more than the pilots can
        // follow is set and the next frame acquired with it
        if (s->rate_restarts > 0 && s->rate_applied != s->rate)
            return 2;  // the offset set last is not in force before the next piece of input
        const double lag = gi_lag(s);
        const float rate = std::clamp(static_cast<float>(s->rate_applied + lag / n), -kMaxRate, kMaxRate);
        t2_log(s, 1, "P2: guard copy %+.2f samples away: rate %.1f ppm\n", lag, -rate * 1e6);
        s->rate = rate;  // the clock loop starts from it
        if (std::fabs(lag) > kLagRestart && s->rate_restarts < kRateRestarts) {
            ++s->rate_restarts;
            return 2;
        }
    }
    s->rate_restarts = 0;
    if (!s->p.freq_track_disable && !s->p.gi_forced && (last_re != 0 || last_im != 0)) {
        // the correlation was taken before any correction: its phase is the whole offset
        // modulo a carrier, the P1's estimate picks the carrier
        const double fine = std::atan2(last_im, last_re) / (2 * M_PI * n), p1 = -static_cast<double>(s->freq);
        const double shift = fine + std::round((p1 - fine) * n) / n - p1;
        s->freq += static_cast<float>(-shift);
        t2_log(s, 9, "GI: shift=%f Hz -> total estimated freq shift=%f Hz\n", shift * s->fs,
               -static_cast<double>(s->freq) * s->fs);
    }
    const int step = s->fft_idx == DVBT2_FFT_32K && !s->miso ? 6 : 3;
    s->interp_p2.reset(chan_interp_init(s->p.freq_interp_type == 0, s->miso ? 2 * step : step, 1));
    if (!s->interp_p2)
        return 0;
    t2_chan_est_apply(s, s->interp_p2.get());
    // the reference-channel modes start from the test signal's known noise
    s->sigma = s->p.chan_est_mode < 2 && s->p.cn_ref_noise > 0 ? std::max(T2_SIGMA_FLOOR, s->p.cn_ref_noise)
                                                                : T2_SIGMA_START;
    return 1;
}

// ---------------------------------------------------------------------------
// Channel estimation and the symbol driver

const t2_symbol_template& symbol_template(const dvbt2_demod* s, int l, int* type, int tx = 0)
{
    const dvbt2_mod_state* g = s->geo.get();
    if (l < s->n_p2) {
        *type = 0;
        return g->tpl_p2[tx];
    }
    if (s->geo_pre && l == s->n_p2 + s->pre.num_data_symbols - 1 && g->n_fc > 0) {
        *type = 2;
        return g->tpl_fc[tx];
    }
    *type = 1;
    return g->tpl_data[tx][l % g->dy];
}

/// The pilot value of carrier k in a template (0 when k is no pilot of it).
float pilot_value(const t2_symbol_template& t, int k)
{
    for (int a = 0, b = t.fixed_count - 1; a <= b;) {
        const int m = (a + b) / 2;
        if (t.fixed[m].k == k)
            return t.fixed[m].value;
        if (t.fixed[m].k < k)
            a = m + 1;
        else
            b = m - 1;
    }
    return 0.0f;
}

inline sigmd_cf32 unit_phasor(double angle)
{
    return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

/// Interpolation of held values at carrier 0, start, start + spacing ... and K. The cut
/// lies kEarly samples before the main path, a phase turning 2 pi kEarly / N a carrier:
/// linear interpolation runs on the pilots with that turn taken out (across a sparse
/// grid the chord of the turning phasor falls far short of it), then puts it back.
void interp_grid(const dvbt2_demod* s, chan_interp* ci, sigmd_cf32* out, const sigmd_cf32* held, int start, int spacing,
                 int K)
{
    int j = 0;
    s->grid[j++] = held[0];
    for (int k = start; k < K; k += spacing)
        s->grid[j++] = held[k];
    s->grid[j] = held[K];
    const double w = 2 * M_PI * kEarly / s->n;
    if (!ci->wiener) {
        const sigmd_cf32 first = unit_phasor(w * start);
        phasor_rotate(s->grid.get() + 1, s->grid.get() + 1, j - 1, first.re, first.im, unit_phasor(w * spacing));
        const sigmd_cf32 last = unit_phasor(w * K), v = s->grid[j];
        s->grid[j] = {v.re * last.re - v.im * last.im, v.re * last.im + v.im * last.re};
    }
    chan_interp_freq(ci, out, s->grid.get(), start == spacing ? 0 : start, K);
    if (!ci->wiener)
        phasor_rotate(out, out, K + 1, 1.0f, 0.0f, unit_phasor(-w));
}

void interpolate(dvbt2_demod* s, int type, int l);
void time_average(dvbt2_demod* s, int type, int l);

/// Raw pilot estimates of the symbol into held (held2); with the time averaging on, the
/// scattered pilots' averages.
void estimate_raw(dvbt2_demod* s, const sigmd_cf32* car, const t2_symbol_template& t, int type, int l)
{
    const dvbt2_mod_state* g = s->geo.get();
    const float sign = pn_sign(l) ? -1.0f : 1.0f;
    const float inv_a = 1.0f / g->a;
    const int K = g->k_span;
    const int step = type == 0 ? (s->fft_idx == DVBT2_FFT_32K && !s->miso ? 6 : 3) : g->dx;
    // P2 and frame-closing symbols: every pilot of the grid; normal symbols: their
    // scattered pilots and the edges (continual pilots stay out, they measure C/N)
    const int sp_phase = type == 1 ? g->dx * (l % g->dy) : -1;
    int dummy = 0;
    const t2_symbol_template* t1 = s->miso ? &symbol_template(s, l, &dummy, 1) : nullptr;
    for (int i = 0; i < t.fixed_count; ++i) {
        const int k = t.fixed[i].k;
        if (t.fixed[i].value == 0.0f || (k % step != 0 && k != K))
            continue;
        if (sp_phase >= 0 && k != 0 && k != K && (k + g->k_ext) % (g->dx * g->dy) != sp_phase)
            continue;
        const float r = 1.0f / (t.fixed[i].value * inv_a * sign);
        // MISO: a pilot both transmitters send alike measures H0 + H1, else H0 - H1
        const bool diff = t1 && pilot_value(*t1, k) * t.fixed[i].value < 0;
        (diff ? s->held2.get() : s->held.get())[k] = {car[k].re * r, car[k].im * r};
    }
    if (s->ta_on && type != 0)
        time_average(s, type, l);
}

/// The noise deviation from a P2 symbol's raw pilot estimates (one transmitter) into
/// p2_sigma: each pilot against the mean of its two neighbours (a smooth channel cancels;
/// the noise counts 1.5 times, a channel that turns fast between pilots adds to it).
/// Unchanged when the symbol has too few pilots or no signal.
void p2_noise(dvbt2_demod* s, const t2_symbol_template& t)
{
    const dvbt2_mod_state* g = s->geo.get();
    const int K = g->k_span;
    const int step = s->fft_idx == DVBT2_FFT_32K ? 6 : 3;
    float amplitude = 0;
    for (int i = 0; i < t.fixed_count && amplitude == 0; ++i)
        if (t.fixed[i].value != 0.0f && t.fixed[i].k % step == 0)
            amplitude = std::fabs(t.fixed[i].value) / g->a;
    const sigmd_cf32* h = s->held.get();
    double diff = 0, power = 0;
    int count = 0;
    for (int k = step; k + step < K; k += step) {
        const sigmd_cf32 a = h[k - step], b = h[k], c = h[k + step];
        if ((a.re == 0 && a.im == 0) || (b.re == 0 && b.im == 0) || (c.re == 0 && c.im == 0))
            continue;
        const double dr = b.re - 0.5 * (a.re + c.re), di = b.im - 0.5 * (a.im + c.im);
        diff += dr * dr + di * di;
        power += static_cast<double>(b.re) * b.re + static_cast<double>(b.im) * b.im;
        ++count;
    }
    if (count < 64 || amplitude <= 0)
        return;
    const double noise = diff / (1.5 * count), signal = power / count - noise;
    if (signal <= 0)
        return;
    s->p2_sigma = std::max(T2_SIGMA_FLOOR, static_cast<float>(std::sqrt(0.5 * amplitude * amplitude * noise / signal)));
}

/// Raw pilot estimates, then the interpolation into chan.
void estimate(dvbt2_demod* s, const sigmd_cf32* car, const t2_symbol_template& t, int type, int l)
{
    estimate_raw(s, car, t, type, l);
    interpolate(s, type, l);
}

/// The held estimates across the carriers into chan (and chan2 with MISO).
void interpolate(dvbt2_demod* s, int type, int l)
{
    const dvbt2_mod_state* g = s->geo.get();
    const int K = g->k_span;
    if (type == 1 && s->ce_mode == 2 && s->ta_held && s->interp_held.get()) {
        // a channel slow beside the pilots' noise: every phase's average
        interp_grid(s, s->interp_held.get(), s->chan.get(), s->held.get(), g->dx, g->dx, K);
        return;
    }
    if (type == 1 && s->ce_mode == 2) {
        // this symbol's scattered pilots only (one transmitter: no frame-closing symbol
        // is missing with MISO but for PP8, which holds its pilots)
        const int period = g->dx * g->dy;
        const int first = ((g->dx * (l % g->dy) - g->k_ext) % period + period) % period;
        interp_grid(s, s->interp_data.get(), s->chan.get(), s->held.get(), first ? first : period, period, K);
        return;
    }
    const int step = type == 0 ? (s->fft_idx == DVBT2_FFT_32K && !s->miso ? 6 : 3) : g->dx;
    chan_interp* ci = type == 0 ? s->interp_p2.get() : s->interp_data.get();
    if (!s->miso) {
        interp_grid(s, ci, s->chan.get(), s->held.get(), step, step, K);
        return;
    }
    // sums on the even multiples of the grid, differences on the odd ones
    interp_grid(s, ci, s->chan.get(), s->held.get(), 2 * step, 2 * step, K);
    interp_grid(s, ci, s->chan2.get(), s->held2.get(), step, 2 * step, K);
    for (int k = 0; k <= K; ++k) {
        const sigmd_cf32 a = s->chan[k], b = s->chan2[k];
        s->chan[k] = {0.5f * (a.re + b.re), 0.5f * (a.im + b.im)};
        s->chan2[k] = {0.5f * (a.re - b.re), 0.5f * (a.im - b.im)};
    }
}

constexpr float kBiasGain = 1.0f / 16;
// Resampling at a rate offset r, the input interpolator lets through a little of each
// carrier's image from beyond half the sample rate (near the band edges): on the
// carrier, turning against it at -r cycles a sample above the centre and +r below.
// The estimate cannot follow that within a few symbols; its error repeats with the
// beat, once per scattered-pilot phase, and is taken out like the lasting error.
constexpr float kBeatGain = 1.0f / 4;
constexpr int kMaxDy = 16;

// ---------------------------------------------------------------------------
// Time averaging of the scattered pilots (one transmitter, dsp/pilot_avg): per phase an
// average's error power, the edges' after them.

/// The estimate's error power at symbol l in units of r, as the C/N takes it out of its
/// noise: its own phase's on its own pilots (mode 2), else the phases' mean.
double time_average_noise(const dvbt2_demod* s, int l)
{
    const int dy = s->geo->dy;
    if (s->ce_mode == 2 && !s->ta_held)
        return s->ta_var[l % dy];
    double sum = 0;
    for (int p = 0; p < dy; ++p)
        sum += s->ta_var[p];
    return sum / dy;
}

/// The symbol's raw pilot estimates in held enter their averages, which replace them.
void time_average(dvbt2_demod* s, int type, int l)
{
    const dvbt2_mod_state* g = s->geo.get();
    const int K = g->k_span, period = g->dx * g->dy;
    sigmd_cf32* avg = s->ta_avg.get();
    sigmd_cf32* h1 = s->ta_hist.get();
    sigmd_cf32* h2 = s->ta_hist.get() + K + 1;
    const double step = pilot_avg_step(&s->ta_stats);
    const auto first = [&](int p) { return ((g->dx * p - g->k_ext) % period + period) % period; };
    double d1 = 0, d2 = 0;
    int n = 0;
    // the frame-closing symbol has pilots of every phase
    for (int p = type == 2 ? 0 : l % g->dy; p < (type == 2 ? g->dy : l % g->dy + 1); ++p) {
        const bool stats = type == 1 && s->ta_hist_n[p] >= 2;
        const float a = pilot_avg_gain(&s->ta_var[p], step);
        for (int k = first(p); k < K; k += period) {
            if (k == 0)
                continue;
            pilot_avg_carrier(&avg[k], &h1[k], &h2[k], &s->held[k], a, stats, &d1, &d2);
            n += stats;
        }
        if (type == 1)
            s->ta_hist_n[p] = std::min(2, s->ta_hist_n[p] + 1);
    }
    pilot_avg_stats_add(&s->ta_stats, d1, d2, n);
    if (type == 1 && s->ce_mode == 2) {
        float worst = 0;
        for (int q = 0; q < g->dy; ++q)
            worst = std::max(worst, s->ta_var[q]);
        s->ta_held = step <= PILOT_AVG_HELD_STEP && worst <= 1.0f;
    }
    // the edge pilots come with every symbol
    const float a = pilot_avg_gain(&s->ta_var[kMaxDy], step / g->dy);
    for (const int k : {0, K}) {
        sigmd_cf32 unused = avg[k];
        pilot_avg_carrier(&avg[k], &unused, &unused, &s->held[k], a, false, &d1, &d2);
    }
}

/// After the P2 symbols: their estimate on the data grid in held starts the averages,
/// its error power that of P2 pilots beside scattered ones.
void time_average_seed(dvbt2_demod* s)
{
    if (!s->ta_on)
        return;
    const dvbt2_mod_state* g = s->geo.get();
    for (int k = 0; k <= g->k_span; k += g->dx)
        s->ta_avg[k] = s->held[k];
    s->ta_avg[g->k_span] = s->held[g->k_span];
    const double p2 = (s->fft_idx == DVBT2_FFT_32K ? 37.0 : 31.0) / 25;
    const double sp = dvbt2_sp_boost[s->pre.pilot_pattern - 1];
    for (float& v : s->ta_var)
        v = static_cast<float>(sp * sp / p2);
    for (int32_t& n : s->ta_hist_n)
        n = 0;
    s->ta_held = 0;
}

void cn_update(dvbt2_demod* s, const sigmd_cf32* car, const t2_symbol_template& t, int l)
{
    if (s->p.cn_disable || s->cp_count == 0 || !s->cn_sig || !s->cn_bias)
        return;
    const dvbt2_mod_state* g = s->geo.get();
    const float sign = pn_sign(l) ? -1.0f : 1.0f;
    // rot undoes the beat: e^(j beat) above the centre, e^(-j beat) below
    const double beat_above = s->cn_beat, beat_below = -s->cn_beat;
    const double cos_above = std::cos(beat_above), sin_above = std::sin(beat_above);
    const double cos_below = std::cos(beat_below), sin_below = std::sin(beat_below);
    double sig = 0, noise = 0;
    for (int i = 0; i < s->cp_count; ++i) {
        const int k = s->cp_list[i];
        // a continual pilot on this symbol's scattered grid is a scattered pilot
        if ((k + g->k_ext) % (g->dx * g->dy) == g->dx * (l % g->dy) || t.mark[k] != T2_CARRIER_PILOT)
            continue;
        // the template's value carries the reference sign and boost; with MISO the
        // pilot sees both paths, alike or opposed
        sigmd_cf32 h = s->chan[k];
        const float v = pilot_value(t, k) / g->a * sign;
        if (v == 0.0f)
            continue;
        if (s->miso) {
            int dummy = 0;
            const float o = pilot_value(symbol_template(s, l, &dummy, 1), k) * pilot_value(t, k) < 0 ? -1.0f : 1.0f;
            h = {h.re + o * s->chan2[k].re, h.im + o * s->chan2[k].im};
        }
        // the estimate's error at the pilot, less what it keeps from symbol to symbol:
        // boosted, a lasting error of the interpolation would count A_CP^2 times as
        // much as in a data cell
        const sigmd_cf32 e = {car[k].re / v - h.re, car[k].im / v - h.im};
        sigmd_cf32& m = s->cn_bias[i];
        sigmd_cf32& bm = s->cn_bias[s->cp_count + i * kMaxDy + l % g->dy];
        const bool above = 2 * k > g->k_span;
        const double cr = above ? cos_above : cos_below, si = above ? sin_above : sin_below;
        const double br = bm.re * cr + bm.im * si, bi = bm.im * cr - bm.re * si;  // bm / rot
        const double er = e.re - m.re - br, ei = e.im - m.im - bi;
        const double lr = e.re - br, li = e.im - bi;      // without the beat
        const double dr = e.re - m.re, di = e.im - m.im;  // without the lasting part
        m = {static_cast<float>(m.re + kBiasGain * (lr - m.re)), static_cast<float>(m.im + kBiasGain * (li - m.im))};
        const double rr = dr * cr - di * si, ri = dr * si + di * cr;  // times rot
        bm = {static_cast<float>(bm.re + kBeatGain * (rr - bm.re)), static_cast<float>(bm.im + kBeatGain * (ri - bm.im))};
        sig += h.re * h.re + h.im * h.im;
        noise += v * v * (er * er + ei * ei);
    }
    // the means' own noise
    noise /= 1 + kBiasGain / (2 - kBiasGain) + kBeatGain / (2 - kBeatGain);
    const double acp = dvbt2_cp_boost(s->fft_idx), asp = dvbt2_sp_boost[s->pre.pilot_pattern - 1];
    // the reference channel carries no estimation noise
    const double time_gain = s->ce_mode == 4 ? 2.0 / 3 : 1.0;
    const double gain = s->ce_mode < 2 ? 0.0
                                       : (s->p.freq_interp_type == 0 ? 1.0 : 2.0 / 3) *
                                             (s->ta_on ? std::min(time_gain, time_average_noise(s, l)) : time_gain);
    noise /= 1 + (acp / asp) * (acp / asp) * gain;
    s->cn_sig_sum += sig - s->cn_sig[s->cn_pos];
    s->cn_noise_sum += noise - s->cn_noise[s->cn_pos];
    s->cn_sig[s->cn_pos] = static_cast<float>(sig);
    s->cn_noise[s->cn_pos] = static_cast<float>(noise);
    s->cn_pos = s->cn_pos + 1 == s->cn_w ? 0 : s->cn_pos + 1;
    if (s->cn_count < s->cn_w)
        ++s->cn_count;
    if (s->cn_sig_sum > 0 && s->cn_noise_sum > 0) {
        s->sigma = std::max(T2_SIGMA_FLOOR, static_cast<float>(std::sqrt(s->cn_noise_sum / s->cn_sig_sum * 0.5)));
        t2_log(s, 11, "%d: C/N est=%0.2f avg=%0.2f (%d/%d syms) err=%0.2f\n", l, 10 * std::log10(sig / noise),
               10 * std::log10(s->cn_sig_sum / s->cn_noise_sum), s->cn_count, s->cn_w,
               s->p.cn_ref_noise > 0 ? 20 * std::log10(s->sigma / s->p.cn_ref_noise) : 0.0);
    }
}

/// Pilot-based tracking of frequency and sample rate from the continual pilots.
void track(dvbt2_demod* s, const sigmd_cf32* car, const t2_symbol_template& t, int type, int l)
{
    if (s->p.freq_track_disable || !s->geo_pre || type != 1 || s->cp_count == 0)
        return;
    const dvbt2_mod_state* g = s->geo.get();
    const float sign = pn_sign(l) ? -1.0f : 1.0f;
    sigmd_cf32* prev = s->grid.get() + s->geo->k_span + 2;  // tracking values after the grid
    double sw = 0, swt = 0, swtk = 0, swk = 0, swkk = 0;
    const int centre = g->k_span / 2;
    int valid = 0;
    for (int i = 0; i < s->cp_count; ++i) {
        const int k = s->cp_list[i];
        if (t.mark[k] != T2_CARRIER_PILOT)
            continue;
        // the reference bit cancels between symbols; the PN chip does not
        const sigmd_cf32 now = {car[k].re * sign, car[k].im * sign};
        const sigmd_cf32 p = prev[i];
        prev[i] = now;
        if (p.re == 0 && p.im == 0)
            continue;
        const double zr = now.re * p.re + now.im * p.im, zi = now.im * p.re - now.re * p.im;
        const double w = zr * zr + zi * zi;
        const double th = std::atan2(zi, zr);
        const double kk = k - centre;
        sw += w;
        swt += w * th;
        swtk += w * th * kk;
        swk += w * kk;
        swkk += w * kk * kk;
        ++valid;
    }
    if (valid < 2 || sw <= 0 || swkk <= 0)
        return;
    const double a = swt / sw;
    const double den = swkk - swk * swk / sw;
    if (den <= 0)
        return;
    const double b = (swtk - a * swk) / den;
    const double len = s->n + s->g;
    s->freq -= static_cast<float>((s->sigma > kNoisySigma ? kNoisyFreqGain : 1.0) * a / (2 * M_PI * len));
    if (!s->p.rate_track_disable) {
        // The slope is the error left by the offset this piece is resampled with, which
        // changes only between pieces: the loop averages that offset plus the error
        // rather than adding the same error once per symbol of a long piece. Small steps:
        // one symbol's slope is noisy.
        const double target = s->rate_applied - s->n * b / (2 * M_PI * len);
        s->rate = std::clamp(static_cast<float>(s->rate + kRateGain * (target - s->rate)), -kMaxRate, kMaxRate);
    }
    t2_log(s, 10, "%d: freq=%f est=%f rate=%f est=%f\n", l, -s->freq * s->fs, -a / (2 * M_PI * len) * s->fs,
           s->rate * 1e6, -s->n * b / (2 * M_PI * len) * 1e6);
}

/// Equalises the symbol's data cells into out (index order), returns the count.
/// Single-carrier constellation channels (sub-channel 1, key: the carrier in the
/// extended numbering) get their carrier's equalised cell when it holds data.
void plot_carrier_cells(dvbt2_demod* s, const eq_cell* out, const t2_symbol_template& t, const uint16_t* table)
{
    const dvbt2_mod_state* g = s->geo.get();
    const int shift = g->k_ext ? 0 : dvbt2_k_ext[s->fft_idx];
    // the single-carrier channels, by ascending carrier
    for (plot_channel* pc = s->plot->constellations[1]; pc; pc = pc->next) {
        const int k = pc->request.key - shift;
        const int32_t* data_k = t.data_k.get();
        const int32_t* at = std::lower_bound(data_k, data_k + t.free_count, k);
        if (at == data_k + t.free_count || *at != k)
            continue;
        const eq_cell& c = out[table[at - data_k]];
        const sigmd_cf32 v = {c.i * (1.0f / 16384), c.q * (1.0f / 16384)};
        sigmd_plot_write_constellation(pc, &v, 1);
    }
}

/// w_scale: where the caller scales the weights itself (on their way on), their factor
/// instead.
int equalise(dvbt2_demod* s, eq_cell* out, const sigmd_cf32* car, const t2_symbol_template& t, int type, int l,
             float* w_scale)
{
    const dvbt2_mod_state* g = s->geo.get();
    const uint16_t* table = (type == 0 ? g->fi_p2 : type == 2 ? g->fi_fc : g->fi_data)[l & 1].get();
    float wsum = 0;
    if (s->miso)
        miso_decode_cells(out, t.free_count, car, t.data_k.get(), table, s->chan.get(), s->chan2.get(), &wsum);
    else
        s->siso_cells(out, t.free_count, car, t.data_k.get(), table, s->chan.get(), &wsum);
    const int n = type == 0 ? s->c_p2 : type == 2 ? g->c_fc : g->c_data;
    plot_carrier_cells(s, out, t, table);
    if (s->mer_sums && s->car_map.get()) {
        // the carrier of every cell, in the extended numbering, for the MER per carrier
        const int shift = g->k_ext ? 0 : dvbt2_k_ext[s->fft_idx];
        uint16_t* cars = s->car_map.get() + (type == 0 ? l * s->c_p2 : s->n_p2 * s->c_p2);
        for (int i = 0; i < t.free_count; ++i)
            cars[table[i]] = static_cast<uint16_t>(t.data_k[i] + shift);
    }
    const float m = wsum / static_cast<float>(t.free_count);
    const float k = m > 0 ? 2.5833333f * 3.7252903e-9f / (2 * s->sigma * s->sigma * m) : 0.0f;
    if (w_scale && n <= t.free_count) {
        *w_scale = k;
        return n;
    }
    if (w_scale)
        *w_scale = 1.0f;
    for (int i = 0; i < t.free_count; ++i)
        out[i].w *= k;
    return n;
}

/// The strongest tap of the channel's impulse response within 100 samples either
/// way sets the next cut (at most 2 samples), keeping it kEarly samples ahead.
void timing_estimate(dvbt2_demod* s)
{
    const dvbt2_mod_state* g = s->geo.get();
    const int n = s->n;
    std::memset(s->taps.get(), 0, sizeof(sigmd_cf32) * static_cast<size_t>(n));
    for (int k = 0; k <= g->k_span; ++k)
        s->taps[(g->first + k + n / 2) & (n - 1)] = s->chan[k];
    sigmd_cf32* h = s->taps.get() + n;
    fft_calc(s->ifft.get(), h, s->taps.get(), nullptr);
    float best = -1;
    int at = 0;
    for (int t = -100; t <= 100; ++t) {
        const sigmd_cf32 v = h[t & (n - 1)];
        const float p = v.re * v.re + v.im * v.im;
        if (p > best) {
            best = p;
            at = t;
        }
    }
    s->timing = std::clamp(at - kEarly, -2, 2);
    sigmd_plot_write_impulse(s->plot.get(), 0, h, s->in_time, n);
    sigmd_plot_write_freq_response(s->plot.get(), 0, s->chan.get(), s->in_time, n, g->k_span + 1);
    if (s->miso)
        sigmd_plot_write_freq_response(s->plot.get(), 1, s->chan2.get(), s->in_time, n, g->k_span + 1);
}

/// Turns the held estimates to a cut moved by c samples.
void rotate_held(dvbt2_demod* s, int c)
{
    const dvbt2_mod_state* g = s->geo.get();
    for (int k = 0; k <= g->k_span; ++k) {
        const double ph = 2 * M_PI * c * (k + g->first - s->n / 2) / s->n;
        const double cr = std::cos(ph), ci = std::sin(ph);
        const sigmd_cf32 v = s->held[k], w = s->held2[k];
        s->held[k] = {static_cast<float>(v.re * cr - v.im * ci), static_cast<float>(v.re * ci + v.im * cr)};
        s->held2[k] = {static_cast<float>(w.re * cr - w.im * ci), static_cast<float>(w.re * ci + w.im * cr)};
    }
}

// ---------------------------------------------------------------------------
// Linear time interpolation (mode 4): each scattered-pilot phase keeps its last two
// pilot symbols; a data symbol waits in the delay ring until every phase has pilots
// at or after it, and is then estimated between them.

/// Carriers of phase p: (k + k_ext) = dx p modulo dx dy, and the edges.
template <typename F>
void for_phase(const dvbt2_mod_state* g, int p, F&& f)
{
    const int K = g->k_span, period = g->dx * g->dy;
    int k0 = (g->dx * p - g->k_ext) % period;
    if (k0 < 0)
        k0 += period;
    for (int k = k0; k <= K; k += period)
        f(k);
    f(0);
    f(K);
}

sigmd_cf32* phase_slot(dvbt2_demod* s, int p, int slot, int which)
{
    const size_t carriers = static_cast<size_t>(s->geo->k_span + 1);
    return s->ph_vals.get() + ((static_cast<size_t>(p) * 2 + static_cast<size_t>(slot)) * 2 + static_cast<size_t>(which)) *
                            carriers;
}

/// The held values of phase p (or of every phase) become its newest entry, of symbol l.
void phase_push(dvbt2_demod* s, int p, int l)
{
    const dvbt2_mod_state* g = s->geo.get();
    // the older entry goes; the newer moves to slot 0
    for (int w = 0; w < 2; ++w) {
        sigmd_cf32* a = phase_slot(s, p, 0, w);
        sigmd_cf32* b = phase_slot(s, p, 1, w);
        for_phase(g, p, [&](int k) { a[k] = b[k]; });
    }
    s->ph_idx[p][0] = s->ph_idx[p][1];
    s->ph_idx[p][1] = l;
    sigmd_cf32* v0 = phase_slot(s, p, 1, 0);
    sigmd_cf32* v1 = phase_slot(s, p, 1, 1);
    for_phase(g, p, [&](int k) {
        v0[k] = s->held[k];
        v1[k] = s->held2[k];
    });
}

/// Whether every phase has pilots at or after symbol l.
bool estimate_due(const dvbt2_demod* s, int l)
{
    for (int p = 0; p < s->geo->dy; ++p)
        if (s->ph_idx[p][1] < l)
            return false;
    return true;
}

/// held (and held2) at every phase's carriers for symbol l, between its entries.
void estimate_between(dvbt2_demod* s, int l)
{
    const dvbt2_mod_state* g = s->geo.get();
    for (int p = 0; p < g->dy; ++p) {
        const int i0 = s->ph_idx[p][0], i1 = s->ph_idx[p][1];
        float a = 1.0f;  // weight of the newer entry
        if (i1 != l && i0 >= 0 && i1 > i0)
            a = l <= i0 ? 0.0f : static_cast<float>(l - i0) / static_cast<float>(i1 - i0);
        for (int w = 0; w < 2; ++w) {
            const sigmd_cf32* e0 = phase_slot(s, p, 0, w);
            const sigmd_cf32* e1 = phase_slot(s, p, 1, w);
            sigmd_cf32* h = w ? s->held2.get() : s->held.get();
            for_phase(g, p, [&](int k) {
                h[k] = {e0[k].re + a * (e1[k].re - e0[k].re), e0[k].im + a * (e1[k].im - e0[k].im)};
            });
        }
    }
    // the edges: from the symbol's own pilots
    const int own = l % g->dy;
    if (s->ph_idx[own][1] == l || s->ph_idx[own][0] == l) {
        const int slot = s->ph_idx[own][1] == l ? 1 : 0;
        for (int w = 0; w < 2; ++w) {
            const sigmd_cf32* e = phase_slot(s, own, slot, w);
            sigmd_cf32* h = w ? s->held2.get() : s->held.get();
            h[0] = e[0];
            h[g->k_span] = e[g->k_span];
        }
    }
}

int equalise(dvbt2_demod* s, eq_cell* out, const sigmd_cf32* car, const t2_symbol_template& t, int type, int l,
             float* w_scale);

// ---------------------------------------------------------------------------
// Reference channel: each transmitter path's noise-free received signal (frequency-
// corrected as stream 0 is) over the signal it was sent, times the sent signal's own
// scale. The sent pilots over their nominal values give that scale: a line in phase
// across the carriers (where the cut lies in the sent symbol) through one factor,
// from carrier 0, a pilot of every symbol.

/// The reference channel of symbol l into h (and h2 with MISO).
void ref_channel(dvbt2_demod* s, int l, sigmd_cf32* h, sigmd_cf32* h2)
{
    const dvbt2_mod_state* g = s->geo.get();
    const int paths = s->ref_streams / 2;
    const float sign = pn_sign(l) ? -1.0f : 1.0f;
    for (int p = 0; p <= s->miso; ++p) {
        const sigmd_cf32* rx = s->ref_bins[p].get() + g->first;
        const sigmd_cf32* tx = s->ref_bins[paths + p].get() + g->first;
        int type = 0;
        const t2_symbol_template& t = symbol_template(s, l, &type, p);
        // phase step per carrier from neighbouring pilots; c0: carrier 0's scale
        double arg = 0, span = 0;
        sigmd_cf32 c0 = {0.0f, 0.0f}, prev = {0.0f, 0.0f};
        int prev_k = -1;
        for (int i = 0; i < t.fixed_count; ++i) {
            const int k = t.fixed[i].k;
            if (t.fixed[i].value == 0.0f || k > g->k_span)
                continue;
            const float r = g->a / (t.fixed[i].value * sign);
            const sigmd_cf32 c = {tx[k].re * r, tx[k].im * r};
            if (k == 0)
                c0 = c;
            if (prev_k >= 0) {
                arg += std::atan2(c.im * prev.re - c.re * prev.im, c.re * prev.re + c.im * prev.im);
                span += k - prev_k;
            }
            prev = c;
            prev_k = k;
        }
        const double beta = span > 0 ? arg / span : 0.0;
        // carriers sent empty (or as good as) have no channel
        double power = 0;
        for (int k = 0; k <= g->k_span; ++k)
            power += tx[k].re * tx[k].re + tx[k].im * tx[k].im;
        const float floor = static_cast<float>(1e-6 * power / (g->k_span + 1));
        // the factor at the transform's centre, where a moved cut turns nothing; mode 1
        // keeps its first one
        if (!(s->p.chan_est_mode == 1 && s->ref_scaled & (1 << p)) && (c0.re != 0.0f || c0.im != 0.0f)) {
            const double back = -beta * (g->first - s->n / 2);
            const double cb = std::cos(back), sb = std::sin(back);
            s->ref_scale[p] = {static_cast<float>(c0.re * cb - c0.im * sb), static_cast<float>(c0.re * sb + c0.im * cb)};
            s->ref_scaled |= 1 << p;
        }
        const sigmd_cf32 f = s->ref_scale[p];
        double ph = beta * (g->first - s->n / 2);
        double cr = std::cos(ph), ci = std::sin(ph);
        const double sr = std::cos(beta), si = std::sin(beta);
        sigmd_cf32* out = p ? h2 : h;
        for (int k = 0; k <= g->k_span; ++k) {
            const sigmd_cf32 a = rx[k], b = tx[k];
            const float d = b.re * b.re + b.im * b.im;
            const float qr = d > floor ? (a.re * b.re + a.im * b.im) / d : 0.0f;
            const float qi = d > floor ? (a.im * b.re - a.re * b.im) / d : 0.0f;
            const double wr = f.re * cr - f.im * ci, wi = f.re * ci + f.im * cr;
            out[k] = {static_cast<float>(qr * wr - qi * wi), static_cast<float>(qr * wi + qi * wr)};
            const double nr = cr * sr - ci * si;
            ci = cr * si + ci * sr;
            cr = nr;
        }
    }
}

/// ref_chan_est: slot of the reference channels kept for delayed symbols, or null.
sigmd_cf32* ref_slot(dvbt2_demod* s, int slot)
{
    const size_t carriers = static_cast<size_t>(s->geo->k_span + 1);
    const size_t need = carriers * 2 * static_cast<size_t>(std::max(1, s->geo_pre ? s->geo->dy : 1));
    if (s->ref_chan_cap < need) {
        s->ref_chan.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * need)));
        s->ref_chan_cap = s->ref_chan ? need : 0;
    }
    if (!s->ref_chan || carriers * 2 * static_cast<size_t>(slot + 1) > s->ref_chan_cap)
        return nullptr;
    return s->ref_chan.get() + carriers * 2 * static_cast<size_t>(slot);
}

/// ref_chan_est: error of the estimate in chan (chan2) against the reference
/// channel of the symbol on its data carriers, logged with the running MER.
void ref_measure(dvbt2_demod* s, const sigmd_cf32* ref, const t2_symbol_template& t, int l)
{
    if (!ref)
        return;
    const size_t carriers = static_cast<size_t>(s->geo->k_span + 1);
    double sig = 0, err = 0;
    for (int p = 0; p <= s->miso; ++p) {
        const sigmd_cf32* h = p ? s->chan2.get() : s->chan.get();
        const sigmd_cf32* r = ref + carriers * static_cast<size_t>(p);
        for (int i = 0; i < t.free_count; ++i) {
            const int k = t.data_k[i];
            if (r[k].re == 0.0f && r[k].im == 0.0f)
                continue;  // nothing sent there
            const double er = h[k].re - r[k].re, ei = h[k].im - r[k].im;
            sig += r[k].re * r[k].re + r[k].im * r[k].im;
            err += er * er + ei * ei;
        }
    }
    if (sig <= 0 || err <= 0)
        return;
    s->ref_sig_sum += sig;
    s->ref_err_sum += err;
    t2_log(s, 11, "%d: chan est MER=%0.2f avg=%0.2f\n", l, 10 * std::log10(sig / err),
           10 * std::log10(s->ref_sig_sum / s->ref_err_sum));
}

/// Equalises and hands on a data symbol whose estimate is in chan; ref: its
/// reference channel when the estimate is measured.
void finish_data_symbol(dvbt2_demod* s, const sigmd_cf32* car, int l, const sigmd_cf32* ref)
{
    int type = 0;
    const t2_symbol_template& t = symbol_template(s, l, &type);
    ref_measure(s, ref, t, l);
    if (type == 1)
        cn_update(s, car, t, l);
    // the weights are scaled on their way into the TI blocks, saving a pass over the
    // symbol, unless the signature measurement reads them here as well
    const bool handed_on = s->l1_post_lock;
    float k = 1.0f;
    const int n = equalise(s, s->sym_cells.get(), car, t, type, l, handed_on && !s->txsig_buf[0] ? &k : nullptr);
    if (handed_on) {
        const dvbt2_mod_state* g = s->geo.get();
        const int per_p2 = s->c_p2 - g->nb_l1_cells / s->n_p2;
        const uint16_t* cars = s->mer_sums && s->car_map ? s->car_map.get() + s->n_p2 * s->c_p2 : nullptr;
        t2_plp_distribute_cells(s, s->sym_cells.get(), cars, n, s->n_p2 * per_p2 + (l - s->n_p2) * g->c_data, k);
        t2_txsig_symbol(s, s->sym_cells.get(), n, s->n_p2 * per_p2 + (l - s->n_p2) * g->c_data);
    }
}

/// Mode 4: the symbol's pilots enter their phase (every phase for the frame-closing
/// symbol), the symbol waits, and every symbol now due is estimated and handed on.
void drive_time_interp(dvbt2_demod* s, const sigmd_cf32* car, const t2_symbol_template& t, int type, int l)
{
    const dvbt2_mod_state* g = s->geo.get();
    const size_t carriers = static_cast<size_t>(g->k_span + 1);
    estimate_raw(s, car, t, type, l);
    if (type == 2) {
        for (int p = 0; p < g->dy; ++p)
            phase_push(s, p, l);
    } else {
        phase_push(s, l % g->dy, l);
    }
    const int slot = (s->delay_head + s->delay_count) % g->dy;
    std::memcpy(s->delay_car.get() + slot * carriers, car, sizeof(sigmd_cf32) * carriers);
    s->delay_idx[slot] = l;
    ++s->delay_count;
    while (s->delay_count > 0 && estimate_due(s, s->delay_idx[s->delay_head])) {
        const int d = s->delay_idx[s->delay_head];
        estimate_between(s, d);
        int dtype = 0;
        symbol_template(s, d, &dtype);
        interpolate(s, dtype, d);
        finish_data_symbol(s, s->delay_car.get() + static_cast<size_t>(s->delay_head) * carriers, d,
                           s->ref_measured ? ref_slot(s, s->delay_head) : nullptr);
        s->delay_head = (s->delay_head + 1) % g->dy;
        --s->delay_count;
    }
}

/// After the P2 symbols: the P2 estimate is the newest entry of the phases of the
/// Dy - 1 symbols before the first data symbol.
void time_interp_seed(dvbt2_demod* s)
{
    const dvbt2_mod_state* g = s->geo.get();
    for (int p = 0; p < g->dy; ++p)
        s->ph_idx[p][0] = s->ph_idx[p][1] = -1;
    s->delay_head = s->delay_count = 0;
    for (int j = g->dy - 1; j >= 1; --j) {
        const int l = s->n_p2 - j;
        phase_push(s, ((l % g->dy) + g->dy) % g->dy, l);
    }
}

/// The per-symbol driver; -1 asks for re-acquisition.
int drive_symbol(dvbt2_demod* s, sigmd_cf32* car, int l)
{
    int type = 0;
    const t2_symbol_template& t = symbol_template(s, l, &type);
    if (type != 0 && !s->geo_pre)
        return 0;
    if (type == 0 && l == 0)
    {
        std::memset(s->held.get(), 0, sizeof(sigmd_cf32) * static_cast<size_t>(s->geo->k_span + 1));
        std::memset(s->held2.get(), 0, sizeof(sigmd_cf32) * static_cast<size_t>(s->geo->k_span + 1));
    }
    track(s, car, t, type, l);
    const bool delayed = type != 0 && s->ce_mode == 4;
    sigmd_cf32* ref = nullptr;
    if (s->ref_measured) {
        // the reference channel waits with its symbol
        ref = ref_slot(s, delayed ? (s->delay_head + s->delay_count) % s->geo->dy : 0);
        if (ref)
            ref_channel(s, l, ref, ref + s->geo->k_span + 1);
    }
    if (delayed) {
        drive_time_interp(s, car, t, type, l);
        return 0;
    }
    if (s->p.chan_est_mode < 2)
        ref_channel(s, l, s->chan.get(), s->chan2.get());
    else
        estimate(s, car, t, type, l);
    if (type == 0 && l == 0)
        s->p2_sigma = 0;
    if (type == 0 && s->p.chan_est_mode >= 2 && !s->miso && s->cn_count == 0)
        p2_noise(s, t);
    if (type == 0)
        ref_measure(s, ref, t, l);
    if (l == 0 && s->ifft)
        timing_estimate(s);
    if (type == 0) {
        equalise(s, s->p2_cells.get() + static_cast<size_t>(l) * s->c_p2, car, t, type, l, nullptr);
        if (l < s->n_p2 - 1)
            return 0;
        bool pre_ok = true;
        if (t2_l1_pre_decode(s) < 0) {
            if (!s->l1_pre_lock && !s->p.gi_forced)
                // the next acquisition tries the guards shorter than this one (an echo
                // can lengthen the correlated part), then all again
                s->gi_cap = s->gi > 0 && s->gi_cap > s->gi ? s->gi : 7;
            if (!s->l1_pre_lock || ++s->l1_pre_fails > 1)
                return -1;
            pre_ok = false;
        } else {
            s->l1_pre_lock = 1;
            s->l1_pre_fails = 0;
            s->gi_cap = 7;
        }
        if (!s->geo_pre)
            return 0;
        // L1-post only under this frame's L1-pre
        s->l1_post_lock &= pre_ok ? 1 : 0;
        if (pre_ok && t2_l1_post_decode(s) < 0)
            return -1;
        // the data interpolator and the held estimates of the first data symbols
        const dvbt2_mod_state* g = s->geo.get();
        for (int k = 0; k <= g->k_span; k += g->dx) {
            s->held[k] = s->chan[k];
            if (s->miso) {
                const sigmd_cf32 a = s->chan[k], b = s->chan2[k];
                s->held[k] = {a.re + b.re, a.im + b.im};
                s->held2[k] = {a.re - b.re, a.im - b.im};
            }
        }
        s->held[g->k_span] = s->miso ? sigmd_cf32{s->chan[g->k_span].re + s->chan2[g->k_span].re,
                                                  s->chan[g->k_span].im + s->chan2[g->k_span].im}
                                     : s->chan[g->k_span];
        if (s->timing)
            rotate_held(s, s->timing);
        time_average_seed(s);
        if (s->ce_mode == 4)
            time_interp_seed(s);
        std::memset(s->grid.get() + g->k_span + 2, 0, sizeof(sigmd_cf32) * static_cast<size_t>(s->cp_count));
        if (s->l1_post_lock) {
            t2_build_alloc(s);
            const int per_p2 = s->c_p2 - g->nb_l1_cells / s->n_p2;
            for (int k = 0; k < s->n_p2; ++k) {
                const size_t first = static_cast<size_t>(k) * s->c_p2 + (s->c_p2 - per_p2);
                const uint16_t* cars = s->mer_sums && s->car_map ? s->car_map.get() + first : nullptr;
                t2_plp_distribute_cells(s, s->p2_cells.get() + first, cars, per_p2, k * per_p2, 1.0f);
            }
        }
        return 0;
    }
    finish_data_symbol(s, car, l, ref);
    return 0;
}

/// Transforms and drives the symbol in s->sym (cut samples); -1 to re-acquire.
int process_symbol(dvbt2_demod* s)
{
    sigmd_plot_flush(s->plot.get(), s->in_time);
    const int n = s->n;
    sigmd_cf32* x = s->sym.get() + (s->cut - n);
    // the phase runs on from symbol to symbol, so a new frequency causes no jump
    const double ph = s->phase + 2 * M_PI * s->freq * (s->cut - n);
    s->phase = std::fmod(s->phase + 2 * M_PI * s->freq * s->cut, 2 * M_PI);
    freq_correct(x, n, s->freq, ph, true);
    fft_calc(s->fft.get(), s->bins.get(), x, nullptr);
    // the received references as stream 0; the sent ones are centred only
    for (int r = 0; r < s->ref_streams; ++r) {
        sigmd_cf32* xr = s->ref_sym[r].get() + (s->cut - n);
        const bool received = r < s->ref_streams / 2;
        freq_correct(xr, n, received ? s->freq : 0.0, received ? ph : 0.0, true);
        fft_calc(s->fft.get(), s->ref_bins[r].get(), xr, nullptr);
    }
    const dvbt2_mod_state* g = s->geo.get();
    // carrier k of the symbol sits at bin first + k
    return drive_symbol(s, s->bins.get() + g->first, s->sym_idx);
}

}  // namespace

void t2_chan_est_apply(const dvbt2_demod* s, chan_interp* ci)
{
    if (!ci || s->n <= 0)
        return;
    if (!s->ce_manual) {
        // from the guard interval: a window as long as the guard, before the main path,
        // but no wider than the filters' pilot spacing resolves (beyond it the design
        // folds the window onto itself)
        const float spread = std::min(static_cast<float>(s->g) / s->n, 1.0f / static_cast<float>(ci->dx));
        chan_interp_set_params(ci, spread, -spread / 2, 1584.89f);
        return;
    }
    const double per_us = 1e-6 * s->fs / s->n;
    const float spread = static_cast<float>(s->ce_spread_us * per_us);
    const float centre = static_cast<float>(-spread / 2 - s->ce_offset_us * per_us);
    chan_interp_set_params(ci, spread, centre, std::pow(10.0f, s->ce_snr_db / 10));
}

void t2_p1_reset(dvbt2_demod* s)
{
    std::memset(s->ring, 0, sizeof s->ring);
    std::memset(s->power, 0, sizeof s->power);
    std::memset(s->prod1, 0, sizeof s->prod1);
    std::memset(s->prod2, 0, sizeof s->prod2);
    s->pos = s->fill = 0;
    s->seen = s->since_reset = 0;
    s->ph_re = 1;
    s->ph_im = 0;
    s->ph_count = 0;
    s->c1_re = s->c1_im = s->c2_re = s->c2_im = s->e1 = s->e2 = 0;
    s->prod1_pos = s->prod2_pos = 0;
    s->best = 0;
    s->best_count = 0;
    s->block_fill = 0;
    s->p1_found = 0;
}

void t2_frame_free(dvbt2_demod* s)
{
    s->geo.reset();
    s->geo_pre = 0;
    s->fft.reset();
    s->ifft.reset();
    s->taps.reset();
    s->timing = 0;
    s->interp_p2.reset();
    s->interp_data.reset();
    s->held2.reset();
    s->chan2.reset();
    s->ph_vals.reset();
    s->delay_car.reset();
    s->delay_count = 0;
    s->ce_mode = 3;
    s->interp_held.reset();
    s->ta_avg.reset();
    s->ta_hist.reset();
    s->ta_on = s->ta_held = 0;
    s->ta_stats = {};
    s->bins.reset();
    s->held.reset();
    s->chan.reset();
    s->grid.reset();
    s->carriers = 0;
    s->p2_cells.reset();
    s->sym_cells.reset();
    s->car_map.reset();
    s->cp_list.reset();
    s->cn_sig.reset();
    s->cn_noise.reset();
    s->cn_bias.reset();
    s->cp_count = 0;
    s->cn_count = s->cn_pos = 0;
    s->cn_sig_sum = s->cn_noise_sum = 0;
}

int t2_geometry(dvbt2_demod* s, int with_pre)
{
    dvbt2_mod_config c{};
    c.output_format = 2;
    c.level = 1.0f;
    c.num_rf = 1;
    c.fft_mode = s->fft_idx;
    c.miso = s->miso;
    c.p1_s1 = s->s1;
    c.p1_s2 = s->s2;
    if (with_pre) {
        const dvbt2_l1_pre& p = s->pre;
        c.guard_interval = dvbt2_guard_from_signal[p.guard_interval & 7];
        c.papr = p.papr;
        c.bwt_ext = p.bwt_ext;
        c.pilot_pattern = p.pilot_pattern;
        c.num_t2_frames = p.num_t2_frames;
        c.num_data_symbols = p.num_data_symbols;
        c.l1_mod = p.l1_mod;
        c.l1_post_size = static_cast<int32_t>(p.l1_info_post_size) + 32;
    } else {
        // P2 geometry only: any admitted pattern of the FFT size
        c.guard_interval = 4;
        for (int g = 0; g < 7; ++g)
            if (dvbt2_allowed_patterns[s->miso][s->fft_idx][g]) {
                c.guard_interval = g;
                break;
            }
        const int bits = dvbt2_allowed_patterns[s->miso][s->fft_idx][c.guard_interval];
        c.pilot_pattern = bits ? __builtin_ctz(static_cast<unsigned>(bits)) + 1 : 1;
        c.num_t2_frames = 1;
        c.num_data_symbols = 8;
        c.l1_mod = 0;
        c.l1_post_size = 232;
    }
    sigmd::COwned<dvbt2_mod_state, &dvbt2_mod_end> made{dvbt2_mod_init(&c)};
    if (!made)
        return -1;
    const int shift = made->k_ext - (s->geo ? s->geo->k_ext : 0);
    s->geo = std::move(made);
    const dvbt2_mod_state* g = s->geo.get();
    s->geo_pre = with_pre;
    const int carriers = g->k_span + 1;
    if (!s->fft) {
        s->fft.reset(fft_init(s->n, FFT_FLAG_OUT_OF_PLACE));
        s->ifft.reset(fft_init(s->n, FFT_FLAG_OUT_OF_PLACE | FFT_FLAG_INVERSE));
        s->taps.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * 2 * static_cast<size_t>(s->n))));
        s->bins.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(s->n))));
        s->p2_cells.reset(static_cast<eq_cell*>(sigmd_mallocz(sizeof(eq_cell) * static_cast<size_t>(s->n_p2 * s->c_p2))));
    }
    // the estimates of the P2 symbols just received seed the data symbols
    // (moved by a change of the extended-carrier offset, the edges held outwards)
    auto keep = [&](t2_buf<sigmd_cf32>& v) {
        t2_buf<sigmd_cf32> n{static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * static_cast<size_t>(carriers)))};
        if (n && v && s->carriers > 0)
            for (int k = 0; k < carriers; ++k)
                n[k] = v[std::clamp(k - shift, 0, s->carriers - 1)];
        v = std::move(n);
    };
    keep(s->held);
    keep(s->chan);
    keep(s->held2);
    keep(s->chan2);
    s->carriers = carriers;
    // interpolation grid, then the tracking values of the continual pilots
    s->grid.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * static_cast<size_t>(2 * carriers + 2))));
    s->sym_cells.reset(static_cast<eq_cell*>(sigmd_mallocz(sizeof(eq_cell) * static_cast<size_t>(carriers))));
    s->car_map.reset(static_cast<uint16_t*>(
        sigmd_mallocz(sizeof(uint16_t) * (static_cast<size_t>(s->n_p2) * s->c_p2 + static_cast<size_t>(carriers)))));
    s->cp_list.reset(static_cast<int32_t*>(sigmd_malloc(sizeof(int32_t) * static_cast<size_t>(carriers))));
    if (!s->fft || !s->ifft || !s->taps || !s->bins || !s->p2_cells || !s->held || !s->chan || !s->held2 || !s->chan2 || !s->grid || !s->sym_cells || !s->car_map || !s->cp_list)
        return -1;
    s->cp_count = 0;
    if (!with_pre)
        return 0;
    s->c_data = g->c_data;
    s->n_fc = g->n_fc;
    s->c_fc = g->c_fc;
    // continual pilots, ascending
    std::vector<uint8_t> mark(static_cast<size_t>(carriers), 0);
    const int pp = c.pilot_pattern;
    for (int grp = 0; grp <= s->fft_idx; ++grp) {
        const dvbt2_carrier_list& list = dvbt2_cp_groups[pp - 1][grp];
        for (int i = 0; i < list.count; ++i)
            mark[static_cast<size_t>(dvbt2_cp_positions[list.first + i] % dvbt2_k_mod[s->fft_idx])] = 1;
    }
    if (g->k_ext) {
        const dvbt2_carrier_list& list = dvbt2_cp_extended[s->fft_idx - 3][pp - 1];
        for (int i = 0; i < list.count; ++i)
            mark[static_cast<size_t>(dvbt2_cp_positions[list.first + i] % carriers)] = 1;
    }
    for (int k = 0; k < carriers; ++k)
        if (mark[static_cast<size_t>(k)])
            s->cp_list[s->cp_count++] = k;
    // linear time interpolation needs the frame-closing symbol's pilots to end a frame;
    // without one the held pilots of the frame's last symbols would go stale, so each
    // symbol stands on its own pilots, except with PP8 whose grid is far too sparse
    if (s->p.chan_est_mode < 2)
        s->ce_mode = s->p.chan_est_mode;
    else if (c.pilot_pattern == 8)
        s->ce_mode = 3;
    else if (g->n_fc == 0)
        s->ce_mode = 2;
    else
        s->ce_mode = s->p.chan_est_mode == 4 ? 4 : 3;
    s->ph_vals.reset(static_cast<sigmd_cf32*>(
        sigmd_mallocz(sizeof(sigmd_cf32) * static_cast<size_t>(carriers) * 4 * static_cast<size_t>(g->dy))));
    s->delay_car.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(carriers) * g->dy)));
    if (!s->ph_vals || !s->delay_car || g->dy > 16)
        return -1;
    s->interp_data.reset(chan_interp_init(s->p.freq_interp_type == 0, s->miso ? 2 * g->dx : g->dx, s->ce_mode == 2 ? g->dy : 1));
    if (!s->interp_data)
        return -1;
    t2_chan_est_apply(s, s->interp_data.get());
    // the time averaging, and mode 2's interpolator of every phase's averages
    s->ta_avg.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * static_cast<size_t>(carriers))));
    s->ta_hist.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * 2 * static_cast<size_t>(carriers))));
    s->interp_held.reset(s->ce_mode == 2 ? chan_interp_init(s->p.freq_interp_type == 0, g->dx, 1) : nullptr);
    if (!s->ta_avg || !s->ta_hist || (s->ce_mode == 2 && !s->interp_held))
        return -1;
    t2_chan_est_apply(s, s->interp_held.get());
    s->ta_on = !s->miso && s->ce_mode >= 2;
    s->ta_held = 0;
    s->cn_w = s->cp_count > 0 ? (1000 + s->cp_count - 1) / s->cp_count : 1;
    s->cn_sig.reset(static_cast<float*>(sigmd_mallocz(sizeof(float) * static_cast<size_t>(s->cn_w))));
    s->cn_noise.reset(static_cast<float*>(sigmd_mallocz(sizeof(float) * static_cast<size_t>(s->cn_w))));
    s->cn_bias.reset(static_cast<sigmd_cf32*>(
        sigmd_mallocz(sizeof(sigmd_cf32) * (1 + kMaxDy) * static_cast<size_t>(std::max(1, s->cp_count)))));
    s->cn_pos = s->cn_count = 0;
    s->cn_sig_sum = s->cn_noise_sum = 0;
    return s->cn_sig && s->cn_noise && s->cn_bias ? 0 : -1;
}

void t2_samples(void* opaque, const sigmd_cf32* const* channels, int count)
{
    auto* s = static_cast<dvbt2_demod*>(opaque);
    const sigmd_cf32* x = channels[0];
    const sigmd_cf32* refs[T2_REF_STREAMS_MAX] = {};
    for (int r = 0; r < s->ref_streams; ++r)
        refs[r] = channels[1 + r];
    sigmd_plot_write_spectrum(s->plot.get(), x, count, s->in_time);
    while (count > 0) {
        if (!s->p1_found) {
            int used = 0;
            for (int r = 0; r < s->ref_streams; ++r)
                s->ref_in[r] = refs[r];
            p1_search(s, x, count, &used);
            x += used;
            for (int r = 0; r < s->ref_streams; ++r)
                refs[r] += used;
            count -= used;
            s->phase = 0;
            continue;
        }
        const int want = s->cut - s->sym_fill;
        const int take = std::min(want, count);
        std::memcpy(s->sym.get() + s->sym_fill, x, sizeof(sigmd_cf32) * static_cast<size_t>(take));
        for (int r = 0; r < s->ref_streams; ++r) {
            std::memcpy(s->ref_sym[r].get() + s->sym_fill, refs[r], sizeof(sigmd_cf32) * static_cast<size_t>(take));
            refs[r] += take;
        }
        s->sym_fill += take;
        x += take;
        count -= take;
        if (s->sym_fill < s->cut)
            break;
        if (s->sym_idx == -2) {
            // a FEF part: its P1 is recorded, the rest skipped
            if (s->fef_pos == 0 && s->fef_len > 2047 && s->cut == 2048) {
                int s1 = 0, s2 = 0;
                float offset = 0;
                freq_correct(s->sym.get(), 2048, s->freq, s->phase, false);
                p1_decode(s, s->sym.get() + 542, &s1, &s2, &offset);
                s->fef_p1_found = 1;
                s->fef_p1_s1 = s1;
                s->fef_p1_s2 = s2;
                t2_log(s, 0, "RF%d: FEF P1: S1=0x%x S2=0x%x\n", 0, s1, s2);
            }
            s->phase = std::fmod(s->phase + 2 * M_PI * s->freq * s->cut, 2 * M_PI);
            s->cn_beat = std::fmod(s->cn_beat + 2 * M_PI * s->rate * s->cut, 2 * M_PI);
            s->fef_pos += s->cut;
            s->sym_fill = 0;
            if (s->fef_pos >= s->fef_len) {
                s->sym_idx = -1;
                s->cut = 2048;
            } else {
                s->cut = std::min(s->fef_len - s->fef_pos, 2048);
            }
            continue;
        }
        if (s->sym_idx == -1) {
            // the next P1: skipped, not searched; the T2-MI output closes its frame
            if (s->t2mi_out && s->t2mi)
                t2mi_write_frame_l1(s);
            s->phase = std::fmod(s->phase + 2 * M_PI * s->freq * s->cut, 2 * M_PI);
            s->cn_beat = std::fmod(s->cn_beat + 2 * M_PI * s->rate * s->cut, 2 * M_PI);
            s->sym_idx = 0;
            s->sym_fill = 0;
            s->cut = s->n + s->g;
            continue;
        }
        int consumed = s->cut;
        if (s->gi < 0) {
            const int found = gi_search(s);
            if (found == 2) {
                // not counted as a re-acquisition: a P1 of a later write comes with the new
                // offset (with or without workers the input stage takes it per write)
                t2_p1_reset(s);
                s->sym_fill = 0;
                continue;
            }
            if (!found) {
                t2_reacquire(s);
                continue;
            }
            consumed = s->n + s->g;
            s->cut = consumed;
        }
        const int rest = s->sym_fill - consumed;
        if (process_symbol(s) < 0) {
            t2_reacquire(s);
            continue;
        }
        s->cn_beat = std::fmod(s->cn_beat + 2 * M_PI * s->rate * consumed, 2 * M_PI);
        std::memmove(s->sym.get(), s->sym.get() + consumed, sizeof(sigmd_cf32) * static_cast<size_t>(rest));
        for (int r = 0; r < s->ref_streams; ++r)
            std::memmove(s->ref_sym[r].get(), s->ref_sym[r].get() + consumed, sizeof(sigmd_cf32) * static_cast<size_t>(rest));
        s->sym_fill = rest;
        if (++s->sym_idx >= s->n_p2 + (s->geo_pre ? s->pre.num_data_symbols : 0) && s->geo_pre) {
            const int interval = s->post.fef_interval;
            if ((s->s2 & 1) && s->l1_post_lock && interval > 0 && (s->frame_idx + 1) % interval == 0 &&
                s->post.fef_length > 0) {
                s->sym_idx = -2;
                s->fef_pos = 0;
                s->fef_len = s->post.fef_length;
                s->cut = std::min(s->fef_len, 2048);
            } else {
                s->sym_idx = -1;
                s->cut = 2048;
            }
        } else {
            s->cut = s->n + s->g + s->timing;
            s->timing = 0;
        }
    }
}

void freq_osc_set(double* c, double* s, double w, double ph, int at, bool alternate)
{
    for (int j = 0; j < T2_FREQ_LANES; ++j) {
        const double a = ph + w * (at + j);
        const double sign = alternate && (j & 1) ? -1.0 : 1.0;
        c[j] = sign * std::cos(a);
        s[j] = sign * std::sin(a);
    }
}

void freq_correct_plain(sigmd_cf32* x, int n, double f, double ph, bool alternate)
{
    // eight oscillators side by side, each stepping eight samples and set exactly
    // again every 1024 samples: no chain of dependent products runs through the symbol
    constexpr int kLanes = T2_FREQ_LANES, kExact = T2_FREQ_EXACT;
    const double w = 2 * M_PI * f;
    const double sc = std::cos(kLanes * w), ss = std::sin(kLanes * w);
    double c[kLanes], s[kLanes];
    for (int at = 0; at < n; at += kExact) {
        freq_osc_set(c, s, w, ph, at, alternate);
        const int end = std::min(n, at + kExact);
        int i = at;
        for (; i + kLanes <= end; i += kLanes)
            for (int j = 0; j < kLanes; ++j) {
                const double re = x[i + j].re, im = x[i + j].im;
                x[i + j] = {static_cast<float>(re * c[j] - im * s[j]), static_cast<float>(re * s[j] + im * c[j])};
                const double nc = c[j] * sc - s[j] * ss;
                s[j] = c[j] * ss + s[j] * sc;
                c[j] = nc;
            }
        for (int j = 0; i < end; ++i, ++j) {
            const double re = x[i].re, im = x[i].im;
            x[i] = {static_cast<float>(re * c[j] - im * s[j]), static_cast<float>(re * s[j] + im * c[j])};
        }
    }
}
