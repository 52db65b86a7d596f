/*
 * Locks onto a stream whose symbols begin with a copy of their own tail, trying several lags and
 * guard lengths at once, then hands out whole symbols. While searching, corr_detect_process feeds
 * samples to analyse, which keeps a sliding correlation per Variant and records its peak once per
 * symbol period. stable judges the last five records, and detect fixes the result and realigns the
 * sample buffer. After that the same call only gathers symbols, until corr_detect_reset starts a
 * new search. Both phases share samples and pos: a ring as long as the longest period first, a
 * linear symbol buffer afterwards.
 */
#include "dsp/corr_detect.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>

#include "core/utils.h"
#include "dsp/cf32_math.h"

namespace {

// One guard length tried at its candidate's lag. Its counter runs freely modulo its own period, so
// the peak returns to the same position only when that period matches the stream; otherwise it
// drifts from one period to the next.
struct Variant {
    int32_t code;
    int32_t length;  // L
    int32_t period;  // L + N
    double s_re, s_im, e;
    int32_t counter;
    float best;
    int32_t best_pos;
    double best_re, best_im;
    int32_t history[CORR_DETECT_HISTORY];
    float quality[CORR_DETECT_HISTORY];  // |correlation| / energy at each peak
    int32_t history_count;
    // the plateau: where the quality comes near the last period's best, counted from the
    // last period's middle
    float near;      // quality threshold, 0 before the first period
    int32_t ref;     // the last period's middle
    int32_t low, high;
    int32_t middle[CORR_DETECT_HISTORY];
    int32_t width[CORR_DETECT_HISTORY];  // of each plateau, -1 when none was measured
};

// One correlation lag. Its guard lengths share the products and energies rings, since they sum the
// same values over windows of different length; the ring therefore has to hold the longest one.
struct Candidate {
    int32_t n;
    int32_t count;
    int32_t ring;  // longest guard
    int32_t write;
    sigmd_cf32* products;
    float* energies;
    Variant variant[CORR_DETECT_MAX_GUARDS];
};


} // namespace

struct corr_detect {
    int32_t window_counter;
    int32_t window;
    int32_t period;
    int32_t count;
    Candidate candidate[CORR_DETECT_MAX_CANDIDATES];
    int32_t detected;
    int32_t code;
    int32_t symbol;  // detected period
    float freq;
    sigmd_cf32* samples;  // the longest period; the symbol buffer once detected
    float* energies;
    int32_t length;
    int32_t pos;
    int32_t adjust;
    int32_t drop;
};

