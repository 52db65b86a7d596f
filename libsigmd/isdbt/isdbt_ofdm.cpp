/*
 * Turns the layers' carrier cells into OFDM symbols for one or more signals side by side in a
 * single inverse FFT. Setting up the OFDM side fixes the sizes, phase tables, pilots and signal
 * positions, and must come before setting up a signal's layers, which reads them through the
 * signal's back pointer. Packets then go to a layer's encoder, and once every present layer of all
 * signals is full, a symbol is built and handed to the write callback. The symbol counter, frame
 * parity and rebuild flag belong to the modulator, so all signals share one frame timing.
 */
#include "isdbt/isdbt_ofdm.h"

#include <cmath>
#include <cstring>

#include "core/sigmd_assert.h"
#include "core/sigmd_format.h"
#include "core/utils.h"
#include "dsp/ofdm_output.h"
#include "isdbt/isdbt_tables.h"
#include "mod/gray_map.h"

namespace {

// Phases here and in the tables count eighths of a turn: phase 2 takes (1, 0) to (0, 1), phase 4
// flips the sign.
sigmd_cf32 rotate(sigmd_cf32 v, int phase)
{
    const double a = phase * M_PI / 4;
    const float c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
    return {v.re * c - v.im * s, v.re * s + v.im * c};
}

// Masking also wraps negative values into 0..7: -2 becomes 6, where % would leave -2.
int mod8(int v)
{
    return v & 7;
}

// Which layer carries segment number sn of the signal.
int layer_of(const isdbt_signal* sig, int sn)
{
    int end = 0;
    for (int l = 0; l < 3; ++l) {
        end += sig->config.layer[l].segments;
        // An absent layer adds nothing to end and is passed over. With 1, 12 and 0 segments,
        // number 0 belongs to layer 0 and numbers 1..12 to layer 1.
        if (sn < end)
            return l;
    }
    return 2;
}

// One bit per byte, most significant first: 6 in 3 bits is stored as 1, 1, 0.
void put_bits(uint8_t* at, int value, int n)
{
    for (int i = 0; i < n; ++i)
        at[i] = static_cast<uint8_t>(value >> (n - 1 - i) & 1);
}

// TMCC bits 1..203 of the frame and the differential rows of every segment.
void prepare_signalling(isdbt_mod* m, isdbt_signal* sig)
{
    uint8_t* t = sig->tmcc;
    // Whatever is not written below stays at one, including the 13 bits of each absent layer in
    // 188-byte mode.
    std::memset(t, 1, 204);
    t[0] = 0;
    const bool bts = m->p.h.input_format == SIGMD_FMT_TS204;
    if (bts) {
        std::memcpy(t + 20, sig->tmcc_info, 102);
    } else {
    t[20] = 0;
    t[21] = sig->system_type != 0;
    t[26] = 0;
    t[27] = static_cast<uint8_t>(sig->partial != 0);
    for (int l = 0; l < 3; ++l) {
        const isdbt_layer_params& lp = sig->config.layer[l];
        if (lp.segments) {
            put_bits(t + 28 + 13 * l, lp.modulation, 3);
            put_bits(t + 31 + 13 * l, lp.code_rate, 3);
            put_bits(t + 34 + 13 * l, lp.interleave, 3);
            put_bits(t + 37 + 13 * l, lp.segments, 4);
        }
    }
    }
    // Written in both input modes, over the copied bits if need be, and before the parity, which
    // covers bits 20..121. The sync word and bits 17..19 lie outside that range, so they can be
    // set afterwards without encoding again.
    put_bits(t + 107, sig->correction, 3);
    isdbt_tmcc_parity_encode(t + 122, t + 20, 102, 273, 191, isdbt_tmcc_generator);
    put_bits(t + 1, m->frame_parity ? ISDBT_TMCC_SYNC_W1 : ISDBT_TMCC_SYNC_W0, 16);

    for (int sn = 0; sn < sig->segments; ++sn) {
        uint8_t bits[204];
        std::memcpy(bits, t, 204);
        // Bits 17..19 are the only ones that differ between segments: 111 for a differential
        // segment, 000 for a coherent one.
        std::memset(bits + 17, sig->config.layer[layer_of(sig, sn)].modulation == 0, 3);
        uint8_t* row = sig->rows[sn];
        row[0] = 0;
        // A one toggles the carrier's sign from the previous symbol and a zero keeps it, so bits
        // 0, 1, 1, 0 give the row 0, 1, 0, 0. Row entry 0 is the reference for the whole frame.
        for (int i = 1; i < 204; ++i)
            row[i] = row[i - 1] ^ bits[i];
    }

    if (bts) {
        std::memcpy(sig->ac, sig->ac_next, static_cast<size_t>(sig->ac_bytes));
        return;
    }
    // No AC data arrives with 188-byte input: the first symbol's bits are ones.
    std::memset(sig->ac, 0, static_cast<size_t>(sig->ac_bytes));
    for (int i = 0; i < sig->ac_count; ++i)
        sig->ac[i >> 3] |= static_cast<uint8_t>(0x80 >> (i & 7));
}

// Inter-segment interleaving within groups of layers, then per segment the carrier
// rotation and randomisation; out holds Cd cells per segment number.
void spread_cells(const isdbt_mod* m, const isdbt_signal* sig, uint8_t* out)
{
    const int cd = m->cd;
    const uint16_t* r = isdbt_carrier_randomization[m->mode - 1];
    int first = 0;  // segment number of the group's first segment
    for (int l = 0; l < 3;) {
        const isdbt_layer_params* lp = sig->config.layer;
        if (!lp[l].segments) {
            ++l;
            continue;
        }
        const bool diff = lp[l].modulation == 0;
        int g = lp[l].segments, end = l + 1;
        // Neighbouring layers are interleaved together when both are differential or both
        // coherent. With partial reception layer A stays alone, so that its segment can be
        // received without the others.
        if (!(l == 0 && sig->partial))
            while (end < 3 && lp[end].segments && (lp[end].modulation == 0) == diff)
                g += lp[end++].segments;
        const uint8_t* group = sig->cells + first * cd;
        for (int j = 0; j < g; ++j) {
            const int sn = first + j;
            uint8_t* seg = out + sn * cd;
            for (int k = 0; k < cd; ++k)
                seg[r[k]] = group[j + g * ((k + sn) % cd)];
        }
        first += g;
        l = end;
    }
}

}  // namespace

