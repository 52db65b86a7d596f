// Symbol engine of the ATSC 3.0 receiver: bootstrap search, then the preamble symbols
// (derotation, FFT window in the middle of the guard, pilot channel estimate, MER,
// equalisation with channel-state weights, frequency de-interleaving) and their L1.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "atsc3/atsc3_dec_internal.h"
#include "atsc3/atsc3_dec_txid.h"
#include "demod/sigmd_plot.h"
#include "core/utils.h"

namespace {

constexpr int kAtsc3RxFiOffsets = 1028;
// Largest window move between two frames that the pilot averages follow.
constexpr int kAtsc3RxMaxShift = 8;

int atsc3_rx_fi_bits(int fft) { return 13 + fft; }

// Frequency de-interleaving of symbol j's n data cells: move(to, from) takes cell from
// into position to. 8K and 16K write cell i to H(i) XOR o with H0 on even and H1 on odd
// symbols; 32K reads on even symbols and writes on odd ones; addresses at or above n
// are skipped.
template <class Move>
void atsc3_rx_fdi(const atsc3_demod_ctx* s, int fft, int j, int n, Move move)
{
    const int m = 1 << atsc3_rx_fi_bits(fft);
    const int o = s->fi_off[fft][(j & ~1) % kAtsc3RxFiOffsets];
    const uint16_t* fi = fft == 2 ? s->fi[2][0].get() : s->fi[fft][j & 1].get();
    const bool read = fft == 2 && !(j & 1);
    for (int i = 0, p = 0; i < m && p < n; ++i) {
        const int hv = fi[i] ^ o;
        if (hv >= n)
            continue;
        if (read)
            move(p, hv);
        else
            move(hv, p);
        ++p;
    }
}

// Ends the frame's symbol mode; the detector searches for the next bootstrap.
void atsc3_rx_end_frame(atsc3_demod_ctx* s)
{
    atsc3_fec_drain_all(s);  // the frame's blocks out before the next frame
    s->symbol_mode = 0;
    atsc3_bs_reset(s->bs.get());
}

// L1-Basic of the first preamble symbol: false when it fails (resynchronised).
bool atsc3_rx_l1_basic(atsc3_demod_ctx* s)
{
    const int mode = s->bs_res.v.l1b_fec_mode;
    const int n = atsc3_l1_cell_count(nullptr, 200, 1, mode);
    uint8_t bytes[25];
    if (n <= s->pre_first.n_data)
        atsc3_plot_cells(s, ATSC3_PLOT_KEY_L1_BASIC, s->cells.get(), n);
    if (n > s->pre_first.n_data || l1_fec_decode(s->l1dec.get(), bytes, 25, s->cells.get(), n, 1, mode) != 0 ||
        !atsc3_l1_crc_ok(s->l1dec.get(), bytes, 25)) {
        ++s->l1b_crc_error_count;
        atsc3_demod_resync(s);
        return false;
    }
    atsc3_l1_basic b{};
    if (atsc3_l1b_parse(&b, bytes) != 0) {
        atsc3_demod_resync(s);
        return false;
    }
    s->layout_changed = (b.papr_reduction & 1) != s->prev_papr || b.time_info_flag != s->prev_time_info;
    s->prev_papr = b.papr_reduction & 1;
    s->prev_time_info = b.time_info_flag;
    s->l1b_cells = n;
    // Later preamble symbols.
    const atsc3_symbol_geom& f = s->pre_first.g;
    const float boost = atsc3_preamble_structures[s->bs_res.v.preamble_structure / 5].boost_db;
    if (atsc3_rx_geom_init(&s->pre_rest, s, f.fft, b.preamble_reduced_carriers, -1, f.dx, boost, b.papr_reduction & 1,
                           ATSC3_SYM_PREAMBLE, 0) !=
        0) {
        atsc3_demod_resync(s);
        return false;
    }
    // The L1-Detail must fit the preamble; what is left carries subframe 0's cells.
    const int64_t total = static_cast<int64_t>(b.preamble_num_symbols - 1) * s->pre_rest.n_data +
                          s->pre_first.n_data - n;
    if (b.l1d_total_cells <= 0 || b.l1d_total_cells > total) {
        atsc3_demod_resync(s);
        return false;
    }
    s->preamble_plp_cells = static_cast<int32_t>(total - b.l1d_total_cells);
    s->pre_cells.reset();
    s->pre_cells = atsc3_alloc<atsc3_soft_cell>(static_cast<size_t>(total + n));
    s->pre_fill = 0;
    s->l1d_cells.reset();
    s->l1d_tmp.reset();
    s->l1d_cells = atsc3_alloc<atsc3_soft_cell>(static_cast<size_t>(b.l1d_total_cells));
    s->l1d_tmp = atsc3_alloc<atsc3_soft_cell>(static_cast<size_t>(b.l1d_total_cells));
    if (!s->l1d_cells || !s->l1d_tmp || !s->pre_cells) {
        atsc3_demod_resync(s);
        return false;
    }
    s->l1d_fill = 0;
    s->pending_l1b = b;
    return true;
}

// L1-Detail once its cells are in: false when it fails (resynchronised).
bool atsc3_rx_l1_detail(atsc3_demod_ctx* s)
{
    const atsc3_l1_basic& b = s->pending_l1b;
    const int cells = b.l1d_total_cells;
    const atsc3_soft_cell* src = s->l1d_cells.get();
    if (b.preamble_num_symbols > 1) {
        atsc3_l1d_unspread(s->l1d_tmp.get(), s->l1d_cells.get(), cells, b.preamble_num_symbols);
        src = s->l1d_tmp.get();
    }
    const int k = b.l1d_size_bytes;
    const atsc3_buf<uint8_t> bytes = atsc3_alloc<uint8_t>(static_cast<size_t>(k));
    if (!bytes) {
        atsc3_demod_resync(s);
        return false;
    }
    atsc3_plot_cells(s, ATSC3_PLOT_KEY_L1_DETAIL, src, cells);
    if (l1_fec_decode(s->l1dec.get(), bytes.get(), k, src, cells, 0, b.l1d_fec_mode) != 0 ||
        !atsc3_l1_crc_ok(s->l1dec.get(), bytes.get(), k)) {
        ++s->l1d_crc_error_count;
        atsc3_demod_resync(s);
        return false;
    }
    atsc3_l1_detail d{};
    if (atsc3_l1d_parse(&d, bytes.get(), k, &b) != 0) {
        atsc3_demod_resync(s);
        return false;
    }
    atsc3_buf<int32_t> capacity = atsc3_alloc<int32_t>(static_cast<size_t>(d.num_subframes));
    if (!capacity || atsc3_l1d_layout(capacity.get(), &b, &d, s->preamble_plp_cells) != 0) {
        atsc3_l1d_free(&d);
        atsc3_demod_resync(s);
        return false;
    }
    s->capacity = std::move(capacity);
    atsc3_l1d_free(&s->l1.l1d);
    d.frame_start_sample = s->frame_start;
    s->l1.bs = s->bs_res.v;
    s->l1.l1b = b;
    s->l1.l1d = d;
    s->l1_valid = 1;
    return true;
}

// Averages for the pilot grid of geometry g (Dy phases) at n inputs, unset.
bool atsc3_rx_avgset_init(atsc3_rx_avgset* set, const atsc3_symbol_geom& g, int dy, int n, bool own_stats)
{
    *set = {};
    set->entries = (g.noc - 2) / g.dx + 2;
    set->dy = dy;
    set->own_stats = own_stats;
    for (int in = 0; in < n; ++in) {
        atsc3_rx_avg& ta = set->ta[in];
        ta.avg = atsc3_allocz<sigmd_cf32>(static_cast<size_t>(set->entries));
        ta.hist = atsc3_allocz<sigmd_cf32>(2 * static_cast<size_t>(set->entries));
        if (!ta.avg || !ta.hist)
            return false;
        for (float& v : ta.var)
            v = PILOT_AVG_UNSET;
    }
    return true;
}

// The averages of preamble symbol j (the first or a later one), made again when its
// geometry differs from the last frame's; null when they cannot be made.
atsc3_rx_avgset* atsc3_rx_pre_avgs(atsc3_demod_ctx* s, int j, const atsc3_rx_geom& r)
{
    atsc3_rx_avgset* set = &s->pre_avgs[j == 0 ? 0 : 1];
    const int32_t key[4] = {r.g.fft + 1, r.g.noc, r.g.dx, static_cast<int32_t>(std::lround(r.a_sp * 1e4f))};
    if (set->ta[0].avg && std::memcmp(key, set->key, sizeof(key)) == 0)
        return set;
    if (!atsc3_rx_avgset_init(set, r.g, 1, s->sym2 ? 2 : 1, true)) {
        *set = {};
        return nullptr;
    }
    std::memcpy(set->key, key, sizeof(key));
    return set;
}

// A symbol's raw pilot estimates hp (phase ph of an ordinary symbol, 0 in the preamble)
// enter their averages and become them; the averages' error power in units of one
// pilot's noise. The scattered pilots of every phase lie on the grid of Dx: entry k / Dx
// holds carrier k, the last entry the upper edge.
double atsc3_rx_average(atsc3_demod_ctx* s, atsc3_rx_avgset* set, int in, const atsc3_rx_geom& r, int ph,
                        sigmd_cf32* hp)
{
    const int dx = r.g.dx, entries = set->entries;
    atsc3_rx_avg& ta = set->ta[in];
    pilot_avg_stats* stats_of = set->own_stats ? &set->own[in] : &s->ta_stats[in];
    sigmd_cf32* avg = ta.avg.get();
    sigmd_cf32* h1 = ta.hist.get();
    sigmd_cf32* h2 = h1 + entries;
    // a window moved by c samples turns carrier i by exp(j 2 pi c (k0 + i) / FFT)
    const int n_fft = 8192 << r.g.fft, noc = r.g.noc, k0 = (n_fft - noc + 1) / 2;
    auto move = [&](double c) {
        const double w = 2.0 * M_PI * c / n_fft;
        for (int e = 0; e < entries; ++e) {
            const double t = w * (k0 + (e == entries - 1 ? noc - 1 : e * dx));
            const float cr = static_cast<float>(std::cos(t)), ci = static_cast<float>(std::sin(t));
            for (sigmd_cf32* x : {&avg[e], &h1[e], &h2[e]})
                *x = {x->re * cr - x->im * ci, x->re * ci + x->im * cr};
        }
    };
    if (s->track.applied != 0)
        move(s->track.applied);
    // Averages of an earlier frame: the window may have moved since by whole samples
    // (other subframes' corrections, the bootstrap's timing); the slope against this
    // symbol's pilots says by how many.
    const bool started = ta.var[ph] < PILOT_AVG_UNSET;
    if (started && ta.frame != s->frame_start) {
        const int c =
            pilot_avg_common_shift(avg, dx, r.pilots.get() + 1, hp + 1, r.n_pilots - 2, n_fft, kAtsc3RxMaxShift);
        if (c != 0)
            move(c);
    }
    ta.frame = s->frame_start;
    // the channel's common turn since this phase's last symbol leaves every average
    if (started) {
        const sigmd_cf32 z = pilot_avg_common_turn(avg, dx, r.pilots.get() + 1, hp + 1, r.n_pilots - 2);
        pilot_avg_turn(avg, entries, z);
        pilot_avg_turn(ta.hist.get(), 2 * entries, z);
    }
    double step = pilot_avg_step(stats_of);
    if (set->own_stats && step >= PILOT_AVG_STEP_UNKNOWN && s->subs) {
        // Until the preamble's own walk is measured, the subframes' walk over the
        // repeats a frame holds of theirs.
        int repeats = 0;
        for (int i = 0; i < s->n_subs; ++i)
            repeats += (s->subs[i].symbols + s->subs[i].dy - 1) / s->subs[i].dy;
        step = std::min(PILOT_AVG_STEP_UNKNOWN, pilot_avg_step(&s->ta_stats[in]) * repeats);
    }
    const bool stats = ta.hist_n[ph] >= 2;
    const float a = pilot_avg_gain(&ta.var[ph], step);
    double d1 = 0, d2 = 0;
    int n = 0;
    for (int i = 1; i + 1 < r.n_pilots; ++i) {
        const int e = r.pilots[i] / dx;
        pilot_avg_carrier(&avg[e], &h1[e], &h2[e], &hp[i], a, stats, &d1, &d2);
        n += stats;
    }
    ta.hist_n[ph] = std::min(2, ta.hist_n[ph] + 1);
    pilot_avg_stats_add(stats_of, d1, d2, n);
    // the edge pilots come with every symbol
    const float ae = pilot_avg_gain(&ta.var[4], step / set->dy);
    for (const int i : {0, r.n_pilots - 1}) {
        const int e = i == 0 ? 0 : entries - 1;
        sigmd_cf32 unused = avg[e];
        pilot_avg_carrier(&avg[e], &unused, &unused, &hp[i], ae, false, &d1, &d2);
    }
    return ta.var[ph];
}

// One input's symbol samples through derotation (from phase, carried on), the FFT
// window moved by the timing correction and the pilot estimate: the carriers of the
// occupied band in bins, the channel estimate in spec. With set given the pilots (phase
// ph of an ordinary symbol) are averaged over the symbols in the averages of input in;
// the result is the averages' error power in units of one pilot's noise (1 without
// averaging).
double atsc3_rx_spectrum(atsc3_demod_ctx* s, const atsc3_rx_geom& r, sigmd_cf32* sym, double& phase, sigmd_cf32* bins,
                         sigmd_cf32* spec, atsc3_rx_avgset* set, int in, int ph)
{
    const atsc3_symbol_geom& g = r.g;
    const int fft = g.fft, n = 8192 << fft, gi = s->gi, noc = g.noc, half = (noc - 1) / 2;
    // Derotation, the phase carried on: taken exactly every 64 samples and turned by the
    // step (in double) in between.
    const double step = -2.0 * M_PI * s->freq, step_c = std::cos(step), step_s = std::sin(step);
    for (int t0 = 0; t0 < s->sym_len; t0 += 64) {
        const int t1 = std::min(t0 + 64, s->sym_len);
        double cd = std::cos(phase), sd = std::sin(phase);
        for (int t = t0; t < t1; ++t) {
            const float c = static_cast<float>(cd), sn = static_cast<float>(sd);
            const sigmd_cf32 v = sym[t];
            sym[t] = {v.re * c - v.im * sn, v.re * sn + v.im * c};
            const double nc = cd * step_c - sd * step_s;
            sd = cd * step_s + sd * step_c;
            cd = nc;
        }
        phase = std::remainder(phase + step * (t1 - t0), 2.0 * M_PI);
    }
    // Window from the middle of the guard, rotated so that no phase slope results, moved
    // by the timing correction.
    const int gw = gi + s->track.applied;
    std::memcpy(bins, sym + gw, sizeof(sigmd_cf32) * static_cast<size_t>(n - gw / 2));
    std::memcpy(bins + n - gw / 2, sym + gw - gw / 2, sizeof(sigmd_cf32) * static_cast<size_t>(gw / 2));
    fft_calc(s->fft[fft].get(), spec, bins, nullptr);
    for (int k = 0; k < noc; ++k)
        bins[k] = spec[(k - half + n) & (n - 1)];
    // Channel estimate at the pilots, interpolated.
    sigmd_cf32* hp = spec + noc;  // pilot estimates; the buffer holds both
    for (int i = 0; i < r.n_pilots; ++i) {
        const float a = r.pilot_ref[i];
        const sigmd_cf32 v = bins[r.pilots[i]];
        hp[i] = {v.re / a, v.im / a};
    }
    const double est = set && set->ta[in].avg ? atsc3_rx_average(s, set, in, r, ph, hp) : 1.0;
    chan_interp_freq(r.ci.get(), spec, hp, r.first, noc - 1);
    return est;
}

// The symbol in s->sym (and s->sym2) through derotation, FFT, channel estimate, MER and
// equalisation into s->cells, de-interleaved as symbol j when fi is set. Two inputs
// are combined by their estimates. mer clear keeps the noise estimate. set and ph: the
// averages and phase of a symbol whose pilots are averaged over the symbols, each
// input's apart.
void atsc3_rx_demod(atsc3_demod_ctx* s, const atsc3_rx_geom& r, int j, bool fi_on, bool mer = true,
                    atsc3_rx_avgset* set = nullptr, int ph = 0)
{
    const atsc3_symbol_geom& g = r.g;
    const int fft = g.fft;
    double phase2 = s->phase;
    const double est = atsc3_rx_spectrum(s, r, s->sym.get(), s->phase, s->bins.get(), s->spec.get(), set, 0, ph);
    const sigmd_cf32* y = s->bins.get();  // carriers of the occupied band
    const sigmd_cf32* h = s->spec.get();
    const sigmd_cf32 *y2 = nullptr, *h2 = nullptr;
    if (s->sym2) {
        atsc3_rx_spectrum(s, r, s->sym2.get(), phase2, s->bins2.get(), s->spec2.get(), set, 1, ph);
        y2 = s->bins2.get();
        h2 = s->spec2.get();
    }
    // the tracking follows input 0 once both inputs took this symbol's frequency
    atsc3_track_symbol(s, r, y, h);
    // MER on the base continual pilots.
    double sig = 0, noise = 0;
    const float acp = ATSC3_CP_AMPLITUDE, a = r.a_sp;
    for (int i = 0; i < g.cp_base; ++i) {
        const int k = g.cp[i];
        const float ref = s->prbs[k] ? -acp : acp;
        const float er = y[k].re - ref * h[k].re, ei = y[k].im - ref * h[k].im;
        sig += static_cast<double>(h[k].re) * h[k].re + static_cast<double>(h[k].im) * h[k].im;
        noise += static_cast<double>(er) * er + static_cast<double>(ei) * ei;
    }
    if (g.cp_base > 0 && mer) {
        sig /= g.cp_base;
        noise /= g.cp_base * (1.0 + (2.0 / 3.0) * (acp / a) * (acp / a) * est);
        if (!s->mer_valid) {
            s->noise = noise;
            s->signal = sig;
            s->mer_valid = 1;
        } else {
            s->noise = 0.9 * s->noise + 0.1 * noise;
            s->signal = 0.9 * s->signal + 0.1 * sig;
        }
    }
    // A cell's noise holds the estimate's error as well: (2/3) est / A^2 of the noise
    // between two pilots, on a cell of unit power.
    const double w0 = s->noise > 0 ? std::min(1.0 / s->noise, 100000.0) : 100000.0;
    const double w = w0 / (1.0 + (2.0 / 3.0) * est / (a * a));
    // Equalised data cells, de-interleaved.
    atsc3_soft_cell* eq = s->eq.get();
    for (int p = 0; p < r.n_data; ++p) {
        const int k = r.data_pos[p];
        float hh = h[k].re * h[k].re + h[k].im * h[k].im;
        float zr = y[k].re * h[k].re + y[k].im * h[k].im, zi = y[k].im * h[k].re - y[k].re * h[k].im;
        if (h2) {
            hh += h2[k].re * h2[k].re + h2[k].im * h2[k].im;
            zr += y2[k].re * h2[k].re + y2[k].im * h2[k].im;
            zi += y2[k].im * h2[k].re - y2[k].re * h2[k].im;
        }
        if (hh > 0) {
            eq[p] = {zr / hh, zi / hh, static_cast<float>(hh * w)};
        } else {
            eq[p] = {0.0f, 0.0f, 0.0f};
        }
    }
    if (!fi_on) {
        std::memcpy(s->cells.get(), eq, sizeof(atsc3_soft_cell) * static_cast<size_t>(r.n_data));
        return;
    }
    atsc3_rx_fdi(s, fft, j, r.n_data, [&](int to, int from) { s->cells[to] = eq[from]; });
}

// Pilot values of carriers first, first + period, ... below noc - 1 into hp[1 ..], with
// carrier 0 and noc - 1 around them, measured or (edges clear) their neighbours' values.
void atsc3_rx_stream_pilots(const sigmd_cf32* y, const uint8_t* prbs, float a, int first, int period, int noc,
                            bool edges, sigmd_cf32* hp)
{
    auto value = [&](int k) {
        const float ref = prbs[k] ? -a : a;
        return sigmd_cf32{y[k].re / ref, y[k].im / ref};
    };
    int n = 1;
    for (int k = first; k < noc - 1; k += period)
        hp[n++] = value(k);
    hp[0] = edges ? value(0) : hp[1];
    hp[n] = edges ? value(noc - 1) : hp[n - 1];
}

// A symbol of a two-stream subframe at two inputs: the four estimates H[r][t], then
// zero forcing into cell pairs (two soft cells per data carrier), de-interleaved as
// symbol j when fi_on is set. Ordinary symbols with Walsh-Hadamard pilots keep the sum
// estimate E_r of their even symbol and split it with the next odd one.
void atsc3_rx_demod_two(atsc3_demod_ctx* s, const atsc3_rx_subframe& sub, const atsc3_rx_geom& r, int l,
                        bool boundary, int j, bool fi_on)
{
    const atsc3_symbol_geom& g = r.g;
    const int noc = g.noc, n = 8192 << g.fft;
    sigmd_cf32* const mh = s->mimo_h.get();
    sigmd_cf32* hs[2][2] = {{mh, mh + 32768}, {mh + 2 * 32768, mh + 3 * 32768}};
    sigmd_cf32* e[2] = {mh + 4 * 32768, mh + 5 * 32768};
    sigmd_cf32* hp = mh + 6 * 32768;
    // the stored even estimates follow a moved window
    if (const int c = s->track.applied; c != 0) {
        const int k0 = (n - noc + 1) / 2;
        const double w = 2.0 * M_PI * c / n;
        for (sigmd_cf32* v : e)
            for (int i = 0; i < noc; ++i) {
                const double ph = w * (k0 + i);
                const float cr = static_cast<float>(std::cos(ph)), ci = static_cast<float>(std::sin(ph));
                v[i] = {v[i].re * cr - v[i].im * ci, v[i].re * ci + v[i].im * cr};
            }
    }
    double phase2 = s->phase;
    atsc3_rx_spectrum(s, r, s->sym.get(), s->phase, s->bins.get(), s->spec.get(), nullptr, 0, 0);
    atsc3_rx_spectrum(s, r, s->sym2.get(), phase2, s->bins2.get(), s->spec2.get(), nullptr, 1, 0);
    const sigmd_cf32* y[2] = {s->bins.get(), s->bins2.get()};
    const sigmd_cf32* one[2] = {s->spec.get(), s->spec2.get()};  // the single-stream estimates
    auto split = [&](int in, const sigmd_cf32* f0, const sigmd_cf32* f1) {
        for (int k = 0; k < noc; ++k) {
            const sigmd_cf32 u = f0[k], v = f1[k];
            hs[in][0][k] = {0.5f * (u.re + v.re), 0.5f * (u.im + v.im)};
            hs[in][1][k] = {0.5f * (u.re - v.re), 0.5f * (u.im - v.im)};
        }
    };
    const sigmd_cf32* timing = hs[0][0];
    for (int in = 0; in < 2; ++in) {
        if (boundary) {
            // stream 0 plus stream 1 on even multiples of Dx, minus on odd ones; the
            // edges by the symbol's parity
            sigmd_cf32* f1 = hs[in][1];
            const int dx = g.dx;
            atsc3_rx_stream_pilots(y[in], s->prbs.get(), r.a_sp, 2 * dx, 2 * dx, noc, !(l & 1), hp);
            chan_interp_freq(sub.cib2.get(), e[in], hp, 2 * dx, noc - 1);
            atsc3_rx_stream_pilots(y[in], s->prbs.get(), r.a_sp, dx, 2 * dx, noc, l & 1, hp);
            chan_interp_freq(sub.cib2.get(), f1, hp, dx, noc - 1);
            split(in, e[in], f1);
        } else if (sub.null_pilots) {
            const int p = g.dx * g.dy, base = g.dx * (l % g.dy);
            const int sn = g.dy == 2 ? ((l + 1) >> 1) & 1 : l & 1;
            for (int st = 0; st < 2; ++st) {
                const int first = base + (sn ^ st) * p;
                atsc3_rx_stream_pilots(y[in], s->prbs.get(), r.a_sp * 1.4142135f, first ? first : 2 * p, 2 * p, noc,
                                       false, hp);
                chan_interp_freq(sub.ci2.get(), hs[in][st], hp, first ? first : 2 * p, noc - 1);
            }
        } else if (!(l & 1)) {
            std::memcpy(e[in], one[in], sizeof(sigmd_cf32) * static_cast<size_t>(noc));
            timing = one[0];
        } else {
            split(in, e[in], one[in]);
        }
    }
    atsc3_track_symbol(s, r, y[0], timing);
    const double noise = s->noise;
    const double w = noise > 0 ? std::min(1.0 / noise, 100000.0) : 100000.0;
    atsc3_soft_cell* eq = s->eq.get();
    for (int q = 0; q < r.n_data; ++q) {
        const int k = r.data_pos[q];
        double a = 0, b = 0, qr = 0, qi = 0, z0r = 0, z0i = 0, z1r = 0, z1i = 0;
        for (int in = 0; in < 2; ++in) {
            const sigmd_cf32 h0 = hs[in][0][k], h1 = hs[in][1][k], v = y[in][k];
            a += static_cast<double>(h0.re) * h0.re + static_cast<double>(h0.im) * h0.im;
            b += static_cast<double>(h1.re) * h1.re + static_cast<double>(h1.im) * h1.im;
            qr += static_cast<double>(h0.re) * h1.re + static_cast<double>(h0.im) * h1.im;
            qi += static_cast<double>(h0.re) * h1.im - static_cast<double>(h0.im) * h1.re;
            z0r += static_cast<double>(h0.re) * v.re + static_cast<double>(h0.im) * v.im;
            z0i += static_cast<double>(h0.re) * v.im - static_cast<double>(h0.im) * v.re;
            z1r += static_cast<double>(h1.re) * v.re + static_cast<double>(h1.im) * v.im;
            z1i += static_cast<double>(h1.re) * v.im - static_cast<double>(h1.im) * v.re;
        }
        const double d = a * b - (qr * qr + qi * qi);
        if (!(d > 1e-12 * (a * b)) || a <= 0 || b <= 0) {
            eq[2 * q] = eq[2 * q + 1] = {0.0f, 0.0f, 0.0f};
            continue;
        }
        // cell 0 = (b z0 - q z1) / d, cell 1 = (a z1 - conj(q) z0) / d; each weighed by
        // the inverse of its noise gain (b / d and a / d)
        const double c0r = (b * z0r - (qr * z1r - qi * z1i)) / d, c0i = (b * z0i - (qr * z1i + qi * z1r)) / d;
        const double c1r = (a * z1r - (qr * z0r + qi * z0i)) / d, c1i = (a * z1i - (qr * z0i - qi * z0r)) / d;
        eq[2 * q] = {static_cast<float>(c0r), static_cast<float>(c0i), static_cast<float>(w * d / b)};
        eq[2 * q + 1] = {static_cast<float>(c1r), static_cast<float>(c1i), static_cast<float>(w * d / a)};
    }
    const size_t pair = 2 * sizeof(atsc3_soft_cell);
    if (!fi_on) {
        std::memcpy(s->cells.get(), eq, pair * static_cast<size_t>(r.n_data));
        return;
    }
    atsc3_rx_fdi(s, g.fft, j, r.n_data,
                 [&](int to, int from) { std::memcpy(&s->cells[2 * to], &eq[2 * from], pair); });
}

// The subframe states stay from frame to frame (with their pilot averages) while the
// layout flag is clear and every subframe keeps its structure.
bool atsc3_rx_subs_same(const atsc3_demod_ctx* s)
{
    const atsc3_l1_detail& d = s->l1.l1d;
    if (!s->subs || s->layout_changed || s->n_subs != d.num_subframes)
        return false;
    for (int i = 0; i < d.num_subframes; ++i) {
        const atsc3_l1_subframe &a = d.subframes[i], &k = s->subs[i].key;
        if (a.fft_size != k.fft_size || a.guard_interval != k.guard_interval ||
            a.num_ofdm_symbols != k.num_ofdm_symbols || a.sp_pattern != k.sp_pattern || a.sp_boost != k.sp_boost ||
            a.reduced_carriers != k.reduced_carriers || a.frequency_interleaver != k.frequency_interleaver ||
            a.mimo != k.mimo || a.ext_flag != k.ext_flag || a.sbs_first != k.sbs_first || a.sbs_last != k.sbs_last ||
            a.sbs_null_cells != k.sbs_null_cells)
            return false;
        if (s->subs[i].null_pilots != (s->subs[i].streams == 2 && s->l1.l1b.mimo_sp_encoding))
            return false;
    }
    return true;
}

// Subframe states built for the current L1-Detail; false when one cannot be built.
bool atsc3_rx_subs_build(atsc3_demod_ctx* s)
{
    atsc3_rx_subs_free(s);
    const atsc3_l1_detail& d = s->l1.l1d;
    const atsc3_l1_basic& b = s->l1.l1b;
    s->subs = sigmd::MakeArray<atsc3_rx_subframe>(static_cast<size_t>(d.num_subframes));
    if (!s->subs)
        return false;
    s->n_subs = d.num_subframes;
    for (int i = 0; i < d.num_subframes; ++i) {
        const atsc3_l1_subframe& sf = d.subframes[i];
        atsc3_rx_subframe& r = s->subs[i];
        r.key = sf;
        r.key.plps = nullptr;
        const int pattern = sf.sp_pattern, dx = atsc3_sp_dxdy[pattern][0];
        const float boost = atsc3_sp_boost_db[pattern][sf.sp_boost];
        const int tr = b.papr_reduction & 1;
        r.dy = atsc3_sp_dxdy[pattern][1];
        r.fft = sf.fft_size;
        r.gi = atsc3_gi_samples[sf.guard_interval];
        r.symbols = sf.num_ofdm_symbols;
        r.sbs_first = sf.sbs_first;
        r.sbs_last = sf.sbs_last;
        r.fi = sf.frequency_interleaver;
        // The pilots of two streams overlap at one input, and two-stream estimates are
        // not made: such symbols do not measure the noise.
        r.no_mer = sf.mimo || (s->nb_inputs == 2 && sf.ext_flag);
        r.streams = (sf.mimo || sf.ext_flag) && s->sym2 ? 2 : 1;
        r.null_pilots = r.streams == 2 && b.mimo_sp_encoding;
        if (r.null_pilots)
            r.ci2.reset(chan_interp_init(0, 2 * dx * r.dy, 1));
        if (r.streams == 2 && (sf.sbs_first || sf.sbs_last))
            r.cib2.reset(chan_interp_init(0, 2 * dx, 1));
        if ((r.null_pilots && !r.ci2) || (r.streams == 2 && (sf.sbs_first || sf.sbs_last) && !r.cib2))
            return false;
        for (int ph = 0; ph < r.dy; ++ph)
            if (atsc3_rx_geom_init(&r.sym[ph], s, r.fft, sf.reduced_carriers, pattern, dx, boost, tr, ATSC3_SYM_DATA,
                                   ph) != 0)
                return false;
        r.ordinary = r.sym[0].n_data;
        if (!atsc3_rx_avgset_init(&r.avgs, r.sym[0].g, r.dy, s->sym2 ? 2 : 1, false))
            return false;
        if (r.sbs_first || r.sbs_last) {
            if (atsc3_rx_geom_init(&r.sbs, s, r.fft, sf.reduced_carriers, pattern, dx, boost, tr, ATSC3_SYM_BOUNDARY,
                                   0) != 0)
                return false;
            r.active = r.sbs.n_data - sf.sbs_null_cells > 1 ? r.sbs.n_data - sf.sbs_null_cells : 1;
        }
    }
    return true;
}

// Subframe states of the current L1-Detail, kept or built, and the frame's extra
// samples; false when one cannot be built.
bool atsc3_rx_subs_setup(atsc3_demod_ctx* s)
{
    if (!atsc3_rx_subs_same(s) && !atsc3_rx_subs_build(s))
        return false;
    const atsc3_l1_basic& b = s->l1.l1b;
    int64_t used = static_cast<int64_t>(s->l1.bs.bs_symbol_count) * s->bs->l +
                   static_cast<int64_t>(b.preamble_num_symbols) * ((8192 << s->l1.bs.preamble_fft) + s->gi);
    int64_t symbols = 0;
    for (int i = 0; i < s->n_subs; ++i) {
        used += static_cast<int64_t>(s->subs[i].symbols) * ((8192 << s->subs[i].fft) + s->subs[i].gi);
        symbols += s->subs[i].symbols;
    }
    // Time-aligned frames spread the frame's spare samples over the data symbols.
    s->extra = s->extra_rem = 0;
    if (b.frame_length_mode == 0 && symbols > 0) {
        const int64_t frame = static_cast<int64_t>(b.frame_length) * 5 * (s->internal_rate / 1000);
        if (frame >= used) {
            s->extra = static_cast<int32_t>((frame - used) / symbols);
            s->extra_rem = static_cast<int32_t>((frame - used) % symbols);
        }
    }
    return true;
}

// Samples to skip and to collect for the current subframe symbol.
void atsc3_rx_want_symbol(atsc3_demod_ctx* s)
{
    const atsc3_rx_subframe& r = s->subs[s->sub_index];
    const bool last = s->sub_index == s->n_subs - 1 && s->sym_index == r.symbols - 1;
    s->skip = s->extra + (last ? s->extra_rem : 0);
    s->gi = r.gi;
    s->sym_len = (8192 << r.fft) + r.gi + atsc3_track_take(&s->track, s->skip);
    s->sym_fill = 0;
}

// One subframe symbol in s->sym.
void atsc3_rx_subframe_symbol(atsc3_demod_ctx* s)
{
    atsc3_rx_subframe& r = s->subs[s->sub_index];
    const int l = s->sym_index;
    const bool boundary = (l == 0 && r.sbs_first) || (l == r.symbols - 1 && r.sbs_last);
    const atsc3_rx_geom& g = boundary ? r.sbs : r.sym[l % r.dy];
    const int fi_index = (s->sub_index == 0 ? s->l1.l1b.preamble_num_symbols : 0) + l;
    const int streams = r.streams;
    if (streams == 2)
        atsc3_rx_demod_two(s, r, g, l, boundary, fi_index, r.fi != 0);
    else
        atsc3_rx_demod(s, g, fi_index, r.fi != 0, !r.no_mer, boundary ? nullptr : &r.avgs, l % r.dy);
    const atsc3_soft_cell* cells = s->cells.get();
    int n = g.n_data;
    if (boundary) {
        const int drop = (n - r.active) / 2;
        cells += drop * streams;
        n = r.active;
    }
    int64_t first = static_cast<int64_t>(l) * r.ordinary + (r.sbs_first && l > 0 ? r.active - r.ordinary : 0);
    if (s->sub_index == 0)
        first += s->preamble_plp_cells;
    // two streams: n cell pairs
    if (s->cell_sink)
        s->cell_sink(s->cell_opaque, s->sub_index, static_cast<int>(first), cells, n * streams);
    atsc3_plp_cells(s, s->sub_index, static_cast<int>(first), cells, n, streams);
    if (++s->sym_index == r.symbols) {
        s->sym_index = 0;
        if (++s->sub_index == s->n_subs) {
            atsc3_rx_end_frame(s);
            return;
        }
    }
    atsc3_rx_want_symbol(s);
}

// One preamble symbol in s->sym.
void atsc3_rx_preamble_symbol(atsc3_demod_ctx* s)
{
    const int j = s->pre_index;
    const atsc3_rx_geom& r = j == 0 ? s->pre_first : s->pre_rest;
    const int fft = r.g.fft;
    if (j == 0)
        atsc3_txid_preamble(s);
    atsc3_rx_demod(s, r, j, true, true, atsc3_rx_pre_avgs(s, j, r));
    // L1.
    int from = 0;
    if (j == 0) {
        if (!atsc3_rx_l1_basic(s))
            return;
        from = s->l1b_cells;
    }
    const atsc3_l1_basic& b = s->pending_l1b;
    std::memcpy(s->pre_cells.get() + s->pre_fill, s->cells.get(),
                sizeof(atsc3_soft_cell) * static_cast<size_t>(r.n_data));
    s->pre_fill += r.n_data;
    const int want = std::min(b.l1d_total_cells - s->l1d_fill, r.n_data - from);
    if (want > 0) {
        std::memcpy(s->l1d_cells.get() + s->l1d_fill, s->cells.get() + from,
                    sizeof(atsc3_soft_cell) * static_cast<size_t>(want));
        s->l1d_fill += want;
        if (s->l1d_fill == b.l1d_total_cells && !atsc3_rx_l1_detail(s))
            return;
    }
    if (++s->pre_index < b.preamble_num_symbols) {
        s->sym_len = (8192 << fft) + s->gi;
        s->sym_fill = 0;
        return;
    }
    if (!s->l1_valid || !atsc3_rx_subs_setup(s)) {
        atsc3_demod_resync(s);
        return;
    }
    atsc3_plp_setup(s);
    // The preamble's cells after the L1 fields are subframe 0's first cells.
    const int l1_cells = s->l1b_cells + s->l1.l1b.l1d_total_cells;
    if (s->preamble_plp_cells > 0 && s->pre_fill == l1_cells + s->preamble_plp_cells)
        atsc3_plp_cells(s, 0, 0, s->pre_cells.get() + l1_cells, s->preamble_plp_cells);
    s->sub_index = 0;
    s->sym_index = 0;
    atsc3_rx_want_symbol(s);
}

// An accepted bootstrap: the first preamble symbol follows. remaining samples of the
// current block come after the bootstrap.
void atsc3_rx_start_frame(atsc3_demod_ctx* s, int remaining)
{
    const atsc3_bs_result& b = s->bs_res;
    const int64_t bs_samples = static_cast<int64_t>(b.v.bs_symbol_count) * s->bs->l + remaining;
    s->frame_start = s->input->count - std::llround(static_cast<double>(bs_samples) * s->rate_ratio);
    s->deadline = s->frame_start + (s->input_rate / 1000) * (atsc3_min_time_to_next_ms[b.v.min_time_to_next + 1] + 100);
    if (!s->acquired) {
        s->acquired = 1;
        s->freq = b.freq_offset;
    }
    const float boost = atsc3_preamble_structures[b.v.preamble_structure / 5].boost_db;
    if (atsc3_rx_geom_init(&s->pre_first, s, b.v.preamble_fft, 4, -1, b.dx, boost, 0, ATSC3_SYM_PREAMBLE, 0) != 0) {
        atsc3_demod_resync(s);
        return;
    }
    s->gi = b.gi_samples;
    s->sym_len = (8192 << b.v.preamble_fft) + s->gi;
    s->sym_fill = 0;
    s->pre_index = 0;
    s->sub_index = -1;
    s->skip = 0;
    s->track.correction = s->track.applied = s->track.prev_valid = s->track.gap = 0;
    s->symbol_mode = 1;
}

}  // namespace

