/*
 * Turns data cells into OFDM symbols: carriers first, then time samples with their guard interval.
 * Initialisation derives the frequency interleavers and a carrier template for each symbol kind
 * from the geometry in the state; per symbol, cells are spread through them, pilots get the frame
 * sign and the result is transformed. ACE works on the carriers in the first step, tone
 * reservation on the time samples in the second. Both steps read cur_symbol, so it must be set
 * before the first and stay unchanged until the second is done.
 */
#include <cmath>
#include <initializer_list>

#include "core/owned.h"
#include "dsp/ofdm_output.h"
#include "dvbt2/dvbt2_mod_internal.h"
#include "dvbt2/dvbt2_tables.h"

namespace {

// The first claim on a carrier wins: pilot() and reserve() take only carriers still marked as
// data, so the order of calls in the build functions decides sign, boost and kind where sets
// overlap. finish() comes last and turns the marks into lists.
struct TemplateBuilder {
    const dvbt2_mod_state* s;
    const uint8_t* w;  // pilot reference bit of carrier k at w[k]
    t2_symbol_template* t;
    float* value;  // pilot value per carrier, work space

    void pilot(int k, double boost, int m)
    {
        if (k < 0 || k > s->k_span || t->mark[k] != T2_CARRIER_DATA)
            return;
        t->mark[k] = T2_CARRIER_PILOT;
        // m inverts the pilot for the second MISO transmitter: reference bit 1 gives -boost * a
        // with m 0 and +boost * a with m 1.
        value[k] = static_cast<float>((w[k] ^ m) ? -boost * s->a : boost * s->a);
    }
    void reserve(int k)
    {
        if (k >= 0 && k <= s->k_span && t->mark[k] == T2_CARRIER_DATA)
            t->mark[k] = T2_CARRIER_RESERVED;
    }
    void reserve_list(const dvbt2_carrier_list& list, int shift)
    {
        for (int i = 0; i < list.count; ++i)
            reserve(dvbt2_rc_positions[list.first + i] + shift);
    }
    /// The carrier lists from the marks; 0, or -1 when memory runs out.
    int finish()
    {
        // Each carrier lands in exactly one of the two lists, so a symbol built from both
        // overwrites the whole band. The extra element keeps the requests above zero bytes when a
        // list is empty.
        const int carriers = s->k_span + 1;
        t->free_count = 0;
        for (int k = 0; k < carriers; ++k)
            t->free_count += t->mark[k] == T2_CARRIER_DATA;
        t->fixed_count = carriers - t->free_count;
        t->data_k.reset(static_cast<int32_t*>(sigmd_malloc(sizeof(int32_t) * static_cast<size_t>(t->free_count + 1))));
        t->fixed.reset(static_cast<t2_fixed_carrier*>(
            sigmd_malloc(sizeof(t2_fixed_carrier) * static_cast<size_t>(t->fixed_count + 1))));
        if (!t->data_k || !t->fixed)
            return -1;
        int c = 0, f = 0;
        for (int k = 0; k < carriers; ++k) {
            if (t->mark[k] == T2_CARRIER_DATA)
                t->data_k[c++] = k;
            else
                t->fixed[f++] = {k, t->mark[k] == T2_CARRIER_PILOT ? value[k] : 0.0f};
        }
        return 0;
    }
};

// Zeroed memory means T2_CARRIER_DATA throughout, the starting point the build functions need.
int template_alloc(t2_symbol_template* t, int carriers)
{
    t->mark.reset(static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(carriers))));
    return t->mark ? 0 : -1;
}

