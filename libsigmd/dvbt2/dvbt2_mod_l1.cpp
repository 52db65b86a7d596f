/*
 * Turns the L1 signalling bits of the current RF channel into cells and counters the DC bias they
 * add up to. Bits go into the shared fec_work buffer, are encoded in place, mapped to points and,
 * on request, given ACE flags; outer cells may then be pushed further out against the bias. The
 * bias-cell generator sums the stored L1 cells of the same channel, so those must be complete
 * before it runs. Scratch buffers live in the state, so calls on one state must not overlap.
 */
#include <cmath>
#include <cstring>

#include "dvbt2/dvbt2_mod_internal.h"
#include "dvbt2/dvbt2_tables.h"

namespace {

// The last entry of the L1-pre shortening order: the 200 L1-pre bits never reach
// another entry, so they all go to the start of this group.
constexpr int kL1PreShorteningLast = 0;

struct L1EventCtx {
    const dvbt2_mod_state* s;
    int base;
};

// The encoder reports its stages by number and the event code is base plus that number, so the
// codes after each base must stay in stage order.
void l1_fec_event_cb(void* opaque, const uint8_t* bits, int nbits, int phase)
{
    const auto* ctx = static_cast<const L1EventCtx*>(opaque);
    dvbt2_event(ctx->s, ctx->base + phase, 0, bits, nbits, 1, 0.0f, 1);
}

inline int get_bit(const uint8_t* b, int pos)
{
    return (b[pos >> 3] >> (7 - (pos & 7))) & 1;
}

inline void set_bit(uint8_t* b, int pos)
{
    b[pos >> 3] |= static_cast<uint8_t>(0x80u >> (pos & 7));
}

inline float sign_target(double c)
{
    return c > 0.0 ? -1.0f : 1.0f;  // opposite to the bias; a zero bias counts as negative
}

}  // namespace

void l1_bits_to_bpsk(sigmd_cf32* cells, const uint8_t* bytes, int count, const sigmd_cf32* bpsk)
{
    for (int i = 0; i < count; ++i)
        for (int b = 0; b < 8; ++b)
            cells[8 * i + b] = bpsk[(bytes[i] >> (7 - b)) & 1];
}

// Needs the cells exactly as copied from the point table, since the outer level is found by float
// equality; L1_generate_cells therefore calls it before the ACE shift. One maximum, taken over the
// real parts, serves both axes.
void cells_mark_peaks(const dvbt2_mod_state* s, t2_cell_flags* flags, const sigmd_cf32* cells, int count,
                      int modulation)
{
    if (modulation <= 1) {
        // BPSK carries nothing on the imaginary axis, so that axis gets no freedom; in QPSK every
        // point is outermost on both axes.
        const t2_cell_flags f = {0xFFFFFFFFu, modulation == 1 ? 0xFFFFFFFFu : 0u};
        for (int i = 0; i < count; ++i)
            flags[i] = f;
        return;
    }
    const float peak = s->qam[modulation - 1][0].re > 0 ? std::fabs(s->qam[modulation - 1][0].re) : 0.0f;
    float top = peak;
    for (int i = 0; i < 1 << (2 * modulation); ++i)
        top = std::fmax(top, std::fabs(s->qam[modulation - 1][i].re));
    for (int i = 0; i < count; ++i)
        flags[i] = {std::fabs(cells[i].re) == top ? 0xFFFFFFFFu : 0u, std::fabs(cells[i].im) == top ? 0xFFFFFFFFu : 0u};
}

