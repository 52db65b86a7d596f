/*
 * Estimates what a receiver needs to know about an OFDM signal: channel response and delay, coarse
 * and fine frequency error, clock error and error power. The channel estimator comes first: the
 * caller writes a symbol's pilots into the slot from dvbt_chan_est_pilots, then calls
 * dvbt_chan_est, which answers for the symbol dy - 1 calls earlier, once pilots on both sides of
 * it are in. With the profile on, power delay profiles gathered on the way let dvbt_chan_est_adapt
 * narrow the interpolation filters to the paths found, and dvbt_chan_est_delay then reports that
 * arc's delay. The coarse frequency search, the pilot tracker, the MER accumulator and the cell
 * error functions stand apart from it and from one another, with state of their own or none.
 */
#include "dsp/ofdm_est.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/owned.h"
#include "dsp/cf32_math.h"
#include "dsp/chan_est.h"
#include "dsp/filter.h"

namespace {


// The % operator keeps the sign of a, so a negative remainder is lifted by m to give an index in
// 0..m-1: mod(-3, 8) is 5.
inline int mod(int64_t a, int m)
{
    int64_t r = a % m;
    return static_cast<int>(r < 0 ? r + m : r);
}

// Scattered pilots of phase y: the first grid element and how many.
int scattered_start(const dvbt_chan_estimator* s, int y)
{
    // With a first edge pilot, grid element 0 belongs to that pilot, so the scattered pilots of
    // phase 0 begin one period later, at dy.
    return (y == 0 && s->first_edge) ? s->dy : y;
}

// Counts carriers from the start in steps of dy * dx, leaving out the last edge carrier. With dx
// 3, dy 4, k_max 6816 and both edges set, phase 0 starts at carrier 12 and has 6803 / 12 + 1 = 567
// pilots, phase 1 starts at carrier 3 and has 568.
int scattered_count(const dvbt_chan_estimator* s, int y)
{
    return (s->k_max - s->last_edge - scattered_start(s, y) * s->dx) / (s->dy * s->dx) + 1;
}

// Adds the power of the windowed pilot grid's impulse response to the profile.
void profile_add(dvbt_chan_estimator* s)
{
    const int m = s->profile_size;
    // Only the first grid_size inputs are written. The rest keep the zeros from their allocation
    // and pad the transform, so nothing else may write to profile_in.
    for (int i = 0; i < s->grid_size; ++i) {
        s->profile_in[i].re = s->grid[i].re * s->profile_window[i];
        s->profile_in[i].im = s->grid[i].im * s->profile_window[i];
    }
    fft_calc(s->profile_fft, s->profile_out, s->profile_in, nullptr);
    for (int i = 0; i < m; ++i)
        s->profile[i] += s->profile_out[i].re * s->profile_out[i].re + s->profile_out[i].im * s->profile_out[i].im;
    ++s->profile_count;
}

// Wiener filters of ci for the paths within spread about delay centre (fractions of the
// useful symbol). A window about delay 0 as wide, when it still holds them, needs no turn
// of the pilots. Returns the width set.
float design_filters(const dvbt_chan_estimator* s, chan_interp* ci, float spread, float centre, float snr)
{
    // The symmetric window must reach the far end of the wanted one. Spread 0.1 about 0.02 covers
    // -0.03 to 0.07, so a window about 0 needs 2 * 0.02 + 0.1 = 0.14. It is taken if max_spread
    // allows that and the centre is within a quarter of the spread, here 0.025.
    const float even = std::max(spread, 2 * std::fabs(centre) + spread);
    const bool centred = even <= s->max_spread && std::fabs(centre) <= 0.25f * spread;
    chan_interp_set_params(ci, centred ? even : spread, centred ? 0.0f : -centre, snr);
    return centred ? even : spread;
}

float set_filters(dvbt_chan_estimator* s, float spread, float centre, float snr)
{
    // The request is remembered as asked for, not as design_filters widens it, so that
    // dvbt_chan_est can shift the delay and design again when the timing window moves.
    s->filters_adapted = 1;
    s->filter_delay = centre;
    s->filter_spread = spread;
    s->filter_snr = snr;
    return design_filters(s, s->interp, spread, centre, snr);
}

// How badly the magnitudes of the check carriers of the symbol just estimated miss those
// of the estimate with filters for this window (least squares, one gain).
double check_misfit(dvbt_chan_estimator* s, float spread, float centre, float snr)
{
    // Works on check_interp, so trying a window leaves the filters in use alone. Grid and oldest
    // stored symbol must belong together, which holds from one dvbt_chan_est that returned cells
    // until the next call.
    design_filters(s, s->check_interp, spread, centre, snr);
    chan_interp_freq(s->check_interp, s->check_out, s->grid, 0, s->k_max);
    const sigmd_cf32* cells = s->symbols + static_cast<size_t>(s->k_max + 1) * s->ring.oldest;
    double ab = 0, bb = 0, aa = 0;
    for (int i = 0; i < s->check_count; ++i) {
        const sigmd_cf32 y = cells[s->checks[i]], h = s->check_out[s->checks[i]];
        // Powers are compared, so the unknown phase of a check carrier does not matter.
        // Proportional powers give no misfit: a = 2, 4 and b = 1, 2 make aa 20, ab 10, bb 5 and 20
        // - 100 / 5 = 0.
        const double a = static_cast<double>(y.re) * y.re + static_cast<double>(y.im) * y.im;
        const double b = static_cast<double>(h.re) * h.re + static_cast<double>(h.im) * h.im;
        ab += a * b;
        bb += b * b;
        aa += a * a;
    }
    // the residual of a = g b with the best g
    return bb > 0 ? aa - ab * ab / bb : aa;
}

void ms_push(moving_sum* m, float v)
{
    // The value about to be overwritten leaves the sum first, so a push costs the same however
    // long the window is.
    m->sum -= m->slots[m->pos];
    m->slots[m->pos] = v;
    m->sum += v;
    m->pos = m->pos + 1 < m->size ? m->pos + 1 : 0;
    if (m->fill < m->size)
        ++m->fill;
    // the running sum drifts by rounding; rebuild it now and then
    if (++m->counter >= 1000000)
        moving_sum_reset(m);
}

}  // namespace