int build_p2(const dvbt2_mod_state* s, const uint8_t* w, float* value, t2_symbol_template* t, int tx)
{
    TemplateBuilder b{s, w, t, value};
    const int fft = s->cfg.fft_mode, K = s->k_span, ext = s->k_ext;
    const bool miso = s->cfg.miso != 0;
    // Mode 5 without MISO uses a sparser grid, every 6th carrier instead of every 3rd, with
    // stronger pilots: about 1.217 * a against 1.114 * a.
    const bool wide = fft == 5 && !miso;
    const double boost = wide ? std::sqrt(37.0) / 5 : std::sqrt(31.0) / 5;
    const int step = wide ? 6 : 3;
    for (int k = 0; k <= K; k += step)
        b.pilot(k, boost, tx ? (k / step) & 1 : 0);
    for (int k = 0; k < ext; ++k) {
        b.pilot(k, boost, tx ? k % 6 == 3 : 0);
        b.pilot(K - k, boost, tx ? k % 6 == 3 : 0);
    }
    if (miso) {
        const int e = ext ? ext + 1 : 1;
        for (int k : {e, e + 1, K - e, K - e - 1})
            b.pilot(k, boost, 0);
    }
    b.reserve_list(dvbt2_rc_p2[fft], ext);
    if (miso) {
        const dvbt2_carrier_list& list = dvbt2_rc_p2[fft];
        for (int i = 0; i < list.count; ++i) {
            const int k = dvbt2_rc_positions[list.first + i] + ext;
            // Takes the other carrier between two grid pilots: for reserved 10 this is 11, for 11
            // it is 10. That keeps data carriers in adjacent pairs for the second transmitter's
            // pairwise coding. It must follow the reservation, or a neighbour that is itself
            // reserved would become a pilot.
            b.pilot(k % 3 == 1 ? k + 1 : k - 1, boost, 0);
        }
    }
    return b.finish();
}

int build_fc(const dvbt2_mod_state* s, const uint8_t* w, float* value, t2_symbol_template* t, int tx)
{
    TemplateBuilder b{s, w, t, value};
    const int fft = s->cfg.fft_mode, K = s->k_span, pp = s->cfg.pilot_pattern;
    const double boost = dvbt2_sp_boost[pp - 1];
    const int l = s->n_p2 + s->cfg.num_data_symbols - 1;
    // The band edges are multiples of D_x too, but they stay edge pilots: for the second
    // MISO transmitter their sign follows the symbol, not the pilot's index.
    b.pilot(0, boost, tx ? l & 1 : 0);
    b.pilot(K, boost, tx ? l & 1 : 0);
    for (int k = 0; k <= K; k += s->dx)
        b.pilot(k, boost, tx ? (k / s->dx) & 1 : 0);
    if ((fft == 0 && (pp == 4 || pp == 5)) || (fft == 1 && pp == 7))
        b.pilot(K - 1, boost, 0);
    if (s->cfg.papr >= 2)
        b.reserve_list(dvbt2_rc_p2[fft], s->k_ext);
    return b.finish();
}

int build_data(const dvbt2_mod_state* s, const uint8_t* w, float* value, t2_symbol_template* t, int tx, int phase)
{
    TemplateBuilder b{s, w, t, value};
    const int fft = s->cfg.fft_mode, K = s->k_span, pp = s->cfg.pilot_pattern, dx = s->dx, dy = s->dy;
    const double boost = dvbt2_sp_boost[pp - 1];
    const int m = tx ? phase & 1 : 0;
    // phase is the symbol's place in the cycle of dy symbols. With dx 3, dy 4, phase 1 and no
    // extension, pilots fall on carriers 3, 15, 27 and so on.
    for (int k = 0; k <= K; ++k)
        if ((k + s->k_ext) % (dx * dy) == dx * phase)
            b.pilot(k, boost, m);
    b.pilot(0, boost, m);
    b.pilot(K, boost, m);
    // Continual pilots come after the scattered ones, so a shared carrier keeps the scattered
    // boost.
    const double acp = dvbt2_cp_boost(fft);
    // Group positions wrap at K_mod; the extended-carrier additions are absolute carrier indices.
    auto continual = [&](const dvbt2_carrier_list& list, int modulus) {
        for (int i = 0; i < list.count; ++i) {
            const int k = dvbt2_cp_positions[list.first + i] % modulus;
            b.pilot(k, acp, tx ? k % (2 * dx) == dx : 0);
        }
    };
    for (int g = 0; g <= fft; ++g)
        continual(dvbt2_cp_groups[pp - 1][g], dvbt2_k_mod[fft]);
    // The extended table starts at mode 3, so a nonzero k_ext needs fft_mode 3 or more.
    if (s->k_ext)
        continual(dvbt2_cp_extended[fft - 3][pp - 1], s->k_span + 1);
    // The reserved set moves with the scattered pilots. Its shift must equal the one behind
    // tr_data[(l + k_ext / dx) % dy], or the correction tones would hit data: dx 12, dy 4, k_ext
    // 48 and phase 1 give 12.
    if (s->cfg.papr >= 2)
        b.reserve_list(dvbt2_rc_data[fft], dx * ((phase + s->k_ext / dx) % dy));
    return b.finish();
}

