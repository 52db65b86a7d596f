// Bootstrap detection of the ATSC 3.0 receiver.
#include "atsc3/atsc3_dec_bootstrap.h"

#include <cmath>
#include <cstring>

#include "atsc3/atsc3_tables.h"
#include "core/utils.h"

namespace {

// Finds a bootstrap in a sample stream and decodes the values its symbols carry. While count is 0,
// atsc3_bs_push slides two correlations over a ring of recent samples and waits for their combined
// peak, which marks the end of the first symbol. That symbol gives the frequency offset, the minor
// version and the reference carriers; each later symbol is then decoded against the one before it,
// until an inverted symbol ends the sequence. The detector resets after both success and
// rejection, so the search starts again from an empty ring.
constexpr int kAtsc3BsHalf = 749;
// The running sums gain rounding error with each add and subtract, so they are rebuilt from the
// stored terms after this many samples.
constexpr int64_t kAtsc3BsRecomputePeriod = 10000000;
// The metric is the product of two squared normalised correlations, so two equal correlations of
// about 0.56 just reach this level.
constexpr double kAtsc3BsThreshold = 0.1;

int atsc3_bs_pn_bit(const uint8_t* pn, int64_t i)
{
    const int p = static_cast<int>(i % ATSC3_BS_PN_PERIOD);
    return (pn[p >> 3] >> (7 - (p & 7))) & 1;
}

// Depends on d->version, so it gives the right signs only after atsc3_bs_first_symbol has chosen
// the version. A set bit means -1.
float atsc3_bs_sign(const atsc3_bs_detector* d, int64_t i)
{
    return atsc3_bs_pn_bit(d->pn.get(), atsc3_bs_pn_offsets[d->version] + i) ? -1.0f : 1.0f;
}

// Valid only for the last ring_len samples; t is the absolute sample index since the last reset
// and must not be negative.
const sigmd_cf32& atsc3_bs_at(const atsc3_bs_detector* d, int64_t t) { return d->ring[t % d->ring_len]; }
float atsc3_bs_pw_at(const atsc3_bs_detector* d, int64_t t) { return d->pw[t % d->ring_len]; }

// a x conj(b)
sigmd_cf32 atsc3_bs_mulc(sigmd_cf32 a, sigmd_cf32 b)
{
    return {a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im};
}

sigmd_cf32 atsc3_bs_mul(sigmd_cf32 a, sigmd_cf32 b)
{
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// n samples from src times exp(-j 2 pi f (n0 + i)).
void atsc3_bs_derotate(sigmd_cf32* out, const sigmd_cf32* src, int n, double f, int64_t n0)
{
    const double step = -2.0 * M_PI * f;
    const double ph0 = step * static_cast<double>(n0);
    double cr = std::cos(ph0), ci = std::sin(ph0);
    const double sr = std::cos(step), si = std::sin(step);
    for (int i = 0; i < n; ++i) {
        out[i].re = static_cast<float>(src[i].re * cr - src[i].im * ci);
        out[i].im = static_cast<float>(src[i].re * ci + src[i].im * cr);
        const double nr = cr * sr - ci * si;
        ci = cr * si + ci * sr;
        cr = nr;
        if ((i & 1023) == 1023) {  // keep the phasor on the unit circle
            const double m = 1.0 / std::sqrt(cr * cr + ci * ci);
            cr *= m;
            ci *= m;
        }
    }
}

// Sums the products still held in p1 and p2, and takes the energies again from the power ring. The
// lower bounds on u match the warm-up conditions in atsc3_bs_push, so only terms that were really
// added are counted.
void atsc3_bs_recompute(atsc3_bs_detector* d)
{
    const int64_t t = d->seen - 1;
    d->r1_re = d->r1_im = d->r2_re = d->r2_im = 0;
    for (int i = 0; i < d->c; ++i) {
        d->r1_re += d->p1[i].re;
        d->r1_im += d->p1[i].im;
    }
    for (int i = 0; i < d->b; ++i) {
        d->r2_re += d->p2[i].re;
        d->r2_im += d->p2[i].im;
    }
    d->e1 = d->e2 = 0;
    for (int64_t u = t; u > t - d->c && u >= d->a + d->b; --u)
        d->e1 += static_cast<double>(atsc3_bs_pw_at(d, u - d->b - d->a)) + atsc3_bs_pw_at(d, u - d->b);
    for (int64_t u = t; u > t - 2 * d->b && u >= 0; --u)
        d->e2 += atsc3_bs_pw_at(d, u);
}

// The first symbol ends at sample tp: frequency offset and minor version.
void atsc3_bs_first_symbol(atsc3_bs_detector* d, int64_t tp)
{
    const int a = d->a, half = a / 2;
    // The first symbol is laid out as c, a, b samples. The main part therefore starts c samples
    // in, and the c samples before it repeat its tail.
    const int64_t a0 = tp - d->l + 1 + d->c;
    // Equal samples lie a apart, so an offset f turns their product by -2 pi f a. The angle is
    // unambiguous only within half a carrier either way; the search below finds the whole
    // carriers.
    const double f0 = std::atan2(d->best_r1_im, d->best_r1_re) / (-2.0 * M_PI * a);
    for (int i = 0; i < a; ++i)
        d->spec[i] = atsc3_bs_at(d, a0 + i);
    atsc3_bs_derotate(d->buf.get(), d->spec.get(), a, f0, 0);
    fft_calc(d->fwd.get(), d->spec.get(), d->buf.get(), nullptr);
    // Carrier 0 in the middle.
    for (int i = 0; i < a; ++i)
        d->buf[i] = d->spec[(i + half) % a];
    const sigmd_cf32* s = d->buf.get();
    // Integer offset: differential products mirrored about the candidate centre.
    double best = 0;
    int best_j = 0;
    // The search covers 66 carriers each way. At 6912000 Hz with a = 2304 a carrier is 3000 Hz
    // wide, so this reaches 198 kHz.
    for (int j = -66; j <= 66; ++j) {
        const int c = half + j;
        double sr = 0, si = 0;
        for (int m = 0; m < kAtsc3BsHalf - 1; ++m) {
            const sigmd_cf32 up = atsc3_bs_mulc(s[c + 2 + m], s[c + 1 + m]);
            const sigmd_cf32 lo = atsc3_bs_mulc(s[c - 1 - m], s[c - 2 - m]);
            // The carriers are symmetric about the true centre, so the two differentials are
            // conjugates and their product has the same phase for each m. A timing error turns all
            // products equally, and the sum still adds up; at a wrong centre the phases scatter.
            const sigmd_cf32 v = atsc3_bs_mul(up, lo);
            sr += v.re;
            si += v.im;
        }
        const double metric = sr * sr + si * si;
        if (metric > best) {
            best = metric;
            best_j = j;
        }
    }
    // One carrier is 1 / a cycles per sample, so the whole and fractional parts add directly.
    d->freq = f0 + static_cast<double>(best_j) / a;
    const int c = half + best_j;
    sigmd_cf32* up = d->prev_up.get();
    sigmd_cf32* lo = d->prev_lo.get();
    for (int i = 0; i < kAtsc3BsHalf; ++i) {
        up[i] = s[c + 1 + i];
        lo[i] = s[c - 1 - i];
    }
    // Minor version: differential carriers against each version's reference.
    double best_v = -1;
    int version = 0;
    for (int v = 0; v < 8; ++v) {
        double sr = 0, si = 0;
        sigmd_cf32 rprev{};
        for (int i = 0; i < kAtsc3BsHalf; ++i) {
            const float sign = atsc3_bs_pn_bit(d->pn.get(), atsc3_bs_pn_offsets[v] + 748 - i) ? -1.0f : 1.0f;
            const sigmd_cf32 r = {d->zc[748 - i].re * sign, d->zc[748 - i].im * sign};
            if (i > 0) {
                const sigmd_cf32 du = atsc3_bs_mulc(up[i], up[i - 1]);
                const sigmd_cf32 dl = atsc3_bs_mulc(lo[i], lo[i - 1]);
                // A timing error turns the upper and lower differentials in opposite directions,
                // so their sum keeps the phase of the sequence itself.
                const sigmd_cf32 sum = {du.re + dl.re, du.im + dl.im};
                const sigmd_cf32 x = atsc3_bs_mulc(sum, atsc3_bs_mulc(r, rprev));
                sr += x.re;
                si += x.im;
            }
            rprev = r;
        }
        const double metric = sr * sr + si * si;
        if (metric > best_v) {
            best_v = metric;
            version = v;
        }
    }
    d->version = version;
    // With the PN signs removed, the stored carriers hold just the common sequence and the
    // channel, which is the reference atsc3_bs_next_symbol needs for the second symbol.
    for (int i = 0; i < kAtsc3BsHalf; ++i) {
        const float sign = atsc3_bs_sign(d, 748 - i);
        up[i] = {up[i].re * sign, up[i].im * sign};
        lo[i] = {lo[i].re * sign, lo[i].im * sign};
    }
    d->count = 1;
    // Samples after the peak belong to the next symbol.
    d->fill = static_cast<int>(d->seen - 1 - tp);
    for (int i = 0; i < d->fill; ++i)
        d->sym[i] = atsc3_bs_at(d, tp + 1 + i);
    // Counts samples from the start of the first symbol's main part, where derotation began at
    // phase 0. Later symbols continue from this count, so the offset adds no phase step between
    // neighbours.
    d->phase_n = tp + 1 - a0;
}

// Fills the result of a bootstrap that ended with an inverted symbol; false when a
// check fails (the reason goes to last_reject).
bool atsc3_bs_finish(atsc3_bs_detector* d, int bandwidth, atsc3_bs_result* r)
{
    const uint16_t* v = d->values;
    // Values 1 to 3 are read below, and index 0 belongs to the first symbol, which carries none.
    // At least four symbols are therefore needed, and r stays untouched on each rejection.
    if (d->count <= 3) {
        d->last_reject = ATSC3_BS_TOO_FEW;
        return false;
    }
    const int bsr = v[2] & 0x7F;
    if (bsr != atsc3_bsr_coef[bandwidth]) {
        d->last_reject = ATSC3_BS_BANDWIDTH;
        return false;
    }
    const int mtn = (v[1] >> 2) & 0x1F;
    if (mtn == 31) {
        d->last_reject = ATSC3_BS_MIN_TIME;
        return false;
    }
    const int ps = v[3];
    // One number codes a table row and an L1-Basic mode, five modes to a row: 83 gives row 16 and
    // mode 4. The limit keeps the row at 31 or less.
    if (ps >= 160) {
        d->last_reject = ATSC3_BS_STRUCTURE;
        return false;
    }
    std::memset(r, 0, sizeof(*r));
    atsc3_bs_values& b = r->v;
    b.bs_minor_version = static_cast<uint8_t>(d->version);
    b.bs_symbol_count = static_cast<uint8_t>(d->count);
    // The two wake-up bits come from different symbols: the top bit of symbol 2 is the high one,
    // that of symbol 1 the low one.
    b.ea_wake_up = static_cast<uint8_t>(((v[2] >> 7) << 1) | ((v[1] >> 7) & 1));
    b.min_time_to_next = static_cast<uint8_t>(mtn);
    b.system_bandwidth = static_cast<uint8_t>(v[1] & 3);
    b.bsr_coefficient = static_cast<uint8_t>(bsr);
    b.preamble_structure = static_cast<uint8_t>(ps);
    b.l1b_fec_mode = static_cast<uint8_t>(ps % 5 + 1);
    const atsc3_preamble_structure& row = atsc3_preamble_structures[ps / 5];
    b.preamble_fft = row.fft;
    b.preamble_gi = row.gi;
    b.preamble_dx_index = row.dx_index;
    r->freq_offset = d->freq;
    std::memcpy(r->values, d->values, sizeof(r->values));
    r->gi_samples = atsc3_gi_samples[row.gi];
    r->dx = atsc3_dx_list[row.dx_index];
    r->boost_amp = std::pow(10.0f, row.boost_db / 20.0f);
    d->last_reject = ATSC3_BS_OK;
    return true;
}

// A further symbol is complete: its value, and 1 when it was the inverted last one.
int atsc3_bs_next_symbol(atsc3_bs_detector* d)
{
    const int a = d->a;
    const int k = d->count;
    // Later symbols have their b and c parts in front, so the main part starts at b + c, and the
    // phase count moves on by the same amount.
    atsc3_bs_derotate(d->buf.get(), d->sym.get() + d->b + d->c, a, d->freq, d->phase_n + d->b + d->c);
    fft_calc(d->fwd.get(), d->spec.get(), d->buf.get(), nullptr);
    std::memset(d->buf.get(), 0, sizeof(sigmd_cf32) * static_cast<size_t>(a));
    for (int i = 0; i < kAtsc3BsHalf; ++i) {
        // Each symbol uses the next 749 PN bits: the first symbol reads 748 - i, the second 1497 -
        // i.
        const float sign = atsc3_bs_sign(d, static_cast<int64_t>(k + 1) * kAtsc3BsHalf - 1 - i);
        const sigmd_cf32 up = {d->spec[i + 1].re * sign, d->spec[i + 1].im * sign};
        const sigmd_cf32 lo = {d->spec[a - 1 - i].re * sign, d->spec[a - 1 - i].im * sign};
        // Multiplying by the conjugate of the previous symbol cancels the shared sequence and the
        // channel phase. What is left is a phase slope set by the change in cyclic shift, which
        // the inverse FFT turns into a single peak.
        d->buf[i + 1] = atsc3_bs_mulc(up, d->prev_up[i]);
        d->buf[a - 1 - i] = atsc3_bs_mulc(lo, d->prev_lo[i]);
        d->prev_up[i] = up;
        d->prev_lo[i] = lo;
    }
    fft_calc(d->inv.get(), d->spec.get(), d->buf.get(), nullptr);
    int p = 0;
    float pm = -1;
    for (int i = 0; i < a; ++i) {
        const float m = d->spec[i].re * d->spec[i].re + d->spec[i].im * d->spec[i].im;
        if (m > pm) {
            pm = m;
            p = i;
        }
    }
    // Scales the peak position to 2048 steps; the shift counts backwards in units of 8 and is Gray
    // coded. With a = 2304, a peak at 2286 gives s = 2032, x = 16 >> 3 = 2 and value 2 ^ 1 = 3.
    const int s = (p * 2048 + a / 2) / a;
    uint16_t value = 0;
    if (s != 2048) {
        const unsigned x = static_cast<unsigned>((2048 - s) >> 3) & 0xFFu;
        value = static_cast<uint16_t>(x ^ (x >> 1));
    }
    d->values[k] = value;
    d->count = k + 1;
    // The last symbol is sent with its sign inverted, which shows as a negative real part at the
    // peak.
    return d->spec[p].re < 0 ? 1 : 0;
}

}  // namespace

atsc3_bs_detector* atsc3_bs_init(int n)
{
    if (n != 2 && n != 5 && n != 8)
        return nullptr;
    sigmd::Made<atsc3_bs_detector> d{sigmd::Make<atsc3_bs_detector>()};
    if (!d)
        return nullptr;
    const int b = 16 + n;
    d->n_coef = n;
    // For n = 2 this gives a = 2304, b = 567, c = 585 and l = 3456. Since c is the remainder of 64
    // * (16 + n), the three parts always add up to l.
    d->a = 128 * b;
    d->b = (504 * b + 8) >> 4;
    d->c = 64 * b - d->b;
    d->l = 192 * b;
    // The extra 16 samples keep the entire first symbol in the ring although its peak is confirmed
    // 16 samples late. They also cover the sample at t - l that leaves the energy window.
    d->ring_len = d->l + 16;
    const size_t rl = static_cast<size_t>(d->ring_len), al = static_cast<size_t>(d->a);
    d->ring = atsc3_allocz<sigmd_cf32>(rl);
    d->pw = atsc3_allocz<float>(rl);
    d->p1 = atsc3_allocz<sigmd_cf32>(static_cast<size_t>(d->c));
    d->p2 = atsc3_allocz<sigmd_cf32>(static_cast<size_t>(d->b));
    d->rot = atsc3_alloc<sigmd_cf32>(al);
    d->sym = atsc3_allocz<sigmd_cf32>(static_cast<size_t>(d->l));
    d->prev_up = atsc3_allocz<sigmd_cf32>(kAtsc3BsHalf);
    d->prev_lo = atsc3_allocz<sigmd_cf32>(kAtsc3BsHalf);
    d->buf = atsc3_allocz<sigmd_cf32>(al);
    d->spec = atsc3_allocz<sigmd_cf32>(al);
    d->fwd.reset(fft_init(d->a, FFT_FLAG_OUT_OF_PLACE));
    d->inv.reset(fft_init(d->a, FFT_FLAG_OUT_OF_PLACE | FFT_FLAG_INVERSE));
    d->pn.reset(atsc3_bs_pn_sequence(0x1C003, 0x019D, nullptr));
    if (!d->ring || !d->pw || !d->p1 || !d->p2 || !d->rot || !d->sym || !d->prev_up || !d->prev_lo || !d->buf ||
        !d->spec || !d->fwd || !d->inv || !d->pn)
        return nullptr;
    for (int i = 0; i < d->a; ++i) {
        const double ph = -2.0 * M_PI * i / d->a;
        d->rot[i] = {static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))};
    }
    atsc3_bs_zc_sequence(d->zc, 137, kAtsc3BsHalf);
    atsc3_bs_reset(d.get());
    return d.release();
}