// ---------------------------------------------------------------------------
// Channel estimator

dvbt_chan_estimator* dvbt_chan_est_init(const dvbt_chan_est_setup* setup)
{
    const dvbt_chan_est_setup& c = *setup;
    // The last two carrier tests keep k_max + 1 carriers within n, which the zero padding in
    // dvbt_chan_est_delay depends on, and leave the grid at least three elements.
    if (c.dx < 1 || c.dx > 24 || c.dy < 1 || c.k_max < 2 * c.dx || c.n < 2 || c.bin0 < 0 || c.k_max >= c.n ||
        c.first_edge < 0 || c.first_edge > 1 || c.last_edge < 0 || c.last_edge > 1)
        return nullptr;
    // The memory starts zeroed and the owner calls dvbt_chan_est_end on every early return, so a
    // failed allocation further down releases whatever was already made.
    sigmd::COwned<dvbt_chan_estimator, &dvbt_chan_est_end> s{
        static_cast<dvbt_chan_estimator*>(sigmd_mallocz(sizeof(dvbt_chan_estimator)))};
    if (!s)
        return nullptr;
    s->dx = c.dx;
    s->dy = c.dy;
    s->k_max = c.k_max;
    s->first_edge = c.first_edge;
    s->last_edge = c.last_edge;
    s->n = c.n;
    s->bin0 = c.bin0;
    sigmd_assert((s->k_max % s->dx) == 0);
    // Sized for the phase with the most pilots, edges included. With dx 3, dy 4, k_max 6816 and
    // both edges this is 1 + 567 + 1 + 1 = 570.
    s->pilots_per_slot = s->first_edge + (s->k_max - s->last_edge - s->first_edge) / (s->dy * s->dx) + s->last_edge + 1;
    // Enough symbols for the target in the middle and dy - 1 on either side, so that each other
    // phase occurs once before it and once after. For dy 4 that is 7 slots with the target at
    // position 3.
    s->pilot_slots = 2 * s->dy - 1;
    // One element per dx carriers, both ends included: k_max 6816 and dx 3 give 2270 + 3 = 2273,
    // the same as 6816 / 3 + 1.
    s->grid_size = (s->k_max - s->dx - 1) / s->dx + 3;
    const size_t carriers = static_cast<size_t>(s->k_max) + 1;
    s->pilots = static_cast<sigmd_cf32*>(
        sigmd_mallocz(sizeof(sigmd_cf32) * static_cast<size_t>(s->pilot_slots) * s->pilots_per_slot));
    s->slot_symbol = static_cast<int32_t*>(sigmd_mallocz(sizeof(int32_t) * s->pilot_slots));
    s->slot_shift = static_cast<int32_t*>(sigmd_mallocz(sizeof(int32_t) * s->pilot_slots));
    s->symbols = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * carriers * s->dy));
    s->grid = static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * s->grid_size));
    // The estimator begins with this interpolator; dvbt_chan_est_set_window exchanges it for a
    // Wiener one when first called.
    s->interp = chan_interp_init(0, 1, s->dx);
    // The twiddles are kept because dvbt_chan_est also uses them as a table of n phase steps to
    // undo window moves.
    s->fft = fft_init(s->n, FFT_FLAG_INVERSE | FFT_FLAG_OUT_OF_PLACE | FFT_FLAG_KEEP_TWIDDLES);
    s->padded = static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * s->n));
    s->impulse = static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * s->n));
    s->window = static_cast<float*>(sigmd_malloc(sizeof(float) * carriers));
    if (!s->pilots || !s->slot_symbol || !s->slot_shift || !s->symbols || !s->grid || !s->interp || !s->fft ||
        !s->padded || !s->impulse || !s->window)
        return nullptr;
    s->twiddles = fft_get_twiddles(s->fft);
    hamming_window(s->window, static_cast<int>(carriers));
    // Negative means that no symbol has arrived yet; the first call to dvbt_chan_est puts its own
    // phase here.
    s->y_start = -1;
    return s.release();
}

// Also cleans up after a failed init and for estimators whose profile or checks were never set up,
// so members may still be null here.
void dvbt_chan_est_end(dvbt_chan_estimator* s)
{
    if (!s)
        return;
    fft_end(s->fft);
    chan_interp_end(s->interp);
    sigmd_free(s->window);
    sigmd_free(s->padded);
    sigmd_free(s->impulse);
    sigmd_free(s->pilots);
    sigmd_free(s->slot_symbol);
    sigmd_free(s->slot_shift);
    sigmd_free(s->symbols);
    sigmd_free(s->grid);
    fft_end(s->profile_fft);
    sigmd_free(s->profile_in);
    sigmd_free(s->profile_out);
    sigmd_free(s->profile_window);
    sigmd_free(s->profile);
    sigmd_free(s->checks);
    sigmd_free(s->check_out);
    chan_interp_end(s->check_interp);
    sigmd_free(s);
}

sigmd_cf32* dvbt_chan_est_pilots(dvbt_chan_estimator* s)
{
    // The slot the next dvbt_chan_est will take in. It must be filled before that call, in the
    // order first edge, scattered pilots, last edge. Once the FIFO is full this is the oldest
    // slot, so filling it destroys pilots that the last estimate used.
    return s->pilots + static_cast<size_t>(s->fifo.write) * s->pilots_per_slot;
}