papr_tr* make_tr(const dvbt2_mod_state* s, const dvbt2_carrier_list& list, int offset)
{
    // Positions are array indices, so first is added to the carrier number; a list may hold at
    // most 288 entries.
    int positions[288];
    for (int i = 0; i < list.count; ++i)
        positions[i] = s->first + offset + dvbt2_rc_positions[list.first + i];
    const double tone = s->level * 5.0 * std::sqrt(10.0 / (27.0 * (s->k_span + 1)));
    return papr_tr_init(s->n, list.count, positions, s->level * s->cfg.tr_level, s->cfg.tr_count,
                        static_cast<float>(tone), s->cfg.tr_option);
}

}  // namespace

int dvbt2_symbol_type(const dvbt2_mod_state* s, int l)
{
    if (l < s->n_p2)
        return 0;
    // Without closing cells (c_fc 0) the last symbol counts as a data symbol.
    return l == s->n_p2 + s->cfg.num_data_symbols - 1 && s->c_fc != 0 ? 2 : 1;
}

int dvbt2_ofdm_init(dvbt2_mod_state* s)
{
    const int fft = s->cfg.fft_mode, n = s->n, carriers = s->k_span + 1;
    const int wide_span = (852 << fft) + 2 * dvbt2_k_ext[fft];
    s->pilot_prbs.reset(static_cast<uint8_t*>(sigmd_malloc(static_cast<size_t>(wide_span) + 1)));
    if (!s->pilot_prbs)
        return -1;
    t2_pilot_prbs(s->pilot_prbs.get(), wide_span + 1);
    // The sequence starts at the first carrier of the extended band. Normal mode skips the margin,
    // so a given physical carrier has the same reference bit in both modes.
    const uint8_t* w = s->pilot_prbs.get() + (dvbt2_k_ext[fft] - s->k_ext);

    auto fi = [&](sigmd::COwned<uint16_t[], &sigmd_free>* pair, int count) {
        pair[0].reset(static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * static_cast<size_t>(count))));
        pair[1].reset(static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * static_cast<size_t>(count))));
        if (!pair[0] || !pair[1])
            return -1;
        dvbt2_build_freq_interleaver(pair[0].get(), pair[1].get(), fft, count);
        return 0;
    };
    if (fi(s->fi_p2, s->c_p2) < 0 || fi(s->fi_data, s->c_data) < 0 || (s->n_fc > 0 && fi(s->fi_fc, s->n_fc) < 0))
        return -1;

    // Reused by all templates without clearing, because finish() reads it only at pilot marks.
    sigmd::COwned<float, &sigmd_free> value(static_cast<float*>(sigmd_malloc(sizeof(float) * carriers)));
    if (!value)
        return -1;
    float* v = value.get();
    for (int tx = 0; tx < s->num_tx; ++tx) {
        if (template_alloc(&s->tpl_p2[tx], carriers) < 0 || build_p2(s, w, v, &s->tpl_p2[tx], tx) < 0)
            return -1;
        // Symbol type 2 is chosen by c_fc, so a nonzero c_fc requires n_fc > 0 for these tables to
        // exist.
        if (s->n_fc > 0 && (template_alloc(&s->tpl_fc[tx], carriers) < 0 || build_fc(s, w, v, &s->tpl_fc[tx], tx) < 0))
            return -1;
        s->tpl_data[tx] = sigmd::MakeArray<t2_symbol_template>(static_cast<size_t>(s->dy));
        if (!s->tpl_data[tx])
            return -1;
        for (int j = 0; j < s->dy; ++j) {
            t2_symbol_template* t = &s->tpl_data[tx][j];
            if (template_alloc(t, carriers) < 0 || build_data(s, w, v, t, tx, j) < 0)
                return -1;
        }
        // Zeroed because the symbol builder writes only the band, while the transform reads all N
        // entries.
        s->carriers[tx].reset(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * static_cast<size_t>(n))));
        if (!s->carriers[tx])
            return -1;
    }
    const int most = s->c_p2 > s->c_data ? s->c_p2 : s->c_data;
    s->sym_cells.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(most))));
    // The out-of-place transform gathers the carrier array in its first stage: cheaper
    // than scattering the carriers into digit-reversed order.
    s->fft.reset(fft_init(n, FFT_FLAG_INVERSE | FFT_FLAG_OUT_OF_PLACE));
    s->fft_buf.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(n))));
    s->fft_tmp.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(n))));
    if (!s->sym_cells || !s->fft || !s->fft_buf || !s->fft_tmp)
        return -1;

    const dvbt2_mod_config& c = s->cfg;
    if ((c.papr == 1 || c.papr == 3) && c.ace_enable) {
        s->ace.reset(papr_ace_init(n, s->level * c.ace_clip, static_cast<float>(c.ace_gain), c.ace_ext * s->a,
                                   c.ace_oversampling));
        s->carrier_mask.reset(static_cast<uint32_t*>(sigmd_mallocz(sizeof(uint32_t) * 2 * static_cast<size_t>(n))));
        s->sym_flags.reset(
            static_cast<t2_cell_flags*>(sigmd_malloc(sizeof(t2_cell_flags) * static_cast<size_t>(most))));
        if (!s->ace || !s->carrier_mask || !s->sym_flags)
            return -1;
    }
    // tr_mode 2 treats P2 alone and works for any papr value, since P2 reserves its carriers
    // unconditionally; tr_mode 1 also needs the reservation in the data symbols, made for papr 2
    // and up.
    if (((c.papr == 2 || c.papr == 3) && c.tr_mode == 1) || c.tr_mode == 2) {
        s->tr_p2.reset(make_tr(s, dvbt2_rc_p2[fft], s->k_ext));
        if (!s->tr_p2)
            return -1;
        if (c.tr_mode == 1) {
            s->tr_data = sigmd::MakeArray<sigmd::COwned<papr_tr, &papr_tr_end>>(static_cast<size_t>(s->dy));
            if (!s->tr_data)
                return -1;
            for (int j = 0; j < s->dy; ++j) {
                s->tr_data[j].reset(make_tr(s, dvbt2_rc_data[fft], j * s->dx));
                if (!s->tr_data[j])
                    return -1;
            }
        }
    }
    return 0;
}