namespace {

void clear_variant(Variant& v)
{
    v.s_re = v.s_im = v.e = 0;
    v.counter = 0;
    // The metric |s| - e cannot exceed zero apart from rounding, so a start value of 0 would hide
    // nearly every peak.
    v.best = -FLT_MAX;
    v.best_pos = 0;
    v.best_re = v.best_im = 0;
    v.history_count = 0;
    v.near = 0;
    v.ref = 0;
    v.low = INT32_MAX;
    v.high = INT32_MIN;
}

int wrap(int x, int m)
{
    // The remainder takes the sign of x in C++, so -3 modulo 10 gives -3 and is lifted to 7.
    x %= m;
    return x < 0 ? x + m : x;
}

// Peaks below this correlation quality may be noise.
constexpr float kCorrWideQuality = 0.25f;

// Spread of five positions, each counted from the oldest and wrapped into half a period
// either way.
int spread_of(const int32_t* history, int period)
{
    int lo = 0, hi = 0;
    for (int i = 1; i < CORR_DETECT_HISTORY; ++i) {
        // With period 100 and positions 98, 99, 1, 0, 97 the offsets from the first are 1, 3, 2
        // and -1, a spread of 4 although the raw numbers lie 98 apart.
        const int d = wrap(history[i] - history[0] + period / 2, period) - period / 2;
        lo = d < lo ? d : lo;
        hi = d > hi ? d : hi;
    }
    return hi - lo;
}

// Five peaks within 15 samples of each other: the latest is the one to align to. Echoes
// inside the guard flatten the peak into a plateau as long as their delay, over which
// the maximum wanders: peaks spread over more than twice that but within the guard,
// on five strong plateaus no longer than twice the guard whose middles lie within 15
// samples (a 32nd of a long guard), give their latest middle. -1 when neither holds.
int stable(const Variant& v)
{
    const int peaks = spread_of(v.history, v.period);
    if (peaks <= 15)
        return v.history[CORR_DETECT_HISTORY - 1];
    // For a guard of 512, spreads of 16 to 30 and above 480 are rejected, and 31 to 480 go on to
    // the plateau test. Guards shorter than 34 leave no spread that passes here.
    if (peaks <= 30 || peaks > v.length * 15 / 16)
        return -1;
    for (int i = 0; i < CORR_DETECT_HISTORY; ++i)
        if (v.quality[i] < kCorrWideQuality || v.width[i] < 0 || v.width[i] > 2 * v.length)
            return -1;
    // the plateau's ends wander with the noise in proportion to its length
    if (spread_of(v.middle, v.period) <= std::max(15, v.length / 32))
        return v.middle[CORR_DETECT_HISTORY - 1];
    return -1;
}

void detect(corr_detect* det, const Candidate& c, const Variant& v, int latest)
{
    // The counter of the newest sample is period - 1, so k lies in 0 .. period - 1 and the symbol
    // buffer can never start out full.
    const int k = v.period - 1 - latest;  // samples after the peak: the next symbol's start
    // pos already points past the newest sample. The rotation brings the last k samples to the
    // front in time order, across the ring's end if need be: length 100, pos 10 and k 30 start at
    // index 80.
    std::rotate(det->samples, det->samples + wrap(det->pos - k, det->length), det->samples + det->length);
    det->pos = k;
    det->detected = 1;
    det->code = v.code;
    det->symbol = v.period;
    // An offset of f cycles per sample turns the product y conj(x) by -2 pi f n, hence the
    // negative divisor. The angle is only known within half a turn, so the result stays within 1 /
    // (2 n) either way.
    det->freq = static_cast<float>(std::atan2(v.best_im, v.best_re) / (-2 * kSigmdPi * c.n));
}

// Correlates one sample; true when a variant has just been detected.
bool analyse(corr_detect* det, sigmd_cf32 x)
{
    const float e = 0.5f * (x.re * x.re + x.im * x.im);
    det->samples[det->pos] = x;
    det->energies[det->pos] = e;
    for (int ci = 0; ci < det->count; ++ci) {
        Candidate& c = det->candidate[ci];
        const int j = wrap(det->pos - c.n, det->length);
        const sigmd_cf32 y = det->samples[j];
        const sigmd_cf32 p{y.re * x.re + y.im * x.im, y.im * x.re - y.re * x.im};  // y conj(x)
        const float o = e + det->energies[j];
        for (int vi = 0; vi < c.count; ++vi) {
            Variant& v = c.variant[vi];
            // The sample leaving this guard's window. For the longest guard it is the very slot at
            // c.write, so the subtraction must come before the new product is stored there.
            const int k = wrap(c.write - v.length, c.ring);
            v.s_re += static_cast<double>(p.re) - c.products[k].re;
            v.s_im += static_cast<double>(p.im) - c.products[k].im;
            v.e += static_cast<double>(o) - c.energies[k];
            // e averages the energies of both ends of the lag and thus bounds |s|. The metric
            // nears 0 where the window repeats exactly, and falls with the energy that does not
            // match.
            const float metric = static_cast<float>(std::sqrt(v.s_re * v.s_re + v.s_im * v.s_im) - v.e);
            if (metric > v.best) {
                v.best = metric;
                v.best_pos = v.counter;
                v.best_re = v.s_re;
                v.best_im = v.s_im;
            }
            // metric + e is |s| again, so this compares the current quality with the threshold
            // without a division. Positions are kept as offsets from ref, so a plateau may
            // straddle the counter's wrap.
            if (metric + v.e >= v.near * v.e && v.near > 0) {
                const int d = wrap(v.counter - v.ref + v.period / 2, v.period) - v.period / 2;
                v.low = d < v.low ? d : v.low;
                v.high = d > v.high ? d : v.high;
            }
        }
        c.products[c.write] = p;
        c.energies[c.write] = o;
        c.write = c.write + 1 == c.ring ? 0 : c.write + 1;
    }
    det->pos = det->pos + 1 == det->length ? 0 : det->pos + 1;
    for (int ci = 0; ci < det->count; ++ci) {
        Candidate& c = det->candidate[ci];
        for (int vi = 0; vi < c.count; ++vi) {
            Variant& v = c.variant[vi];
            if (++v.counter < v.period)
                continue;
            if (v.history_count == CORR_DETECT_HISTORY) {
                std::memmove(v.history, v.history + 1, sizeof(int32_t) * (CORR_DETECT_HISTORY - 1));
                std::memmove(v.quality, v.quality + 1, sizeof(float) * (CORR_DETECT_HISTORY - 1));
                std::memmove(v.middle, v.middle + 1, sizeof(int32_t) * (CORR_DETECT_HISTORY - 1));
                std::memmove(v.width, v.width + 1, sizeof(int32_t) * (CORR_DETECT_HISTORY - 1));
                --v.history_count;
            }
            // metric = |s| - e at the peak
            const double magnitude = std::sqrt(v.best_re * v.best_re + v.best_im * v.best_im);
            const double energy = magnitude - v.best;
            // Silence gives zero energy and so quality 0, which also turns off plateau tracking
            // for the next period, as near becomes 0.
            const float quality = energy > 0 ? static_cast<float>(magnitude / energy) : 0.0f;
            // With period 100, ref 95, low -4 and high 14 the middle is 95 + 5, wrapped to 0, and
            // the width is 18.
            const int middle = v.low <= v.high ? wrap(v.ref + (v.low + v.high) / 2, v.period) : v.best_pos;
            v.quality[v.history_count] = quality;
            v.middle[v.history_count] = middle;
            // The first period has no threshold and stores -1, so the plateau route in stable
            // needs at least six periods while steady peaks need five.
            v.width[v.history_count] = v.low <= v.high && v.near > 0 ? v.high - v.low : -1;
            v.history[v.history_count++] = v.best_pos;
            v.near = 0.85f * quality;
            v.ref = middle;
            v.low = INT32_MAX;
            v.high = INT32_MIN;
            v.best = -FLT_MAX;
            v.best_pos = 0;
            v.counter = 0;
            // The first variant to qualify, in candidate and then guard order, wins; the others
            // only finish their bookkeeping for this sample.
            if (!det->detected && v.history_count == CORR_DETECT_HISTORY) {
                const int peak = stable(v);
                if (peak >= 0)
                    detect(det, c, v, peak);
            }
        }
    }
    return det->detected;
}

} // namespace