const sigmd_cf32* dvbt_chan_est(dvbt_chan_estimator* s, sigmd_cf32* out, int* out_symbol, int* out_shift,
                                const sigmd_cf32* cells, int y, int pilot_count, int symbol, int shift)
{
    sigmd_assert(y >= 0 && y < s->dy);
    // The number depends on the phase: in a grid with dx 3, dy 4, k_max 6816 and both edges, phase
    // 0 brings 569 pilots and phase 1 brings 570.
    const int nb_pilots = s->first_edge + (s->k_max - s->last_edge - scattered_start(s, y) * s->dx) / (s->dy * s->dx) +
                          s->last_edge + 1;
    sigmd_assert(pilot_count == nb_pilots);
    // y_start is the phase of the oldest slot. Phases must follow one another without a gap, since
    // positions in the FIFO are worked out from y_start alone.
    if (s->y_start < 0)
        s->y_start = y;
    else
        sigmd_assert(((s->y_start + s->fifo.count) % s->dy) == y);

    const size_t carriers = static_cast<size_t>(s->k_max) + 1;
    // This ring holds just the last dy symbols, so once full its oldest entry is the symbol dy - 1
    // back, the same one as the target slot in the pilot FIFO.
    if (s->ring.count == s->dy) {
        s->ring.oldest = (s->ring.oldest + 1) % s->dy;
        --s->ring.count;
    }
    std::memcpy(s->symbols + carriers * s->ring.write, cells, sizeof(sigmd_cf32) * carriers);
    s->ring.write = (s->ring.write + 1) % s->dy;
    ++s->ring.count;

    // Dropping the oldest slot moves y_start on with it; the two must change together or pilots
    // land on the wrong grid elements.
    if (s->fifo.count == s->pilot_slots) {
        s->fifo.oldest = (s->fifo.oldest + 1) % s->pilot_slots;
        s->y_start = (s->y_start + 1) % s->dy;
        --s->fifo.count;
    }
    s->slot_symbol[s->fifo.write] = symbol;
    s->slot_shift[s->fifo.write] = shift;
    s->fifo.write = (s->fifo.write + 1) % s->pilot_slots;
    ++s->fifo.count;
    // The first 2 * dy - 2 calls only fill the FIFO: they return null and leave out, out_symbol
    // and out_shift untouched.
    if (s->fifo.count < s->pilot_slots)
        return nullptr;

    const int dy = s->dy;
    // Positions count from the oldest slot, 0, to the newest, 2 * dy - 2, wherever they lie in the
    // ring.
    auto slot = [&](int position) { return (s->fifo.oldest + position) % s->pilot_slots; };
    auto slot_pilots = [&](int position) {
        return s->pilots + static_cast<size_t>(slot(position)) * s->pilots_per_slot;
    };
    const int target = dy - 1;
    for (int i = 0; i < dy; ++i) {
        // The first position in the FIFO that holds phase i; unless it is the target, the same
        // phase comes again dy positions later.
        const int w = mod(i - s->y_start, dy);
        const int e0 = scattered_start(s, i);
        const int count = scattered_count(s, i);
        // The target's own pilots go into the grid unchanged. The edge pilots come from this slot
        // too, so the two ends of the grid need no interpolation in time.
        if (w == target) {
            const sigmd_cf32* p = slot_pilots(target);
            for (int q = 0; q < count; ++q)
                s->grid[e0 + dy * q] = p[s->first_edge + q];
            if (s->first_edge)
                s->grid[0] = p[0];
            if (s->last_edge)
                s->grid[s->grid_size - 1] = p[s->first_edge + count];
            continue;
        }
        const sigmd_cf32* a = slot_pilots(w) + s->first_edge;
        const sigmd_cf32* b = slot_pilots(w + dy) + s->first_edge;
        // Linear in time: the target lies dy - 1 - w after the earlier symbol and
        // w + 1 before the later one.
        const float f = static_cast<float>(dy - 1 - w) / static_cast<float>(dy);
        // A shift belongs to the symbol it came in with, so the moves after w up to the target
        // count for the earlier pilot and those after the target up to w + dy for the later one,
        // with opposite signs. For dy 4 and w 1 these are positions 2 and 3, then 4 and 5.
        int64_t before = 0, after = 0;
        for (int p = w + 1; p <= target; ++p)
            before -= s->slot_shift[slot(p)];
        for (int p = dy; p <= w + dy; ++p)
            after += s->slot_shift[slot(p)];
        for (int q = 0; q < count; ++q) {
            const int e = e0 + dy * q;
            sigmd_cf32 va = a[q], vb = b[q];
            if (before != 0 || after != 0) {
                // undo the phase ramps of the window moves between each symbol and the target
                const int64_t bin = static_cast<int64_t>(s->dx) * e + s->bin0;
                // The product is formed in 64 bits and reduced modulo n before it becomes a table
                // index, as it can be negative or far beyond n.
                va = cf32_mul_conj(va, s->twiddles[mod(before * bin, s->n)]);
                vb = cf32_mul_conj(vb, s->twiddles[mod(after * bin, s->n)]);
            }
            // For dy 4 and w 1, f is 2 / 4: the target at position 3 is midway between positions 1
            // and 5.
            s->grid[e].re = va.re + (vb.re - va.re) * f;
            s->grid[e].im = va.im + (vb.im - va.im) * f;
        }
    }
    if (s->profile_size && s->slot_shift[slot(target)] != 0) {
        // the window moved: the paths are elsewhere from this symbol on, and the filters
        // follow them there at once
        std::memset(s->profile, 0, sizeof(float) * s->profile_size);
        s->profile_count = 0;
        s->profile_calls = 0;
        s->arc_valid = 0;
        // The delay moves by the shift as a fraction of n, and set_filters stores the sum, so
        // several moves in a row add up. With arc_valid cleared, dvbt_chan_est_delay goes by the
        // impulse peak until the next adaptation.
        if (s->filters_adapted)
            set_filters(s, s->filter_spread,
                        s->filter_delay + static_cast<float>(s->slot_shift[slot(target)]) / static_cast<float>(s->n),
                        s->filter_snr);
    }
    // Neighbouring grids are built from largely the same slots, so one grid in dy goes into the
    // profile.
    if (s->profile_size && ++s->profile_calls >= s->dy) {
        s->profile_calls = 0;
        profile_add(s);
        // the first filters for the paths as soon as two grids show them
        if (!s->filters_adapted && s->profile_count >= 2)
            dvbt_chan_est_adapt(s);
    }
    chan_interp_freq(s->interp, out, s->grid, 0, s->k_max);
    *out_symbol = s->slot_symbol[slot(target)];
    *out_shift = s->slot_shift[slot(target)];
    // The cells stay in the ring and the next call copies its symbol over them, so the caller must
    // be done with them by then.
    return s->symbols + carriers * s->ring.oldest;
}