void ofdm_build_symbol_cells(dvbt2_mod_state* s, sigmd_cf32* carriers, const sigmd_cf32* cells,
                             const t2_cell_flags* flags, int tx)
{
    const int l = s->cur_symbol, type = dvbt2_symbol_type(s, l);
    const t2_symbol_template& t = type == 0 ? s->tpl_p2[tx] : type == 2 ? s->tpl_fc[tx] : s->tpl_data[tx][l % s->dy];
    const uint16_t* table = (type == 0 ? s->fi_p2 : type == 2 ? s->fi_fc : s->fi_data)[l & 1].get();
    // One sign per symbol, top bit first: symbol 10 reads bit 5 of byte 1. It is applied here
    // because symbols with different signs share a template.
    const float sign = (dvbt2_frame_pn[l >> 3] >> (7 - (l & 7))) & 1 ? -1.0f : 1.0f;
    sigmd_cf32* out = carriers + s->first;
    const int32_t* dk = t.data_k.get();
    const int count = t.free_count;  // even: C_P2, C_data, N_FC and N_RT all are
    if (!tx) {
        // The table names the cell to read for the c-th free carrier, so it must have at least
        // free_count entries.
        for (int c = 0; c < count; ++c)
            out[dk[c]] = cells[table[c]];
    } else {
        // Alamouti pairs: carrier c takes -conj(x[c + 1]), carrier c + 1 takes conj(x[c]).
        for (int c = 0; c < count; c += 2) {
            const sigmd_cf32 x0 = cells[table[c]], x1 = cells[table[c + 1]];
            out[dk[c]] = {-x1.re, x1.im};
            out[dk[c + 1]] = {x0.re, -x0.im};
        }
    }
    for (int i = 0; i < t.fixed_count; ++i)
        out[t.fixed[i].k] = {t.fixed[i].value * sign, 0.0f};
    if (flags && s->carrier_mask) {
        // ACE flags travel with their cells; pilots and reserved carriers stay put.
        uint32_t* mask = s->carrier_mask.get() + 2 * s->first;
        for (int c = 0; c < count; ++c) {
            // c ^ 1 mirrors the swap above: for the second transmitter, free carrier 4 holds the
            // cell of table[5]. Conjugation and sign changes leave the freedom per axis as it was.
            const t2_cell_flags& f = flags[table[tx ? c ^ 1 : c]];
            mask[2 * dk[c]] = f.re;
            mask[2 * dk[c] + 1] = f.im;
        }
        for (int i = 0; i < t.fixed_count; ++i)
            mask[2 * t.fixed[i].k] = mask[2 * t.fixed[i].k + 1] = 0;
    }
    dvbt2_event(s, DVBT2_EV_CARRIERS, tx, out, s->k_span + 1, 2, 1.0f / s->a, l == 0);
    if (s->ace) {
        papr_ace_process(s->ace.get(), carriers, s->carrier_mask.get());
        dvbt2_event(s, DVBT2_EV_CARRIERS_ACE, tx, out, s->k_span + 1, 2, 1.0f / s->a, l == 0);
    }
}