void isdbt_build_constellation(sigmd_cf32* out, int c, float scale)
{
    ofdm_gray_constellation(out, c, 1.0f, scale);
}

// Frees the transform, the buffers and the pilots; the layers are left as they are. Setup also
// calls it on its failure paths, when only some of them may exist.
void isdbt_ofdm_free(isdbt_mod* m)
{
    m->fft.reset();
    m->carriers.reset();
    m->freq.reset();
    m->buf.reset();
    m->out.reset();
    for (int k = 0; k < m->signal_count; ++k)
        m->signals[k].pilot.reset();
}

int isdbt_ofdm_setup(isdbt_mod* m, int mode, int guard)
{
    if (mode < 1 || mode > 3 || guard < 0 || guard > 3)
        return -1;
    isdbt_ofdm_free(m);
    m->mode = mode;
    m->guard = guard;
    m->n = isdbt_fft_size_mode1(m->p.fft_size_index) << (mode - 1);
    // Guard codes 0..3 shift by 5..2: at 8192 points, code 2 gives 8192 >> 3 = 1024 samples.
    m->guard_len = m->n >> (5 - guard);
    m->cs = 108 << (mode - 1);
    m->cd = 96 << (mode - 1);
    int total = 0;
    for (int k = 0; k < m->signal_count; ++k)
        total += m->signals[k].segments;
    m->total_segments = total;
    // Segment offset of the lowest segment from the centre one. For 13 segments and no centre
    // offset it is -6; in mode 3 with 8192 points first_bin is then 3880 - 6 * 432 = 1288, and the
    // edge pilot falls on bin 1288 + 5616 = 6904. The assertion keeps that extra carrier inside
    // the FFT as well.
    m->d = m->p.center_offset - (total >> 1);
    m->first_bin = (m->n - m->cs) / 2 + m->cs * m->d;
    sigmd_assert(m->first_bin >= 0 && m->first_bin + total * m->cs < m->n);

    // Every non-data carrier counts at power 16/9.
    const double pilots = (12 << (mode - 1)) * double(total) + 1;
    // Makes the summed power of a symbol's carriers equal to level squared. For 13 segments in
    // mode 3 that is 16/9 * 625 + 4992, about 6103, so level 5000 gives a scale near 64.
    m->scale = m->p.h.level * static_cast<float>(std::sqrt(1.0 / (16.0 / 9.0 * pilots + m->cd * double(total))));
    // The three constellations share one table, at offsets 0, 4 and 20 (4 + 16 + 64 = 84 points),
    // so a coherent cell is simply an index into it. Each is stored in all eight phases, which
    // leaves only look-ups for the symbol loop.
    sigmd_cf32 base[84];
    isdbt_build_constellation(base, 0, m->scale);
    isdbt_build_constellation(base + 4, 1, m->scale);
    isdbt_build_constellation(base + 20, 2, m->scale);
    for (int p = 0; p < 8; ++p) {
        m->pilot_value[p][0] = rotate({4.0f / 3 * m->scale, 0}, p);
        m->pilot_value[p][1] = rotate({-4.0f / 3 * m->scale, 0}, p);
        for (int i = 0; i < 8; ++i)
            m->psk[p][i] = rotate({m->scale, 0}, i + p);
        for (int i = 0; i < 84; ++i)
            m->coherent[p][i] = rotate(base[i], p);
    }

    m->fft.reset(fft_init(m->n, FFT_FLAG_INVERSE));
    m->carriers.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * size_t(total * m->cs + 1))));
    // Must start zeroed: a symbol writes only the occupied bins, and the others have to stay
    // empty.
    m->freq.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * size_t(m->n))));
    m->buf.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * size_t(m->n))));
    m->out.reset(static_cast<uint8_t*>(sigmd_malloc(sizeof(sigmd_cf32) * size_t(m->n + m->guard_len))));
    if (!m->fft || !m->carriers || !m->freq || !m->buf || !m->out) {
        isdbt_ofdm_free(m);
        return -1;
    }

    int cells = 0, before = 0, sub = 0, w = 0;
    for (int k = 0; k < m->signal_count; ++k) {
        isdbt_signal* s = &m->signals[k];
        s->mod = m;
        s->first_position = 6 - (s->segments >> 1);
        // Positions count within a 13-segment band, where 1 segment sits at 6 and 3 segments at
        // 5..7. Subtracting the first position here lets the symbol loop index the carriers by q *
        // cs directly.
        s->cell_offset = cells - s->first_position * m->cs;
        // Sub-channel of the signal's lowest segment, three per segment: centre 22 with d = -6
        // gives 4. The added 42 handles negative sums, such as 5 - 18 = -13, which becomes 29.
        sub = k == 0 ? ((3 * m->d + m->p.subchannel) % 42 + 42) % 42 : sub;
        s->subchannel = sub;
        s->pilot.reset(static_cast<uint8_t*>(sigmd_malloc(size_t(s->segments * m->cs + 1))));
        if (!s->pilot || isdbt_pilot_prbs(s->pilot.get(), mode, s->segments, sub) != 0) {
            isdbt_ofdm_free(m);
            return -1;
        }
        // The pilot above one signal falls on the lowest carrier of the next. If their reference
        // bits differ, the next signal is turned by half a turn so that both agree on that
        // carrier; the turns accumulate in w.
        if (k > 0 && m->signals[k - 1].pilot[m->signals[k - 1].segments * m->cs] != s->pilot[0])
            w ^= 4;
        s->w = w;
        // Phase the signal's centre gains over one guard interval, in eighths of a turn. cs * 8 is
        // a multiple of 864 = 27 * 32, so the shift loses nothing: one segment off centre in mode
        // 1 with guard 1/32 gives 27, which is 3 modulo 8.
        s->step = mod8((((s->segments >> 1) + m->d + before) * m->cs * 8) >> (5 - guard));
        // Output starts at symbol 202, so two steps are taken off to make the phase equal w at
        // symbol 0.
        s->phase = mod8(w - 2 * s->step);
        if (k + 1 < m->signal_count)
            s->correction = mod8((((s->segments + m->signals[k + 1].segments) / 2 * m->cs * 8) >> (5 - guard)) + 7);
        else
            s->correction = 7;
        cells += s->segments * m->cs;
        before += s->segments;
        sub = (sub + 3 * s->segments) % 42;
    }
    // Starts two symbols before a frame boundary. The interleaving delay is whole frames and 206
    // symbols, and 202 + 206 = 408 = 2 * 204, so delayed data begins on symbol 0. The parity flips
    // at the boundary, giving the first whole frame sync word W0.
    m->symbol = 202;
    m->frame_parity = 1;
    m->rebuild = 1;
    return 0;
}