bool dvbt_chan_est_set_window(dvbt_chan_estimator* s, float spread, float centre, float snr)
{
    // The new interpolator is made before the old one is released, so on failure the estimator
    // goes on as it was. The centre is passed on with its sign unchanged, whereas design_filters
    // negates its own.
    if (!s->interp->wiener) {
        chan_interp* wiener = chan_interp_init(1, s->dx, 1);
        if (!wiener)
            return false;
        chan_interp_end(s->interp);
        s->interp = wiener;
    }
    chan_interp_set_params(s->interp, spread, centre, snr);
    return true;
}

bool dvbt_chan_est_profile_on(dvbt_chan_estimator* s, float max_spread)
{
    // A second call changes nothing, not even max_spread.
    if (s->profile_size)
        return true;
    int m = 1;
    // The next power of two that holds the grid: 2273 elements give a transform of 4096.
    while (m < s->grid_size)
        m *= 2;
    s->profile_fft = fft_init(m, FFT_FLAG_INVERSE | FFT_FLAG_OUT_OF_PLACE);
    s->profile_in = static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * m));
    s->profile_out = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * m));
    s->profile_window = static_cast<float*>(sigmd_malloc(sizeof(float) * s->grid_size));
    s->profile = static_cast<float*>(sigmd_mallocz(sizeof(float) * m));
    if (!s->profile_fft || !s->profile_in || !s->profile_out || !s->profile_window || !s->profile ||
        !dvbt_chan_est_set_window(s, max_spread, 0.0f, 100.0f)) {
        // Pointers are cleared as well as released, so that the call can be tried again and
        // dvbt_chan_est_end does not release them twice.
        fft_end(s->profile_fft);
        s->profile_fft = nullptr;
        sigmd_freep(&s->profile_in);
        sigmd_freep(&s->profile_out);
        sigmd_freep(&s->profile_window);
        sigmd_freep(&s->profile);
        return false;
    }
    hamming_window(s->profile_window, s->grid_size);
    s->max_spread = max_spread;
    // A nonzero profile_size is what the other methods take as the profile being on, so it is set
    // after everything it stands for is ready.
    s->profile_size = m;
    return true;
}

bool dvbt_chan_est_set_checks(dvbt_chan_estimator* s, const uint16_t* carriers, int count)
{
    for (int i = 0; i < count; ++i)
        if (carriers[i] > s->k_max)
            return false;
    // those on the pilot grid tell the windows apart no better than the grid does
    auto* checks = static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * static_cast<size_t>(count > 0 ? count : 1)));
    int kept = 0;
    for (int i = 0; checks && i < count; ++i)
        if (carriers[i] % s->dx != 0)
            checks[kept++] = carriers[i];
    auto* out = s->check_out ? s->check_out
                             : static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * (s->k_max + 1u)));
    chan_interp* ci = s->check_interp ? s->check_interp : chan_interp_init(1, s->dx, 1);
    // These two are stored even if another allocation failed: the estimator owns them from here
    // and a later call uses them again.
    s->check_out = out;
    s->check_interp = ci;
    if (!checks || !out || !ci) {
        sigmd_free(checks);
        return false;
    }
    // The old list goes only when its replacement is complete, so a failed call leaves the former
    // checks in force.
    sigmd_free(s->checks);
    s->checks = checks;
    s->check_count = kept;
    return true;
}

