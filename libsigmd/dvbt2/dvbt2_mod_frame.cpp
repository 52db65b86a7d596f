/*
 * Generates one T2 frame: it lists which cell ranges of each RF channel belong to which source,
 * finishes the L1 signalling, outputs P1 and then builds the symbols one by one. The allocation
 * list is made first and consumed in a single forward pass, with the position kept per RF channel
 * between symbols, so symbols must be built in order. Addresses count the cells left after L1,
 * while a PLP entry's offset points into its interleaver memory. Gaps between entries become dummy
 * cells.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dvbt2/dvbt2_mod_internal.h"

namespace {

void add_entry(dvbt2_rf_state& rf, int owner, int offset, int start, int end)
{
    sigmd_assert(rf.alloc_count < rf.alloc_cap);
    rf.alloc[rf.alloc_count++] = {owner, offset, start, end};
}

void build_alloc_list(dvbt2_mod_state* s, int r)
{
    dvbt2_rf_state& rf = s->rf[r];
    const int R = s->cfg.num_rf;
    rf.alloc_count = 0;
    if (s->bias_cells > 0) {
        // Each P2 symbol offers this many cells after its L1 share, so the bias cells of symbol k
        // open at address k * per_p2.
        const int per_p2 = s->c_p2 - s->nb_l1_cells / s->n_p2;
        for (int k = 0; k < s->n_p2; ++k)
            add_entry(rf, T2_OWNER_BIAS, 0, k * per_p2, k * per_p2 + s->bias_cells);
    }
    for (int i = 0; i < s->cfg.num_plps; ++i) {
        const dvbt2_plp_state& p = s->plps[i];
        if (p.num_blocks <= 0)
            continue;
        const int interval = std::max(1, p.cfg.frame_interval);
        const int d = s->frame_idx - p.cfg.first_frame_idx;
        if (d < 0 || d % interval != 0)
            continue;
        const int q = d / interval;
        const int c = p.num_blocks * p.n_cells, s0 = p.plp_start, pi = p.p_i;
        // An interleaving frame spread over pi T2 frames sends one part in each: with 24000 cells,
        // pi = 3 and q = 4, this frame starts at 1 * 8000.
        const int base = (q % pi) * (c / pi);
        if (p.cfg.plp_type == 2) {
            const int nss = std::max(1, s->cfg.num_sub_slices), ssi = s->subslice_interval;
            if (R == 1) {
                const int w = c / (nss * pi);
                for (int j = 0; j < nss; ++j)
                    add_entry(rf, i, base + j * w, s0 + j * ssi, s0 + j * ssi + w);
                continue;
            }
            const int w = c / (nss * pi * R), z = nss * ssi, t2s = s->type2_start;
            const int rho = ((r - s->rf_shift) % R + R) % R;
            int o = base;
            // The last sub-slice of rotation k runs past the region's end and continues at
            // its start on the channel that has that rotation (not channel k: rf_shift
            // moves the rotations between the channels).
            for (int k = 0; k < R; ++k) {
                // Start of the last sub-slice relative to the type-2 region of length z. With z =
                // 1000, m = 980 and w = 50, cells 0 to 29 of the region take the overflow; with m
                // = 1010 the whole piece moves to 10 to 59. These pieces come first in memory, so
                // o advances for every rotation, even when the entry belongs to another channel.
                const int m = s0 + (nss - 1) * ssi + k * (ssi / R) - t2s;
                if (m + w > z) {
                    const int a = std::max(0, m - z), b = m + w - z;
                    if (k == rho)
                        add_entry(rf, i, o, a + t2s, b + t2s);
                    o += b - a;
                }
            }
            o += w * rho;
            for (int j = 0; j < nss; ++j) {
                const int a = s0 + j * ssi + (ssi / R) * rho - t2s;
                if (a < z)
                    add_entry(rf, i, o, a + t2s, std::min(a + w, z) + t2s);
                // One sub-slice of every RF channel lies between two consecutive sub-slices of
                // this one.
                o += w * R;
            }
            continue;
        }
        if (p.cfg.plp_type == 1 && R > 1) {
            // A type-1 PLP uses one channel per frame: a fixed one with ff_flag, otherwise the
            // next in turn, so q = 3, first_rf_idx = 1 and R = 3 select channel 1.
            const int target = p.cfg.ff_flag ? p.cfg.first_rf_idx : (q + p.cfg.first_rf_idx) % R;
            if (target != r)
                continue;
        }
        add_entry(rf, i, base, s0, s0 + c / pi);
    }
    if (s->cfg.txsig_aux)
        add_entry(rf, T2_OWNER_AUX, 0, s->aux_start, s->aux_start + s->aux_len);
    // fill_from_list never steps back, so it needs the entries in address order.
    merge_sort16(rf.alloc.get(), rf.alloc_count);
    rf.alloc_idx = 0;
    rf.address = 0;
    rf.dummy_pos = 0;
}

void aux_cells(const dvbt2_mod_state* s, sigmd_cf32* out, int n, int L)
{
    const int w = 1 << s->cfg.txsig_p;
    const int period = 3 * (s->cfg.txsig_m + 1) * w;
    auto mod = [](long long v, long long m) { return static_cast<int>(((v % m) + m) % m); };
    // Index of the first non-reference cell within the signature period. Every fourth cell is a
    // reference, and (L + 3) / 4 of them precede L: for L = 5 these are cells 0 and 4, which
    // leaves index 3. The frame number and txsig_q move the active slot by w cells each.
    const int v0 = mod(static_cast<long long>(L) - (L + 3) / 4 - static_cast<long long>(s->aux_frame) * w -
                           static_cast<long long>(s->cfg.txsig_q) * w,
                       period);
    int refs = 0, sigs = 0;
    for (int i = 0, v = v0; i < n; ++i) {
        if ((L + i) % 4 == 0) {
            ++refs;
        } else {
            sigs += v < w;
            v = v + 1 == period ? 0 : v + 1;
        }
    }
    const double d = s->a * 1.1547005383792515;
    // A signature cell has power 4/3 of a * a, and the references share what remains so that the
    // run averages a * a. With n = 8, 3 signature cells and 2 references, rest is 4 and each
    // reference gets sqrt(2) * a, for a total of 4 + 4 = 8.
    const double rest = n - sigs * 4.0 / 3.0;
    const double e = refs > 0 && rest > 0 ? s->a * std::sqrt(rest / refs) : 0.0;
    // The sign sequence runs on from one auxiliary frame to the next, so a run that starts inside
    // the stream needs its absolute position.
    int u = mod(L + static_cast<long long>(s->aux_frame) * s->aux_len, DVBT2_SCRAMBLER_PERIOD);
    for (int i = 0, v = v0; i < n; ++i) {
        const float sign = dvbt2_scrambler_bit(u) ? -1.0f : 1.0f;
        float value;
        if ((L + i) % 4 == 0) {
            value = static_cast<float>(e) * sign;
        } else {
            value = v < w ? static_cast<float>(d) * sign : 0.0f;
            v = v + 1 == period ? 0 : v + 1;
        }
        out[i] = {value, 0.0f};
        u = u + 1 == DVBT2_SCRAMBLER_PERIOD ? 0 : u + 1;
    }
}

void owner_cells(dvbt2_mod_state* s, const t2_alloc_entry& e, sigmd_cf32* out, t2_cell_flags* flags, int offset,
                 int n)
{
    if (e.owner == T2_OWNER_BIAS) {
        generate_L1_bias_balancing_cells(s, out, n, s->bias_cells);
    } else if (e.owner == T2_OWNER_AUX) {
        aux_cells(s, out, n, offset);
    } else {
        const dvbt2_plp_state& p = s->plps[e.owner];
        const t2_cell_pair* mem = p.memory.get() + offset;
        if (p.cfg.muted) {
            std::memset(out, 0, sizeof(sigmd_cf32) * static_cast<size_t>(n));
        } else {
            for (int i = 0; i < n; ++i)
                out[i] = {p.points[mem[i].i].re, p.points[mem[i].q].im};
        }
        if (flags) {
            if (p.cfg.rotation)
                std::memset(flags, 0, sizeof(t2_cell_flags) * static_cast<size_t>(n));
            else
                cells_mark_peaks(s, flags, out, n, p.cfg.modulation);
        }
        return;
    }
    if (flags)
        std::memset(flags, 0, sizeof(t2_cell_flags) * static_cast<size_t>(n));
}

void fill_from_list(dvbt2_mod_state* s, dvbt2_rf_state& rf, sigmd_cf32* out, t2_cell_flags* flags, int missing)
{
    while (missing > 0) {
        const t2_alloc_entry* e = rf.alloc_idx < rf.alloc_count ? &rf.alloc[rf.alloc_idx] : nullptr;
        if (e && e->end <= rf.address) {
            ++rf.alloc_idx;  // an empty or already passed range
            continue;
        }
        int n;
        if (!e || e->start > rf.address) {
            n = e ? std::min(e->start - rf.address, missing) : missing;
            for (int i = 0; i < n; ++i) {
                // dummy_pos counts dummy cells alone, so the sequence pauses over allocated ranges
                // and resumes in the next gap, even in a later symbol.
                out[i] = s->bpsk[dvbt2_scrambler_bit(rf.dummy_pos)];
                if (++rf.dummy_pos == DVBT2_SCRAMBLER_PERIOD)
                    rf.dummy_pos = 0;
                if (flags)
                    flags[i] = {0xFFFFFFFFu, 0u};
            }
        } else {
            n = std::min(e->end - rf.address, missing);
            // A range may span several symbols, so the part already sent is skipped: start 100,
            // address 150 and offset 8100 continue at 8150.
            owner_cells(s, *e, out, flags, rf.address - e->start + e->offset, n);
            if (rf.address + n >= e->end)
                ++rf.alloc_idx;
        }
        rf.address += n;
        out += n;
        if (flags)
            flags += n;
        missing -= n;
    }
}

}  // namespace

int dvbt2_generate_frame(dvbt2_mod_state* s)
{
    const int R = s->cfg.num_rf;
    for (int r = 0; r < R; ++r)
        build_alloc_list(s, r);

    // L1 of every RF channel: the L1-post CRC, then the L1-pre with its RF index and CRC
    const int post_bits = s->cfg.l1_post_size;
    const uint32_t post_crc = crc32_bits(s->l1_post.get(), post_bits - 32);
    // Whatever the caller left in the last 32 bits is discarded; the CRC covers only the bits
    // before them.
    bit_zero(s->l1_post.get(), post_bits - 32, 32);
    int pos = post_bits - 32;
    put_bits(s->l1_post.get(), &pos, 32, post_crc);
    for (int r = 0; r < R; ++r) {
        uint8_t* pre = s->rf[r].l1_pre;
        std::memcpy(pre, s->l1_pre_in, 21);
        // The RF index occupies bits 2 to 4, so r = 5 sets 0x14. It must be written before the
        // CRC, which covers these 21 bytes and therefore differs between channels.
        pre[19] = static_cast<uint8_t>((pre[19] & ~0x1C) | ((r & 7) << 2));
        const uint32_t crc = crc32_bits(pre, 168);
        for (int i = 0; i < 4; ++i)
            pre[21 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        s->cur_rf = r;
        L1_generate_cells(s, s->rf[r].l1_cells.get(), s->ace ? s->rf[r].l1_flags.get() : nullptr);
    }

    p1_output(s, s->cfg.p1_s1, s->cfg.p1_s2);

    const int symbols = s->n_p2 + s->cfg.num_data_symbols;
    const int l1_per_p2 = s->nb_l1_cells / s->n_p2;
    for (int l = 0; l < symbols; ++l) {
        s->cur_symbol = l;
        const int type = dvbt2_symbol_type(s, l);
        for (int r = 0; r < R; ++r) {
            dvbt2_rf_state& rf = s->rf[r];
            s->cur_rf = r;
            sigmd_cf32* cells = s->sym_cells.get();
            t2_cell_flags* flags = s->sym_flags.get();
            const int count = type == 0 ? s->c_p2 : type == 2 ? s->c_fc : s->c_data;
            int k0 = 0;
            if (type == 0) {
                // L1 cells are dealt out in turn: with two P2 symbols, symbol 1 takes cells 1, 3,
                // 5 and so on.
                for (int k = 0; k < l1_per_p2; ++k)
                    cells[k] = rf.l1_cells[l + k * s->n_p2];
                if (flags)
                    for (int k = 0; k < l1_per_p2; ++k)
                        flags[k] = rf.l1_flags[l + k * s->n_p2];
                k0 = l1_per_p2;
            }
            fill_from_list(s, rf, cells + k0, flags ? flags + k0 : nullptr, count - k0);
            int total = count;
            if (type == 2) {
                // The closing symbol carries fewer usable cells than it has positions, and the
                // rest are sent as zeros.
                std::memset(cells + count, 0, sizeof(sigmd_cf32) * static_cast<size_t>(s->n_fc - count));
                if (flags)
                    std::memset(flags + count, 0, sizeof(t2_cell_flags) * static_cast<size_t>(s->n_fc - count));
                total = s->n_fc;
            }
            dvbt2_event(s, DVBT2_EV_SYMBOL_CELLS, 0, cells, total, 2, 1.0f / s->a, l == 0);

            if (!s->cfg.miso) {
                ofdm_build_symbol_cells(s, s->carriers[0].get(), cells, flags, 0);
                ofdm_symbol_to_time(s, s->carriers[0].get(), r);
            } else if (s->cfg.miso_mode == 3) {
                for (int tx = 0; tx < 2; ++tx) {
                    ofdm_build_symbol_cells(s, s->carriers[tx].get(), cells, flags, tx);
                    ofdm_symbol_to_time(s, s->carriers[tx].get(), 2 * r + tx);
                }
            } else if (s->cfg.miso_mode == 2) {
                ofdm_build_symbol_cells(s, s->carriers[0].get(), cells, flags, 0);
                ofdm_build_symbol_cells(s, s->carriers[1].get(), cells, flags, 1);
                float* sum = reinterpret_cast<float*>(s->carriers[0].get() + s->first);
                // Adds only the k_span + 1 active carriers, two floats each, so both transmitters
                // share one transform.
                vec_add_f32(sum, 2 * (s->k_span + 1), sum,
                            reinterpret_cast<const float*>(s->carriers[1].get() + s->first));
                ofdm_symbol_to_time(s, s->carriers[0].get(), r);
            } else {
                const int tx = s->cfg.miso_mode == 1 ? 1 : 0;
                ofdm_build_symbol_cells(s, s->carriers[tx].get(), cells, flags, tx);
                ofdm_symbol_to_time(s, s->carriers[tx].get(), r);
            }
        }
        // Emitted once all RF channels are done, so that one callback delivers the same symbol for
        // every output.
        dvbt2_mod_emit(s, s->out_ptrs, s->n + s->n_gi);
    }

    if (++s->frame_count >= s->cfg.num_t2_frames) {
        s->frame_count = 0;
        s->fef_seq = DVBT2_FEF_SEQ_START;
    }
    if (s->mute_frames > 0)
        --s->mute_frames;
    // The number of muted frames still to come; 0 once the countdown has ended.
    return s->mute_frames;
}