// Mode and guard must match the values of the OFDM setup, since all signals share one FFT. A
// configuration refused by these checks leaves the signal untouched; a layer that fails to
// initialise leaves all three released.
int isdbt_setup_layers(isdbt_signal* s, const isdbt_layer_config* c)
{
    isdbt_mod* m = s->mod;
    isdbt_frame_info info;
    if (c->mode != m->mode || c->guard_interval != m->guard ||
        isdbt_compute_frame_info(&info, c, m->p.fft_size_index) != 0 ||
        c->layer[0].segments + c->layer[1].segments + c->layer[2].segments != s->segments)
        return -1;
    for (int l = 0; l < 3; ++l)
        isdbt_layer_release(&s->layer[l]);
    s->config = *c;
    s->system_type = c->system_type;
    // The flag counts only for television; three-segment sound always keeps layer A separate,
    // one-segment sound never does.
    s->partial = c->system_type == 0 ? c->partial_reception != 0 : c->system_type == 2;
    s->ac_count = 0;
    for (int l = 0; l < 3; ++l) {
        const isdbt_layer_params& lp = c->layer[l];
        if (!lp.segments)
            continue;
        if (isdbt_layer_init(&s->layer[l], &lp, info.layer_tsps[l], m->mode, m->prbs.get(), m->p.zero_prefill) != 0) {
            for (int j = 0; j < 3; ++j)
                isdbt_layer_release(&s->layer[j]);
            return -1;
        }
        s->ac_count += lp.segments * isdbt_ac_count(m->mode, lp.modulation == 0);
    }
    // Symbol 0 carries the AC reference and no data, hence 203 symbols of bits, rounded up to
    // bytes.
    s->ac_bytes = (s->ac_count * 203 + 7) / 8;
    m->symbol = 202;
    m->frame_parity = 1;
    m->rebuild = 1;
    return 0;
}