float dvbt_chan_est_adapt(dvbt_chan_estimator* s)
{
    const int m = s->profile_size;
    // Returns 0 and keeps the present filters when there is no new grid to go by.
    if (!m || !s->profile_count)
        return 0.0f;
    float* p = s->profile;
    // the noise floor: the median bin (most hold no path)
    auto* sorted = reinterpret_cast<float*>(s->profile_out);
    std::copy(p, p + m, sorted);
    std::nth_element(sorted, sorted + m / 2, sorted + m);
    const float floor = sorted[m / 2];
    float peak = 0.0f;
    for (int i = 0; i < m; ++i)
        peak = std::max(peak, p[i]);
    // paths: 25 dB below the strongest at most, and well above the noise
    const float threshold = std::max(peak * 3.2e-3f, 6.0f * floor);
    // the arc of bins that holds every one above the threshold: the complement of a gap
    // between two of them. The grid cannot tell a delay from one 1 / dx away, so of
    // the arcs no wider than the widest window the one nearest delay 0 (where the
    // timing keeps the paths) wins, else the narrowest.
    const int widest = static_cast<int>(s->max_spread * s->dx * m);
    int first = -1, last = -1;
    int start = 0, width = 0, best_gap = -1;
    int chosen_start = -1, chosen_width = 0, chosen_distance = INT32_MAX;
    constexpr int kMaxCandidates = 8;
    int candidates = 0, candidate_start[kMaxCandidates], candidate_width[kMaxCandidates];
    auto consider = [&](int gap_from, int gap_to) {
        // the gap runs from bin gap_from to gap_to (circularly, all of it when they are
        // the same); the arc is the rest
        const int gap = ((gap_to - gap_from - 1) % m + m) % m + 1;
        const int arc_start = gap_to, arc_width = m - gap;
        if (gap > best_gap) {
            best_gap = gap;
            start = arc_start;
            width = arc_width;
        }
        if (arc_width <= widest) {
            if (candidates < kMaxCandidates) {
                candidate_start[candidates] = arc_start;
                candidate_width[candidates++] = arc_width;
            }
            // Distance from delay 0 round the circle: an arc of width 4 from bin 14 of 16 has its
            // middle at bin 0, so its distance is 0.
            const int middle = (arc_start + arc_width / 2) % m;
            const int distance = std::min(middle, m - middle);
            if (distance < chosen_distance) {
                chosen_distance = distance;
                chosen_start = arc_start;
                chosen_width = arc_width;
            }
        }
    };
    for (int i = 0; i < m; ++i) {
        // Written as a negation so that a NaN bin is passed over too.
        if (!(p[i] > threshold))
            continue;
        // Bins with at most one weak bin between them are treated as one path; wider gaps are
        // offered as places to cut the circle.
        if (first < 0)
            first = i;
        else if (i - last > 2)
            consider(last, i);
        last = i;
    }
    // The gap across the end of the array, from the last strong bin round to the first. With a
    // single strong bin it is the whole circle.
    if (first >= 0)
        consider(last, first);
    // If no arc fits max_spread, the narrowest one, left by the widest gap, stays.
    if (chosen_start >= 0) {
        start = chosen_start;
        width = chosen_width;
    }
    const double noise = static_cast<double>(floor) * m;
    // bin b holds delay b / (dx M) of the useful symbol, modulo 1 / dx
    const float per_bin = 1.0f / (static_cast<float>(s->dx) * m);
    const float margin = 1.0f / 128;
    auto window = [&](int arc_start, int arc_width, float& spread, float& centre, float& snr) {
        // The margin goes on both sides, so a lone path gets 2 / 128, which is just the lower
        // limit of 1 / 64. std::clamp needs its limits in order, so max_spread must not be below 1
        // / 64.
        spread = std::clamp(arc_width * per_bin + 2 * margin, 1.0f / 64, s->max_spread);
        // Delays past half the ambiguity range count as negative. With dx 3 and m 4096, an arc of
        // width 10 from bin 4090 has its centre at 4095 / 12288, which becomes -1 / 12288.
        centre = (arc_start + 0.5f * arc_width) * per_bin;
        if (centre > 0.5f / s->dx)
            centre -= 1.0f / s->dx;
        // the grid's SNR: the power above the noise within the arc against the noise of
        // all bins
        double signal = 0;
        for (int i = 0; i <= arc_width; ++i)
            signal += std::max(0.0f, p[(arc_start + i) % m] - floor);
        // The ratio is kept between 1 and 10000, 0 to 40 dB; a floor of zero takes the upper end
        // and avoids the division.
        snr = noise > 0 ? static_cast<float>(std::clamp(signal / noise, 1.0, 1e4)) : 1e4f;
    };
    float spread = 0, centre = 0, snr = 0;
    const bool found = first >= 0 && peak > 0.0f;
    if (found)
        window(start, width, spread, centre, snr);
    if (found && s->check_count > 0 && candidates > 1) {
        // another window only where it fits clearly better: under noise the checks say
        // little and the window nearest delay 0 stays
        double best = 0.5 * check_misfit(s, spread, centre, snr);
        for (int c = 0; c < candidates; ++c) {
            if (candidate_start[c] == start && candidate_width[c] == width)
                continue;
            float cs = 0, cc = 0, cn = 0;
            window(candidate_start[c], candidate_width[c], cs, cc, cn);
            const double misfit = check_misfit(s, cs, cc, cn);
            if (misfit < best) {
                best = misfit;
                spread = cs;
                centre = cc;
                snr = cn;
            }
        }
    }
    // older grids count half at the next call
    for (int i = 0; i < m; ++i)
        p[i] *= 0.5f;
    // With the count at zero, another call before a new grid arrives returns 0 and does not halve
    // the profile again.
    s->profile_count = 0;
    if (!found)
        return 0.0f;
    const float width_set = set_filters(s, spread, centre, snr);
    // The delay of the arc itself is kept, even if the filters were centred on 0, because the
    // timing has to follow the paths.
    s->arc_delay = centre;
    s->arc_valid = 1;
    return width_set;
}

// Turns the estimate h into an impulse response and returns the delay negated, in samples. The
// response is computed even when the arc decides the result, as the caller may ask for it; it lies
// in the estimator's buffer until the next call.
int dvbt_chan_est_delay(dvbt_chan_estimator* s, const sigmd_cf32* h, const sigmd_cf32** impulse)
{
    const int carriers = s->k_max + 1;
    for (int k = 0; k < carriers; ++k) {
        s->padded[k].re = h[k].re * s->window[k];
        s->padded[k].im = h[k].im * s->window[k];
    }
    std::memset(s->padded + carriers, 0, sizeof(sigmd_cf32) * (s->n - carriers));
    fft_calc(s->fft, s->impulse, s->padded, nullptr);
    int best = 0;
    // Starting below zero lets bin 0 win when all powers are zero, which gives a delay of 0.
    float peak = -1.0f;
    for (int i = 0; i < s->n; ++i) {
        const float p = s->impulse[i].re * s->impulse[i].re + s->impulse[i].im * s->impulse[i].im;
        if (p > peak) {
            peak = p;
            best = i;
        }
    }
    if (impulse)
        *impulse = s->impulse;
    if (s->arc_valid)
        return -static_cast<int>(std::lrint(s->arc_delay * s->n));
    // Bins in the upper half are negative delays: bin 2040 of 2048 is -8, so the result is 8.
    const int d = best < s->n / 2 ? best : best - s->n;
    return -d;
}

// ---------------------------------------------------------------------------
// Coarse frequency search