corr_detect* corr_detect_init(const corr_detect_config* config)
{
    const corr_detect_config& cfg = *config;
    if (cfg.count < 1 || cfg.count > CORR_DETECT_MAX_CANDIDATES || cfg.window < 1 || cfg.period < cfg.window)
        return nullptr;
    int64_t longest = 0;
    for (int ci = 0; ci < cfg.count; ++ci) {
        const corr_detect_candidate& c = cfg.candidate[ci];
        if (c.fft_size < 1 || c.guard_count < 1 || c.guard_count > CORR_DETECT_MAX_GUARDS)
            return nullptr;
        for (int vi = 0; vi < c.guard_count; ++vi) {
            if (c.guard[vi] < 1 || c.guard[vi] > c.fft_size)
                return nullptr;
            // Summed in 64 bits, as two large int32 lengths could overflow before the limit below
            // is checked.
            const int64_t period = static_cast<int64_t>(c.guard[vi]) + c.fft_size;
            longest = period > longest ? period : longest;
        }
    }
    if (longest > (1 << 24))
        return nullptr;
    if (cfg.preset && (cfg.preset_candidate < 0 || cfg.preset_candidate >= cfg.count || cfg.preset_guard < 0 ||
                       cfg.preset_guard >= cfg.candidate[cfg.preset_candidate].guard_count))
        return nullptr;

    auto* det = static_cast<corr_detect*>(sigmd_mallocz(sizeof(corr_detect)));
    if (!det)
        return nullptr;
    det->window = cfg.window;
    det->period = cfg.period;
    det->count = cfg.count;
    det->length = static_cast<int32_t>(longest);
    det->samples = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(longest)));
    det->energies = static_cast<float*>(sigmd_malloc(sizeof(float) * static_cast<size_t>(longest)));
    bool ok = det->samples && det->energies;
    for (int ci = 0; ok && ci < cfg.count; ++ci) {
        const corr_detect_candidate& in = cfg.candidate[ci];
        Candidate& c = det->candidate[ci];
        c.n = in.fft_size;
        c.count = in.guard_count;
        for (int vi = 0; vi < c.count; ++vi) {
            c.variant[vi].code = in.code[vi];
            c.variant[vi].length = in.guard[vi];
            c.variant[vi].period = in.guard[vi] + in.fft_size;
            c.ring = in.guard[vi] > c.ring ? in.guard[vi] : c.ring;
        }
        c.products = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(c.ring)));
        c.energies = static_cast<float*>(sigmd_malloc(sizeof(float) * static_cast<size_t>(c.ring)));
        ok = c.products && c.energies;
    }
    if (!ok) {
        // Also frees a partly built detector: the zeroed allocation leaves pointers that were not
        // reached null.
        corr_detect_end(det);
        return nullptr;
    }
    corr_detect_reset(det);
    // Has to follow the reset, which clears the detection. Symbols are then cut from the first
    // sample on, with frequency 0; a later reset goes to searching, not back to the preset.
    if (cfg.preset) {
        const Variant& v = det->candidate[cfg.preset_candidate].variant[cfg.preset_guard];
        det->detected = 1;
        det->code = v.code;
        det->symbol = v.period;
    }
    return det;
}