namespace {

// Needs a symbol's worth of cells in every present layer, which the caller checks with all_full.
void build_symbol(isdbt_mod* m)
{
    const int n = m->symbol;
    const int cs = m->cs, cd = m->cd, mode = m->mode;
    uint8_t spread[13 * 384];
    uint8_t kind[432];  // per carrier of a segment: 0 data, 1 pilot, 2 AC, 3 TMCC
    for (int k = 0; k < m->signal_count; ++k) {
        isdbt_signal* s = &m->signals[k];
        // The rebuild flag covers a start in mid-frame, where symbols 202 and 203 need signalling
        // before any symbol 0 has prepared it.
        if (n == 0 || m->rebuild)
            prepare_signalling(m, s);
        int at = 0;
        for (int l = 0; l < 3; ++l)
            if (s->layer[l].segments) {
                isdbt_layer_cells(&s->layer[l], s->cells + at);
                at += s->layer[l].cells_per_symbol;
            }
        spread_cells(m, s, spread);

        const int p = s->phase;
        int ac_index = 0;
        for (int q = s->first_position; q < s->first_position + s->segments; ++q) {
            // Carriers run by position q in the band, while cells, layers and signalling rows go
            // by segment number.
            const int sn = isdbt_segment_order[q];
            const bool diff = s->config.layer[layer_of(s, sn)].modulation == 0;
            const uint8_t* w = s->pilot.get() + (q - s->first_position) * cs;
            sigmd_cf32* out = m->carriers.get() + s->cell_offset + q * cs;
            std::memset(kind, 0, size_t(cs));
            const uint16_t* ac = diff ? isdbt_differential_ac[mode - 1][sn] : isdbt_coherent_ac[mode - 1][sn];
            const uint16_t* tmcc = diff ? isdbt_differential_tmcc[mode - 1][sn] : isdbt_coherent_tmcc[mode - 1][sn];
            const int acs = isdbt_ac_count(mode, diff), tmccs = isdbt_tmcc_count(mode, diff);
            if (diff)
                kind[0] = 1;
            else
                for (int c = 3 * (n % 4); c < cs; c += 12)
                    kind[c] = 1;
            for (int i = 0; i < acs; ++i)
                kind[ac[i]] = 2;
            for (int i = 0; i < tmccs; ++i)
                kind[tmcc[i]] = 3;

            const uint8_t* cells = spread + sn * cd;
            uint8_t* state = s->dqpsk + sn * cd;
            int data = 0;
            for (int c = 0; c < cs; ++c) {
                switch (kind[c]) {
                case 0:
                    if (diff) {
                        static constexpr int kDelta[4] = {1, -1, 3, -3};
                        // Cells 0..3 turn the carrier by +45, -45, +135 and -135 degrees from its
                        // last state, so state 7 with cell 0 wraps to 0. A differential segment's
                        // carrier map is the same in every symbol, so index data keeps meaning the
                        // same carrier.
                        state[data] = static_cast<uint8_t>(mod8(state[data] + kDelta[cells[data] & 3]));
                        out[c] = m->psk[p][state[data]];
                    } else {
                        out[c] = m->coherent[p][cells[data]];
                    }
                    ++data;
                    break;
                case 1:
                    out[c] = m->pilot_value[p][w[c]];
                    break;
                case 2: {
                    uint8_t& st = s->ac_state[ac_index];
                    if (n == 0) {
                        st = 0;
                    } else {
                        // The AC bits run on from symbol 1, ac_count per symbol across the
                        // signal's segments in band order; each one toggles its carrier's sign
                        // relative to the previous symbol.
                        const int bit = (n - 1) * s->ac_count + ac_index;
                        st ^= s->ac[bit >> 3] >> (7 - (bit & 7)) & 1;
                    }
                    out[c] = m->pilot_value[p][st ^ w[c]];
                    ++ac_index;
                    break;
                }
                default:
                    out[c] = m->pilot_value[p][s->rows[sn][n] ^ w[c]];
                    break;
                }
            }
            // The carrier tables must leave exactly cd data carriers, or the cells and states
            // would slip against the segment.
            sigmd_assert(data == cd);
        }
    }
    const isdbt_signal* last = &m->signals[m->signal_count - 1];
    const int total = m->total_segments * cs;
    // The single carrier above the band takes the phase of the topmost signal.
    m->carriers[total] = m->pilot_value[last->phase][last->pilot[last->segments * cs]];

    std::memcpy(m->freq.get() + m->first_bin, m->carriers.get(), sizeof(sigmd_cf32) * size_t(total + 1));
    fft_permute_in(m->fft.get(), m->buf.get(), m->freq.get());
    fft_calc_inplace(m->fft.get(), m->buf.get());
    const int bytes = ofdm_insert_guard(m->out.get(), m->buf.get(), m->n, m->guard_len, m->p.h.output_format,
                                        m->p.spectral_inversion != 0);
    // The same buffer is refilled for the next symbol.
    m->p.h.write_cb(m->p.h.opaque, m->out.get(), bytes, nullptr);

    // Advanced only after the symbol is out, so each symbol uses one phase throughout.
    for (int k = 0; k < m->signal_count; ++k)
        m->signals[k].phase = mod8(m->signals[k].phase + m->signals[k].step);
    if (++m->symbol == 204) {
        m->symbol = 0;
        m->frame_parity ^= 1;
    }
    m->rebuild = 0;
}

bool all_full(const isdbt_mod* m)
{
    for (int k = 0; k < m->signal_count; ++k)
        for (const isdbt_layer& l : m->signals[k].layer)
            if (l.segments && !isdbt_layer_full(&l))
                return false;
    return true;
}

}  // namespace

// Returns -1 without taking the packet when the layer is already full, which happens while another
// layer or signal lags behind; feed that one first.
int isdbt_modulate_tsp(isdbt_signal* s, int layer, const uint8_t* tsp)
{
    isdbt_layer* l = &s->layer[layer];
    if (isdbt_layer_full(l))
        return -1;
    isdbt_layer_encode(l, s->mod->rs.get(), s->mod->prbs.get(), tsp);
    // One packet may complete several symbols, so building goes on until this layer or another
    // runs short.
    while (isdbt_layer_full(l) && all_full(s->mod)) {
        build_symbol(s->mod);
    }
    return 0;
}