ofdm_coarse_freq* ofdm_coarse_freq_init(const ofdm_coarse_freq_setup* setup)
{
    const ofdm_coarse_freq_setup& c = *setup;
    if (c.n < 1 || c.pilot_count < 1 || c.ref_count < 1 || !c.pilots || !c.refs || c.lowest < 0 ||
        c.highest < c.lowest)
        return nullptr;
    int top = 0;
    for (int i = 0; i < c.pilot_count; ++i)
        top = c.pilots[i] > top ? c.pilots[i] : top;
    for (int i = 0; i < c.ref_count; ++i)
        top = c.refs[i] > top ? c.refs[i] : top;
    if (static_cast<int64_t>(c.highest) + top >= c.n)
        return nullptr;  // a candidate would read past the spectrum
    sigmd::COwned<ofdm_coarse_freq, &ofdm_coarse_freq_end> s{
        static_cast<ofdm_coarse_freq*>(sigmd_mallocz(sizeof(ofdm_coarse_freq)))};
    if (!s)
        return nullptr;
    s->n = c.n;
    s->pilot_count = c.pilot_count;
    s->ref_count = c.ref_count;
    s->threshold = c.threshold;
    s->lowest = c.lowest;
    s->highest = c.highest;
    s->pilots = static_cast<uint16_t*>(sigmd_memdup(c.pilots, sizeof(uint16_t) * c.pilot_count));
    s->refs = static_cast<uint16_t*>(sigmd_memdup(c.refs, sizeof(uint16_t) * c.ref_count));
    s->sum = static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * c.n));
    // One spectrum for each of the last 16 symbols. It starts at zero, so subtracting an entry
    // that was never filled does no harm.
    s->history = static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * 16 * static_cast<size_t>(c.n)));
    s->previous = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * c.n));
    if (!s->pilots || !s->refs || !s->sum || !s->history || !s->previous)
        return nullptr;
    return s.release();
}

void ofdm_coarse_freq_end(ofdm_coarse_freq* s)
{
    if (!s)
        return;
    sigmd_free(s->pilots);
    sigmd_free(s->refs);
    sigmd_free(s->sum);
    sigmd_free(s->history);
    sigmd_free(s->previous);
    sigmd_free(s);
}

void ofdm_coarse_freq_set_coherent(ofdm_coarse_freq* s)
{
    // Both modes share sum and history, so this belongs before the first search; otherwise powers
    // and products stay mixed until 16 more symbols have replaced the old entries.
    s->coherent = 1;
}

// Takes one spectrum per call and returns the first carrier's bin once confirmed, -1 while
// undecided and -2 after too many failures.
int ofdm_coarse_freq_search(ofdm_coarse_freq* s, const sigmd_cf32* x)
{
    sigmd_cf32* hist = s->history + static_cast<size_t>(s->index) * s->n;
    if (s->coherent) {
        // the first symbol pairs with itself
        const sigmd_cf32* before = s->have_previous ? s->previous : x;
        for (int i = 0; i < s->n; ++i) {
            const sigmd_cf32 p = cf32_mul_conj(x[i], before[i]);
            // The sum over 16 symbols is kept up to date by adding the new product and taking off
            // the one it replaces, so the old history entry must be read before it is overwritten.
            s->sum[i].re += p.re - hist[i].re;
            s->sum[i].im += p.im - hist[i].im;
            hist[i] = p;
        }
        std::memcpy(s->previous, x, sizeof(sigmd_cf32) * s->n);
        s->have_previous = 1;
    } else {
        for (int i = 0; i < s->n; ++i) {
            const float p = x[i].re * x[i].re + x[i].im * x[i].im;
            s->sum[i].re -= hist[i].re;
            hist[i].re = p;
            s->sum[i].re += p;
        }
    }
    s->index = (s->index + 1) % 16;
    if (s->fill < 16)
        ++s->fill;
    // The first 15 calls only gather data.
    if (s->fill < 16)
        return -1;

    int best = s->lowest;
    float best_ratio = 0.0f;
    for (int c = s->lowest; c <= s->highest; ++c) {
        float sp = 0.0f, pi = 0.0f, sr = 0.0f;
        for (int i = 0; i < s->pilot_count; ++i) {
            sp += s->sum[s->pilots[i] + c].re;
            pi += s->sum[s->pilots[i] + c].im;
        }
        if (s->coherent) {
            // Pilot products that share one phase add in line, and others cancel, while the
            // reference carriers are added by magnitude. Products 1 and -1 thus give 0 on the
            // pilots but 2 on the references.
            sp = std::sqrt(sp * sp + pi * pi);
            for (int i = 0; i < s->ref_count; ++i) {
                const sigmd_cf32 v = s->sum[s->refs[i] + c];
                sr += std::sqrt(v.re * v.re + v.im * v.im);
            }
        } else {
            for (int i = 0; i < s->ref_count; ++i)
                sr += s->sum[s->refs[i] + c].re;
        }
        // Mean over the pilots against mean over the references, so lists of different length
        // compare fairly: 20 over 10 pilots and 10 over 10 references give 2. If both sums are
        // zero the NaN fails the comparison, and the lowest candidate stays.
        const float ratio = sp * static_cast<float>(s->ref_count) / (sr * static_cast<float>(s->pilot_count));
        if (ratio > best_ratio) {
            best_ratio = ratio;
            best = c;
        }
    }
    // A changed result is just noted; the four searches after it must agree and their mean ratio
    // reach the threshold. If the mean falls short, the count starts again with the same
    // candidate.
    if (best == s->best) {
        s->ratio_sum += best_ratio;
        if (++s->confirmations == 4) {
            if (s->ratio_sum * 0.25f >= s->threshold)
                return best;
            s->ratio_sum = 0.0f;
            s->confirmations = 0;
        }
    } else {
        s->ratio_sum = 0.0f;
        s->confirmations = 0;
        s->best = best;
    }
    // Every search without a result counts, and nothing here resets the count. The first search is
    // on call 16, so without success call 25 is the first to return -2, and later calls do so
    // until one succeeds.
    return ++s->failed >= 10 ? -2 : -1;
}

// ---------------------------------------------------------------------------
// Pilot tracker