void atsc3_bs_end(atsc3_bs_detector* d) { sigmd::Destroy(d); }

// Returns to the search for a first symbol. The counters and last_reject are kept for the caller,
// and so are freq and version, which the next detection overwrites.
void atsc3_bs_reset(atsc3_bs_detector* d)
{
    std::memset(d->ring.get(), 0, sizeof(sigmd_cf32) * static_cast<size_t>(d->ring_len));
    std::memset(d->pw.get(), 0, sizeof(float) * static_cast<size_t>(d->ring_len));
    std::memset(d->p1.get(), 0, sizeof(sigmd_cf32) * static_cast<size_t>(d->c));
    std::memset(d->p2.get(), 0, sizeof(sigmd_cf32) * static_cast<size_t>(d->b));
    d->seen = 0;
    d->recompute = 0;
    d->e1 = d->e2 = 0;
    d->r1_re = d->r1_im = d->r2_re = d->r2_im = 0;
    d->rot_idx = 0;
    d->best = 0;
    d->since = 0;
    d->best_r1_re = d->best_r1_im = 0;
    d->count = 0;
    d->fill = 0;
    std::memset(d->values, 0, sizeof(d->values));
}

// Returns the number of samples consumed. After an accepted bootstrap this can be less than n, and
// the caller goes on at x + i with the first sample after it; r is filled only then. An invalid
// bandwidth consumes all samples unprocessed.
int atsc3_bs_push(atsc3_bs_detector* d, const sigmd_cf32* x, int n, int bandwidth, atsc3_bs_result* r, int* accepted)
{
    *accepted = 0;
    if (bandwidth < 0 || bandwidth > 2)
        return n;
    int i = 0;
    while (i < n) {
        if (d->count > 0) {
            // Collecting the symbols after the first.
            const int take = d->l - d->fill < n - i ? d->l - d->fill : n - i;
            std::memcpy(d->sym.get() + d->fill, x + i, sizeof(sigmd_cf32) * static_cast<size_t>(take));
            d->fill += take;
            i += take;
            if (d->fill < d->l)
                break;
            const int inverted = atsc3_bs_next_symbol(d);
            d->fill = 0;
            d->phase_n += d->l;
            if (inverted) {
                // Must run before the reset, which clears the count and values it reads.
                const bool ok = atsc3_bs_finish(d, bandwidth, r);
                atsc3_bs_reset(d);
                if (ok) {
                    *accepted = 1;
                    return i;
                }
            } else if (d->count >= 16) {
                d->last_reject = ATSC3_BS_NO_INVERSION;
                atsc3_bs_reset(d);
            }
            continue;
        }
        const int64_t t = d->seen;
        const sigmd_cf32 s = x[i++];
        const float p = s.re * s.re + s.im * s.im;
        d->ring[t % d->ring_len] = s;
        d->pw[t % d->ring_len] = p;
        d->seen = t + 1;
        // B correlation: the newest sample against the one b earlier, rotated down one
        // carrier.
        const sigmd_cf32 w = d->rot[d->rot_idx];
        d->rot_idx = d->rot_idx + 1 == d->a ? 0 : d->rot_idx + 1;
        d->e2 += p;
        if (t >= 2 * d->b)
            d->e2 -= atsc3_bs_pw_at(d, t - 2 * d->b);
        sigmd_cf32 prod2{};
        if (t >= d->b)
            prod2 = atsc3_bs_mulc(atsc3_bs_mul(w, s), atsc3_bs_at(d, t - d->b));
        // Each slot holds the product from b samples ago, so adding the new one and subtracting
        // the slot slides the window in constant time. During warm-up the slots are zero.
        sigmd_cf32& slot2 = d->p2[t % d->b];
        d->r2_re += static_cast<double>(prod2.re) - slot2.re;
        d->r2_im += static_cast<double>(prod2.im) - slot2.im;
        slot2 = prod2;
        // C-A correlation at window position c - 1.
        if (t >= d->a + d->b) {
            const int64_t i0 = t - d->b - d->a, i1 = t - d->b;
            const sigmd_cf32 prod1 = atsc3_bs_mulc(atsc3_bs_at(d, i0), atsc3_bs_at(d, i1));
            sigmd_cf32& slot1 = d->p1[t % d->c];
            d->r1_re += static_cast<double>(prod1.re) - slot1.re;
            d->r1_im += static_cast<double>(prod1.im) - slot1.im;
            slot1 = prod1;
            d->e1 += static_cast<double>(atsc3_bs_pw_at(d, i0)) + atsc3_bs_pw_at(d, i1);
            // Subtracts only energy that was added before, which begins at t = a + b.
            if (t - d->c >= d->a + d->b)
                d->e1 -= static_cast<double>(atsc3_bs_pw_at(d, i0 - d->c)) + atsc3_bs_pw_at(d, i1 - d->c);
        }
        if (++d->recompute >= kAtsc3BsRecomputePeriod) {
            d->recompute = 0;
            atsc3_bs_recompute(d);
        }
        // Until l samples have been seen the windows do not span an entire symbol, so no metric is
        // formed.
        if (d->seen < d->l)
            continue;
        // The factor 0.0625 halves each of the two energies before squaring. This limits the
        // metric to about 1, reached when both repeats are perfect copies, and makes it
        // independent of signal level.
        const double den = 0.0625 * d->e1 * d->e1 * d->e2 * d->e2;
        const double r1 = d->r1_re * d->r1_re + d->r1_im * d->r1_im;
        const double r2 = d->r2_re * d->r2_re + d->r2_im * d->r2_im;
        const double m = den > 0 ? r1 * r2 / den : 0.0;
        if (m > d->best) {
            d->best = m;
            d->since = 0;
            d->best_r1_re = d->r1_re;
            d->best_r1_im = d->r1_im;
            continue;
        }
        // A maximum counts as the peak once 16 further samples fail to exceed it, so the peak lies
        // at t - 16.
        if (++d->since < 16)
            continue;
        if (d->best >= kAtsc3BsThreshold) {
            ++d->detections;
            d->last_peak = d->best;
            atsc3_bs_first_symbol(d, t - 16);
        } else {
            // A weak maximum is dropped, otherwise it would hide later, lower values and stop the
            // search from moving on.
            d->best = 0;
            d->since = 0;
        }
    }
    return i;
}