int atsc3_rx_geom_init(atsc3_rx_geom* r, const atsc3_demod_ctx* s, int fft, int cred, int pattern, int dx,
                       float boost_db, int tone_reservation, int kind, int phase)
{
    *r = {};
    if (atsc3_geom_init(&r->g, fft, cred, pattern, dx, boost_db, tone_reservation, 0) != 0)
        return -1;
    const atsc3_symbol_geom& g = r->g;
    const int noc = g.noc;
    const bool ordinary = kind == ATSC3_SYM_DATA;
    const int period = ordinary ? g.dx * g.dy : g.dx;
    const int first = ordinary && phase % g.dy ? g.dx * (phase % g.dy) : period;
    r->first = first;
    r->a_sp = g.a_sp;
    const atsc3_buf<uint8_t> mask = atsc3_allocz<uint8_t>(static_cast<size_t>(noc));
    r->pilots = atsc3_alloc<int32_t>(static_cast<size_t>(noc / period + 3));
    r->pilot_ref = atsc3_alloc<float>(static_cast<size_t>(noc / period + 3));
    r->data_pos = atsc3_alloc<int32_t>(static_cast<size_t>(noc));
    r->ci.reset(chan_interp_init(0, period, 1));
    if (!mask || !r->pilots || !r->pilot_ref || !r->data_pos || !r->ci) {
        *r = {};
        return -1;
    }
    // Pilots at carrier 0, from the first position every period, and the last carrier.
    auto add = [&](int k) {
        r->pilots[r->n_pilots] = k;
        r->pilot_ref[r->n_pilots++] = s->prbs[k] ? -g.a_sp : g.a_sp;
        mask[k] = 1;
    };
    add(0);
    for (int k = first; k < noc - 1; k += period)
        add(k);
    add(noc - 1);
    for (int i = 0; i < g.cp_total; ++i)
        mask[g.cp[i]] = 1;
    if (tone_reservation) {
        const bool set_b = !ordinary && (g.dx == 3 || g.dx == 4 || g.dx == 8);
        const uint16_t* tr = atsc3_tr_set(fft, set_b ? 1 : 0);
        const int shift = ordinary ? g.dx * (phase % g.dy) : 0;
        for (int i = 0; i < (72 << fft); ++i) {
            const int k = tr[i] + shift - g.offset;
            if (k >= 0 && k < noc)
                mask[k] = 1;
        }
    }
    for (int k = 0; k < noc; ++k)
        if (!mask[k])
            r->data_pos[r->n_data++] = k;
    if (kind != ATSC3_SYM_BOUNDARY ? r->n_data != g.n_data : r->n_data < 1) {
        *r = {};
        return -1;
    }
    return 0;
}