ofdm_pilot_track* ofdm_pilot_track_init(const ofdm_pilot_track_setup* setup)
{
    const ofdm_pilot_track_setup& c = *setup;
    if (c.n < 1 || c.count < 1 || !c.positions || c.guard < 0 || (c.mer && c.pilots_per_window < 1))
        return nullptr;
    sigmd::COwned<ofdm_pilot_track, &ofdm_pilot_track_end> s{
        static_cast<ofdm_pilot_track*>(sigmd_mallocz(sizeof(ofdm_pilot_track)))};
    if (!s)
        return nullptr;
    s->cfg = c;
    s->positions = static_cast<uint16_t*>(sigmd_memdup(c.positions, sizeof(uint16_t) * c.count));
    // The copied configuration still points at the caller's table; it is turned to the tracker's
    // own copy, so the caller's need not outlive this call.
    s->cfg.positions = s->positions;
    s->previous = static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * c.count));
    // A nonzero entry leaves that pilot out of all sums; with zeros, every pilot takes part.
    s->skip = static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(c.count)));
    bool ok = s->positions && s->previous && s->skip;
    if (ok && c.mer) {
        // Rounded up to whole symbols: a window of 1000 pilots at 45 per symbol takes 23 symbols.
        const int symbols = (c.pilots_per_window + c.count - 1) / c.count;
        ok = moving_sum_init(&s->signal, symbols) == 0 && moving_sum_init(&s->diff, symbols) == 0 &&
             moving_sum_init(&s->pilots, symbols) == 0;
    }
    return ok ? s.release() : nullptr;
}

void ofdm_pilot_track_end(ofdm_pilot_track* s)
{
    if (!s)
        return;
    moving_sum_end(&s->signal);
    moving_sum_end(&s->diff);
    moving_sum_end(&s->pilots);
    sigmd_free(s->positions);
    sigmd_free(s->previous);
    sigmd_free(s->skip);
    sigmd_free(s);
}

void ofdm_pilot_track_update(ofdm_pilot_track* s, float* freq_step, float* clock_step, const sigmd_cf32* base,
                             int shift, float rotation)
{
    const ofdm_pilot_track_setup& c = s->cfg;
    const sigmd_cf32 rot{std::cos(rotation), std::sin(rotation)};
    // A moved window turns the pilots against the previous symbol, which would pass for noise, so
    // such symbols do not enter the MER sums. This must run before the loop below replaces the
    // previous pilots.
    if (c.mer && shift == 0 && s->have_previous) {
        double d = 0, sig = 0;
        int used = 0;
        for (int i = 0; i < c.count; ++i) {
            if (s->skip[i])
                continue;
            const sigmd_cf32 y = cf32_mul(base[s->positions[i]], rot);
            sigmd_cf32 p = s->previous[i];
            // In this mode a pilot may change sign from one symbol to the next, so the previous
            // value is taken with whichever sign lies nearer.
            if (c.half_plane && y.re * p.re + y.im * p.im < 0) {
                p.re = -p.re;
                p.im = -p.im;
            }
            const float er = y.re - p.re, ei = y.im - p.im;
            d += er * er + ei * ei;
            sig += y.re * y.re + y.im * y.im;
            ++used;
        }
        ms_push(&s->signal, static_cast<float>(sig));
        ms_push(&s->diff, static_cast<float>(d));
        ms_push(&s->pilots, static_cast<float>(used));
        s->mer_valid = 1;
    }

    const double phi = -2.0 * kSigmdPi * shift / c.n;
    double sw = 0, sy = 0, sxy = 0, sxx = 0, sx = 0;
    for (int i = 0; i < c.count; ++i) {
        if (s->skip[i])
            continue;
        const sigmd_cf32 y = base[s->positions[i]];
        const sigmd_cf32 z = cf32_mul(cf32_mul_conj(y, s->previous[i]), rot);
        // The squared magnitude of the product, so faded pilots have little say. On the first call
        // the stored pilots are zero and so is the weight.
        const double w = static_cast<double>(z.re) * z.re + static_cast<double>(z.im) * z.im;
        double a = std::atan2(z.im, z.re);
        const double g = static_cast<double>(s->positions[i]) - c.centre;
        if (shift != 0) {
            // Takes off the ramp that the window move put across the carriers, then wraps the
            // phase back to within pi of zero. With n 2048, shift 1 and g 0 the ramp is 1024 * -2
            // pi / 2048 = -pi.
            a -= (g + c.n / 2) * phi;
            a -= 2 * kSigmdPi * std::nearbyint(a / (2 * kSigmdPi));
        }
        if (c.half_plane)
            a -= kSigmdPi * std::nearbyint(a / kSigmdPi);
        sw += w;
        sy += a * w;
        sxy += a * w * g;
        sxx += g * g * w;
        // Weighted like the other sums, so that the common phase (the frequency
        // offset) does not leak into the slope when the pilots are not centred.
        sx += g * w;
        s->previous[i] = y;
    }
    *freq_step = 0.0f;
    *clock_step = 0.0f;
    // The first call has nothing to compare with and merely stores the pilots; both steps stay 0.
    if (!s->have_previous) {
        s->have_previous = 1;
        return;
    }
    if (!(sw > 0) || !(sxx > 0))
        return;  // no usable pilot: no correction rather than NaN
    const double mean = sy / sw;
    // Divides a phase per symbol into turns per sample over the full symbol, guard included. With
    // n 2048 and guard 512, a mean of 0.01 rad gives 0.01 / 16085, about 6.2e-7. The clock step
    // takes the slope over the carriers instead, with the mean phase removed first.
    const double per_symbol = (c.n + c.guard) * 2 * kSigmdPi;
    *freq_step = static_cast<float>(mean / per_symbol);
    *clock_step = static_cast<float>(-0.5 * (sxy - mean * sx) / sxx / per_symbol * c.n);
}