void corr_detect_end(corr_detect* det)
{
    if (!det)
        return;
    for (Candidate& c : det->candidate) {
        sigmd_free(c.products);
        sigmd_free(c.energies);
    }
    sigmd_free(det->samples);
    sigmd_free(det->energies);
    sigmd_free(det);
}

void corr_detect_reset(corr_detect* det)
{
    det->detected = 0;
    det->code = -1;
    det->symbol = 0;
    det->freq = 0;
    det->pos = 0;
    det->drop = 0;
    std::memset(det->samples, 0, sizeof(sigmd_cf32) * static_cast<size_t>(det->length));
    std::memset(det->energies, 0, sizeof(float) * static_cast<size_t>(det->length));
    for (int ci = 0; ci < det->count; ++ci) {
        Candidate& c = det->candidate[ci];
        c.write = 0;
        std::memset(c.products, 0, sizeof(sigmd_cf32) * static_cast<size_t>(c.ring));
        std::memset(c.energies, 0, sizeof(float) * static_cast<size_t>(c.ring));
        for (int vi = 0; vi < c.count; ++vi)
            clear_variant(c.variant[vi]);
    }
}

int corr_detect_process(corr_detect* det, const sigmd_cf32** block, const sigmd_cf32* samples, int n)
{
    *block = nullptr;
    int used = 0;
    while (used < n && !det->detected) {
        // With window 1000 and period 4000, counts 0 to 999 are analysed and the next 3000 samples
        // are consumed without entering the ring. The count advances only while searching.
        const bool analysed = det->window_counter < det->window;
        if (++det->window_counter == det->period)
            det->window_counter = 0;
        const sigmd_cf32 x = samples[used++];
        if (analysed && analyse(det, x))
            break;
    }
    if (!det->detected)
        return used;
    // A negative request becomes a debt in drop, which carries over to later calls when this input
    // is too short to cover it.
    if (det->adjust < 0) {
        det->drop += -det->adjust;
        det->adjust = 0;
    } else if (det->adjust > 0 && used < n) {
        // Copies can only go in front of a symbol that has no samples yet; in the middle of one
        // the request is discarded. When no input is left it stays pending, as there is no sample
        // to repeat.
        if (det->pos == 0) {
            const int k = det->adjust < det->symbol ? det->adjust : det->symbol;
            for (int i = 0; i < k; ++i)
                det->samples[i] = samples[used];
            det->pos = k;
        }
        det->adjust = 0;
    }
    if (det->drop > 0) {
        const int k = det->drop < n - used ? det->drop : n - used;
        det->drop -= k;
        used += k;
    }
    // With symbol 1152, pos 1000 and 300 samples left, 152 are copied and the block is returned;
    // the caller passes the other 148 again.
    const int k = det->symbol - det->pos < n - used ? det->symbol - det->pos : n - used;
    std::memcpy(det->samples + det->pos, samples + used, sizeof(sigmd_cf32) * static_cast<size_t>(k > 0 ? k : 0));
    det->pos += k > 0 ? k : 0;
    used += k > 0 ? k : 0;
    if (det->pos == det->symbol) {
        det->pos = 0;
        *block = det->samples;
    }
    return used;
}

int corr_detect_get_position(const corr_detect* det)
{
    return det->detected ? det->code : -1;
}

float corr_detect_get_value(const corr_detect* det)
{
    // Stays 0 until a detection made by correlation.
    return det->freq;
}

void corr_detect_set_param(corr_detect* det, int adjust)
{
    // Replaces a request not yet taken up instead of adding to it. One made during the search
    // waits until a detection.
    det->adjust = adjust;
}