void atsc3_rx_geom_end(atsc3_rx_geom* r) { *r = {}; }

void atsc3_rx_subs_free(atsc3_demod_ctx* s)
{
    s->subs.reset();
    s->n_subs = 0;
    for (atsc3_rx_avgset& set : s->pre_avgs)
        set = {};
}

void atsc3_demod_resync(atsc3_demod_ctx* s)
{
    atsc3_fec_drain_all(s);
    s->acquired = 0;
    s->symbol_mode = 0;
    s->mer_valid = 0;
    s->ta_stats[0] = s->ta_stats[1] = {};
    atsc3_bs_reset(s->bs.get());
    atsc3_l1d_free(&s->l1.l1d);
    atsc3_rx_subs_free(s);
    for (atsc3_plp_output* o = s->plps; o; o = o->next)
        atsc3_plp_teardown(o);
    s->rate_correction = 0;
    ofdm_input_set_rate_offset(s->input.get(), 0.0f);
    ++s->sync_loss_count;
    s->l1_valid = 0;
}

void atsc3_demod_symbol(void* opaque, const sigmd_cf32* const* channels, int count)
{
    auto* s = static_cast<atsc3_demod_ctx*>(opaque);
    const sigmd_cf32* x = channels[0];
    sigmd_plot_write_spectrum(s->plot.get(), x, count, s->input->count);
    int i = 0;
    while (i < count) {
        if (!s->symbol_mode) {
            if (s->acquired && s->input->count > s->deadline) {
                atsc3_demod_resync(s);
                continue;
            }
            int accepted = 0;
            i += atsc3_bs_push(s->bs.get(), x + i, count - i, s->bandwidth, &s->bs_res, &accepted);
            if (accepted)
                atsc3_rx_start_frame(s, count - i);
            continue;
        }
        if (s->skip > 0) {
            const int drop = std::min(s->skip, count - i);
            s->skip -= drop;
            i += drop;
            s->phase = std::remainder(s->phase - 2.0 * M_PI * s->freq * drop, 2.0 * M_PI);
            continue;
        }
        const int take = std::min(s->sym_len - s->sym_fill, count - i);
        std::memcpy(s->sym.get() + s->sym_fill, x + i, sizeof(sigmd_cf32) * static_cast<size_t>(take));
        if (s->sym2)
            std::memcpy(s->sym2.get() + s->sym_fill, channels[1] + i, sizeof(sigmd_cf32) * static_cast<size_t>(take));
        s->sym_fill += take;
        i += take;
        if (s->sym_fill < s->sym_len)
            continue;
        if (s->sub_index < 0)
            atsc3_rx_preamble_symbol(s);
        else
            atsc3_rx_subframe_symbol(s);
        sigmd_plot_flush(s->plot.get(), s->input->count);
    }
}