void L1_generate_cells(dvbt2_mod_state* s, sigmd_cf32* cells, t2_cell_flags* flags)
{
    uint8_t* work = s->fec_work.get();
    const int l1_mod = s->cfg.l1_mod;

    // L1-pre: 200 bits to 1840 BPSK cells
    std::memset(work, 0, 16200 / 8 + 64);
    std::memcpy(work, s->rf[s->cur_rf].l1_pre, 25);
    dvbt2_event(s, DVBT2_EV_L1PRE_BITS, 0, work, 200, 1, 0.0f, 1);
    L1EventCtx pre = {s, DVBT2_EV_L1PRE_FEC};
    // With the rate 1/4 short code, 200 bits gain 168 BCH and 12960 LDPC parity bits, of which
    // 11488 are punctured: 200 + 168 + 12960 - 11488 = 1840 bits, one BPSK cell each.
    dvbs2_fec_encode_punc_cb(s->enc.get(), work, 200, 11488, DVBS2_RATE_1_4_SHORT, 0, l1_fec_event_cb, &pre);
    l1_bits_to_bpsk(cells, work, 1840 / 8, s->bpsk);
    if (flags)
        cells_mark_peaks(s, flags, cells, 1840, 0);

    // L1-post blocks
    const dvbt2_l1_post_fec& f = s->l1_fec;
    const int eta = l1_mod == 0 ? 1 : 2 * l1_mod;
    const int block_cells = f.n_post / eta;
    L1EventCtx post = {s, DVBT2_EV_L1POST_FEC};
    int at = 1840;
    for (int b = 0; b < f.blocks; ++b) {
        std::memset(work, 0, 16200 / 8 + 64);
        bit_copy(work, s->l1_post.get(), 0, b * f.k_sig, f.k_sig);
        dvbt2_event(s, DVBT2_EV_L1POST_BITS, 0, work, f.k_sig, 1, 0.0f, b == 0);
        if (s->cfg.l1_post_scrambled)
            bytes_xor(work, work, dvbt2_scrambler_table, (f.k_sig + 7) / 8);
        dvbs2_fec_encode_punc_cb(s->enc.get(), work, f.k_sig, f.n_punc, DVBS2_RATE_1_2_SHORT, l1_mod, l1_fec_event_cb,
                                 &post);
        sigmd_cf32* out = cells + at;
        if (l1_mod == 0) {
            l1_bits_to_bpsk(out, work, f.n_post / 8, s->bpsk);
            for (int i = f.n_post / 8 * 8; i < f.n_post; ++i)
                out[i] = s->bpsk[get_bit(work, i)];
        } else if (l1_mod == 1) {
            for (int i = 0; i < block_cells; ++i)
                out[i] = s->qam[0][2 * get_bit(work, 2 * i) + get_bit(work, 2 * i + 1)];
        } else {
            // Two cells per row: 64-QAM has 12 columns, so 7200 bits make 600 rows and 1200 cells.
            // No column twist is applied, hence the nullptr below.
            const int nc = 2 * eta;
            const int rows = f.n_post / nc;
            const int* twist;
            const int* demux;
            dvbt2_get_table_pair(&twist, &demux, l1_mod, 0, 0);
            const int pw = dvbt2_plane_words(8);
            bit_interleave_rows(s->planes.get(), pw, work, nc, rows, nullptr, demux);
            planes_to_words(s->cell_words.get(), s->planes.get(), pw, nc, rows, eta);
            for (int i = 0; i < block_cells; ++i)
                out[i] = s->qam[l1_mod - 1][s->cell_words[i]];
        }
        if (flags)
            cells_mark_peaks(s, flags + at, out, block_cells, l1_mod);
        at += block_cells;
    }
    const int nb_L1_cells = at;
    sigmd_assert(s->nb_l1_cells == nb_L1_cells);

    if (s->cfg.l1_ace) {
        double c_re = 0.0, c_im = 0.0;
        for (int i = 0; i < nb_L1_cells; ++i) {
            c_re += cells[i].re;
            c_im += cells[i].im;
        }
        bool done = false;
        if (s->bias_cells > 0) {
            // The most the bias cells can cancel, at amplitude a in all P2 symbols. If that is
            // enough, the L1 cells stay untouched; otherwise they take on the excess: a sum of
            // (300, 400) with cap 100 shrinks to (240, 320).
            const double cap = static_cast<double>(s->bias_cells) * s->n_p2 * s->a;
            const double mag = std::hypot(c_re, c_im);
            if (cap >= mag) {
                done = true;
            } else {
                c_re -= c_re * cap / mag;
                c_im -= c_im * cap / mag;
            }
        }
        if (!done) {
            const float peak = l1_mod == 0 ? s->a : std::fabs(s->qam[l1_mod - 1][0].re);
            float top = peak;
            if (l1_mod > 0)
                for (int i = 0; i < 1 << (2 * l1_mod); ++i)
                    top = std::fmax(top, std::fabs(s->qam[l1_mod - 1][i].re));
            // Candidates already sit on the outer level opposite to the bias, so a push moves them
            // away from the decision boundaries. L1-pre has its own level because it is BPSK
            // whatever l1_mod is.
            const float t_pre = s->a * sign_target(c_re);
            const float t_re = top * sign_target(c_re), t_im = top * sign_target(c_im);
            int n_re = 0, n_im = 0;
            for (int i = 0; i < 1840; ++i)
                n_re += cells[i].re == t_pre;
            for (int i = 1840; i < nb_L1_cells; ++i) {
                n_re += cells[i].re == t_re;
                n_im += cells[i].im == t_im;
            }
            const double limit = static_cast<double>(s->cfg.l1_ace_max) * s->a;
            // The excess is shared evenly, up to the limit: c_re 240 over 1200 cells moves each by
            // -0.2. Without candidates the shift is 0, which also avoids a division by zero.
            const float e_re = n_re ? static_cast<float>(std::fmin(std::fabs(c_re) / n_re, limit)) * sign_target(c_re)
                                    : 0.0f;
            const float e_im = n_im ? static_cast<float>(std::fmin(std::fabs(c_im) / n_im, limit)) * sign_target(c_im)
                                    : 0.0f;
            for (int i = 0; i < 1840; ++i)
                if (cells[i].re == t_pre)
                    cells[i].re += e_re;
            for (int i = 1840; i < nb_L1_cells; ++i) {
                if (cells[i].re == t_re)
                    cells[i].re += e_re;
                if (cells[i].im == t_im)
                    cells[i].im += e_im;
            }
        }
    }
    dvbt2_event(s, DVBT2_EV_L1PRE_CELLS, 0, cells, 1840, 2, 1.0f / s->a, 1);
    dvbt2_event(s, DVBT2_EV_L1POST_CELLS, 0, cells + 1840, nb_L1_cells - 1840, 2, 1.0f / s->a, 1);
}

void generate_L1_bias_balancing_cells(const dvbt2_mod_state* s, sigmd_cf32* out, int nb_active_cells, int nb_cells)
{
    sigmd_assert(nb_active_cells == nb_cells);
    const sigmd_cf32* l1 = s->rf[s->cur_rf].l1_cells.get();
    double c_re = 0.0, c_im = 0.0;
    for (int i = 0; i < s->nb_l1_cells; ++i) {
        c_re += l1[i].re;
        c_im += l1[i].im;
    }
    // Counts the bias cells over all P2 symbols, so each takes an equal share: a sum of 50 over 25
    // cells in 2 symbols asks for -1.
    const double d = static_cast<double>(nb_cells) * s->n_p2;
    double v_re = -c_re / d, v_im = -c_im / d;
    const double mag = std::hypot(v_re, v_im);
    // Scaling both parts alike keeps the direction opposite to the bias; whatever exceeds
    // amplitude a stays uncancelled.
    if (mag >= s->a) {
        v_re *= s->a / mag;
        v_im *= s->a / mag;
    }
    for (int i = 0; i < nb_cells; ++i)
        out[i] = {static_cast<float>(v_re), static_cast<float>(v_im)};
}