int ofdm_pilot_track_get_mer(const ofdm_pilot_track* s, float* mer_db, float* noise)
{
    *mer_db = 0.0f;
    *noise = 0.0f;
    if (!s->mer_valid)
        return 0;
    // The difference of two symbols carries the noise of both, hence the 0.5; amp squared takes
    // the pilots' own power level out of the ratio. A signal sum of 1600, amplitude 4/3 and
    // difference sum of 18 give 1600 / 16 = 100, which is 20 dB.
    const double amp = s->cfg.amplitude;
    *mer_db = static_cast<float>(10.0 * std::log10(s->signal.sum / (amp * amp * 0.5 * s->diff.sum)));
    *noise = static_cast<float>(0.5 * s->diff.sum / s->pilots.sum);
    return 1;
}

// ---------------------------------------------------------------------------
// MER accumulator

int mer_acc_init(mer_acc* acc, int n, mer_plot_sink* plot, int fft_size)
{
    // A count of zero or less is allowed and gives an accumulator without carriers. The period is
    // not set here, so the caller has to see to it before adding symbols.
    acc->n = n > 0 ? n : 0;
    acc->plot = plot;
    acc->fft_size = fft_size;
    acc->valid = 0;
    acc->counter = 0;
    acc->mean = 0.0f;
    // At least one element, so that null means a failed allocation.
    acc->sums = static_cast<float*>(sigmd_mallocz(sizeof(float) * (acc->n > 0 ? acc->n : 1)));
    acc->counts = static_cast<uint16_t*>(sigmd_mallocz(sizeof(uint16_t) * (acc->n > 0 ? acc->n : 1)));
    if (!acc->sums || !acc->counts) {
        mer_acc_end(acc);
        return -1;
    }
    return 0;
}

void mer_acc_add_symbol(mer_acc* acc, int symbols, int64_t time)
{
    // A period of 0 turns the automatic reports off; mer_acc_report can still be called directly.
    if (acc->period == 0)
        return;
    acc->counter += symbols;
    if (acc->counter >= acc->period)
        mer_acc_report(acc, time);
}

void mer_acc_report(mer_acc* acc, int64_t time)
{
    double sum = 0, count = 0;
    for (int i = 0; i < acc->n; ++i) {
        sum += acc->sums[i];
        count += acc->counts[i];
    }
    // Total over total, so carriers with more entries weigh more. If nothing was added, 0 / 0
    // gives NaN, just as having no carriers does.
    acc->mean = acc->n < 1 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(sum / count);
    acc->valid = 1;
    // The sink is handed the live arrays, which are zeroed as soon as it returns, so it must use
    // or copy them during the call.
    if (acc->plot)
        acc->plot->deliver(acc->plot, acc->sums, acc->counts, time, acc->fft_size, acc->n);
    acc->counter = 0;
    if (acc->n > 0) {
        std::memset(acc->sums, 0, sizeof(float) * acc->n);
        std::memset(acc->counts, 0, sizeof(uint16_t) * acc->n);
    }
}

void mer_acc_end(mer_acc* acc)
{
    acc->counter = 0;
    // With n at 0 a late report loops over nothing and does not touch the released arrays.
    acc->n = 0;
    sigmd_freep(&acc->sums);
    sigmd_freep(&acc->counts);
}

// ---------------------------------------------------------------------------
// Cell error power

sigmd_detail::cell_grid sigmd_detail::cell_grid_of(int k)
{
    // The square roots of 2, 10, 42 and 170, which scale QPSK, 16-QAM, 64-QAM and 256-QAM to unit
    // mean power.
    static const float kNorm[4] = {1.4142135f, 3.1622777f, 6.4807407f, 13.038405f};
    cell_grid g;
    // Brings the spacing of the points to 1; adding 0.5 then puts them on integers. For k 1 the
    // outer point 3 / 3.162 becomes 1.5 + 0.5 = 2, and its opposite becomes -1.
    g.s = 0.5f * kNorm[k];
    const float lim = static_cast<float>(1 << k);
    // half a spacing beyond the outermost points 1 - 2^k and 2^k, so that every
    // value rounds to a point of the grid
    g.lo = -lim + 0.500001f;
    g.hi = lim + 0.499999f;
    g.s2 = g.s * g.s;
    return g;
}

void sigmd_detail::cell_error_power_plain(float* out, const sigmd_cf32* cells, int n, int k, float scale)
{
    const cell_grid g = cell_grid_of(k);
    // Works in whole groups of four cells: for n 10, eight results are written and the last two
    // entries of out stay as they were.
    const int groups = n / 4;
    for (int i = 0; i < 4 * groups; ++i) {
        float e[2];
        const float v[2] = {cells[i].re, cells[i].im};
        for (int q = 0; q < 2; ++q) {
            float u = v[q] * g.s + 0.5f;
            u = u > g.lo ? u : g.lo;  // the vector max and min: NaN goes to the bound
            u = u < g.hi ? u : g.hi;
            // The distance to the nearest point of the grid on this axis, found without knowing
            // which point was sent, so a cell pushed past a decision boundary shows too small an
            // error.
            e[q] = u - std::nearbyint(u);
        }
        // Dividing by s2 returns the squared error from grid steps to the units of the cells.
        out[i] = (e[0] * e[0] + e[1] * e[1]) * scale / g.s2;
    }
}

void cell_error_power(float* out, const sigmd_cf32* cells, int n, int k, float scale)
{
    // k indexes the table of four norms in cell_grid_of.
    sigmd_assert(k >= 0 && k <= 3);
#if defined(__x86_64__) || defined(__i386__)
    // Chosen at run time by what the processor offers; the plain loop follows the vector one in
    // its clamping, so keep the two in step.
    if (sigmd_get_cpu_flags() & SIGMD_CPU_SSE2)
        return sigmd_detail::cell_error_power_sse2(out, cells, n, k, scale);
#endif
    sigmd_detail::cell_error_power_plain(out, cells, n, k, scale);
}