void ofdm_symbol_to_time(dvbt2_mod_state* s, sigmd_cf32* carriers, int output)
{
    const int n = s->n, l = s->cur_symbol;
    sigmd_cf32* buf = s->fft_buf.get();
    fft_calc(s->fft.get(), buf, carriers, nullptr);
    if (s->cfg.event_cb) {
        // Alternating the sign equals a shift of the spectrum by n / 2 carriers. It is done on a
        // copy for the event, while buf goes on unchanged to the later stages.
        for (int i = 0; i < n; ++i)
            s->fft_tmp[i] = (i & 1) ? sigmd_cf32{-buf[i].re, -buf[i].im} : buf[i];
        dvbt2_event(s, DVBT2_EV_TIME_SYMBOL, output, s->fft_tmp.get(), n, 2, 1.0f / s->level, l == 0);
    }
    const int type = dvbt2_symbol_type(s, l);
    papr_tr* tr = nullptr;
    // P2 and closing symbols reserve the same list and share tr_p2; data symbols use the object
    // whose tones have the shift of their template.
    if (s->cfg.tr_mode == 1 && s->tr_p2)
        tr = type == 1 ? (s->tr_data ? s->tr_data[(l + s->k_ext / s->dx) % s->dy].get() : nullptr) : s->tr_p2.get();
    else if (s->cfg.tr_mode == 2 && type == 0)
        tr = s->tr_p2.get();
    if (tr)
        papr_tr_process(tr, buf);
    // Tone reservation has to come before this, because the guard interval repeats samples of the
    // symbol and must repeat the corrected ones.
    ofdm_insert_guard(s->out[output].get(), buf, n, s->n_gi, s->cfg.output_format, s->cfg.spectral_inversion);
    if (s->cfg.output_format == 2 && s->mute_frames <= 0)
        dvbt2_event(s, DVBT2_EV_OUTPUT, output, s->out[output].get(), n + s->n_gi, 2, 1.0f / s->level, l == 0);
}
