#include <cmath>
#include <cstring>

#include "core/sigmd_assert.h"
#include "dvbc2/dvbc2_enc_internal.h"
#include "dvbc2/dvbc2_tables.h"
#include "mod/t2_bit_interleave.h"
#include "mod/t2_l1_fec.h"
#include "mod/t2_sequences.h"

namespace {

constexpr int kC2FrameSymbols = 448;
constexpr int kC2L1Block = 3408;
constexpr int kC2PreambleCells = 2840;
constexpr int kC2DummyCells = 900;
constexpr double kC2PamEnergy[9] = {0, 2, 10, 42, 170, 682, 2730, 10922, 43690};

// Code list entries per code rate 1..5: 16200 bits 2/3 .. 8/9, 64800 bits 2/3 .. 9/10.
constexpr int kC2CodeIndex[2][5] = {{16, 17, 18, 19, 20}, {22, 6, 7, 8, 10}};

struct C2BitWriter {
    std::vector<uint8_t>& out;
    int bits = 0;
    void put(uint64_t v, int n)
    {
        for (int i = n - 1; i >= 0; --i) {
            if ((bits & 7) == 0)
                out.push_back(0);
            if ((v >> i) & 1u)
                out.back() |= static_cast<uint8_t>(0x80u >> (bits & 7));
            ++bits;
        }
    }
};

sigmd_cf32 c2_scale(sigmd_cf32 c, float f)
{
    return {c.re * f, c.im * f};
}

// Next four dummy bits of a slice (x^23 + x^5 + 1, output inverted).
int c2_dummy_nibble(dvbc2_slice* ds, const uint32_t* table)
{
    if (ds->prbs_left == 0) {
        uint32_t word = 0;
        for (int k = 0; k < 4; ++k) {
            const uint32_t r = ds->prbs;
            const uint32_t byte = ((r >> 15) ^ (r >> 10)) & 0xFFu;
            ds->prbs = ((r << 8) | byte) & 0x7FFFFFu;
            word = (word << 8) | table[byte];
        }
        ds->prbs_bits = word;
        ds->prbs_left = 32;
    }
    ds->prbs_left -= 4;
    return static_cast<int>((ds->prbs_bits >> ds->prbs_left) & 0xFu);
}

sigmd_cf32 c2_dummy_cell(dvbc2_slice* ds)
{
    const dvbc2_mod* s = ds->mod;
    const int v = c2_dummy_nibble(ds, s->dummy_table);
    const int b1 = (v >> 3) & 1, b2 = (v >> 2) & 1, b3 = (v >> 1) & 1, b4 = v & 1;
    return {s->pam[2][(b1 << 1) | b3].re, s->pam[2][(b2 << 1) | b4].re};
}

bool c2_in_notch(const dvbc2_mod* s, int k)
{
    for (const dvbc2_notch_params& n : s->notches) {
        const int lo = s->start_frequency + s->dx * n.start, hi = s->start_frequency + s->dx * (n.start + n.width);
        if (n.width > 0 && k > lo && k < hi)
            return true;
    }
    return false;
}

void c2_output_symbol(dvbc2_mod* s, int first, int preamble)
{
    const int n = s->width + 1;
    dvbc2_trace(s, 5, 0, s->carriers.data(), n, 2, first);
    (void)preamble;
    if (s->rot_period > 1) {
        const double ph = -2.0 * M_PI * s->rot_phase / s->rot_period;
        const float c = static_cast<float>(std::cos(ph)), sn = static_cast<float>(std::sin(ph));
        for (int i = 0; i < n; ++i) {
            const sigmd_cf32 x = s->carriers[i];
            s->carriers[i] = {x.re * c - x.im * sn, x.re * sn + x.im * c};
        }
        s->rot_phase = (s->rot_phase + s->rot_step) % s->rot_period;
    }
    std::vector<sigmd_cf32>& spec = s->work;
    std::fill(spec.begin(), spec.end(), sigmd_cf32{0, 0});
    for (int i = 0; i < n; ++i)
        spec[static_cast<size_t>(s->first_fft_carrier + i)] = s->carriers[i];
    fft_permute_in(s->ifft.get(), s->fft_buf.data(), spec.data());
    fft_calc_inplace(s->ifft.get(), s->fft_buf.data());
    const int bytes = ofdm_output_calc(s->output.get(), s->samples.data(), s->fft_buf.data(), s->fft, s->guard_len);
    if (s->output_format == 2)
        dvbc2_trace(s, 6, 0, s->samples.data(), bytes / 8, 2, first);
    s->write_cb(s->out_opaque, s->samples.data(), bytes, nullptr);
}

void c2_preamble(dvbc2_mod* s)
{
    std::vector<uint8_t> bits;
    const int nbits = dvbc2_modulate_l1_part2(s, bits);
    dvbc2_l1part2_layout lay;
    const int r = dvbc2_dslice_layout(&lay, nbits, s->l1_ti_mode);
    sigmd_assert(r == 0);  // the length passed dvbc2_check_params
    const int info_size = (nbits - 32) / 2;
    sigmd_assert(info_size < (1 << 14));
    const int header = info_size << 2 | s->l1_ti_mode;
    sigmd_cf32 hcells[32];
    dvbc2_encode_header(hcells, header, 0, s->a);
    {
        const uint8_t hb[2] = {static_cast<uint8_t>(header >> 8), static_cast<uint8_t>(header)};
        dvbc2_trace(s, 9, 0, hb, 16, 1, 1);
        dvbc2_trace(s, 10, 0, hcells, 32, 2, 1);
    }
    // L1 FEC blocks, 16-QAM cells
    const int total = lay.total_cells, cpb = lay.cells_per_block;
    std::vector<sigmd_cf32> cells(static_cast<size_t>(total)), ti(static_cast<size_t>(total));
    std::vector<uint8_t> block(16200 / 8 + 16);
    int plane_words = dvbt2_plane_words(8);
    std::vector<uint32_t> planes(static_cast<size_t>(8 * plane_words));
    std::vector<uint8_t> words(static_cast<size_t>(cpb));
    static constexpr int kL1Demux[8] = {7, 1, 4, 2, 5, 3, 6, 0};
    bits.resize(static_cast<size_t>(lay.nb_blocks * lay.k_sig + 7) / 8 + 8, 0);
    for (int b = 0; b < lay.nb_blocks; ++b) {
        std::fill(block.begin(), block.end(), 0);
        const int from = b * lay.k_sig;
        const int take = nbits - from < lay.k_sig ? nbits - from : lay.k_sig;
        if (take > 0)
            bit_copy(block.data(), bits.data(), 0, from, take);
        l1_fec_encode(s->enc.get(), block.data(), lay.k_sig, lay.n_punc, DVBS2_RATE_1_2_SHORT, 2);
        dvbc2_trace(s, 13, 0, block.data(), 4 * cpb, 1, b == 0);
        bit_interleave_rows(planes.data(), plane_words, block.data(), 8, cpb / 2, nullptr, kL1Demux);
        planes_to_words(words.data(), planes.data(), plane_words, 8, cpb / 2, 4);
        for (int i = 0; i < cpb; ++i)
            cells[static_cast<size_t>(b * cpb + i)] = s->qam[1][words[static_cast<size_t>(i)]];
    }
    dvbc2_trace(s, 14, 0, cells.data(), total, 2, 1);
    const int rows = lay.nb_preamble_symbols, cols = lay.cells_per_symbol;
    if (s->l1_ti_mode != 0) {
        for (int rr = 0; rr < rows; ++rr)
            for (int k = 0; k < cols; ++k)
                ti[static_cast<size_t>(((rr + k) % rows) * cols + k)] = cells[static_cast<size_t>(rr * cols + k)];
    } else {
        ti = cells;
    }
    dvbc2_trace(s, 15, 0, ti.data(), total, 2, 1);

    const float ap = s->a * (s->guard_interval == 0 ? 6.0f / 5.0f : 4.0f / 3.0f);
    sigmd_cf32 l1[kC2PreambleCells];
    for (int sym = 0; sym < rows; ++sym) {
        const int period = 32 + cols;
        for (int i = 0; i < kC2PreambleCells; ++i) {
            const int j = i % period;
            l1[i] = j < 32 ? hcells[j] : ti[static_cast<size_t>(sym * cols + j - 32)];
        }
        dvbc2_trace(s, 16, 0, l1, kC2PreambleCells, 2, sym == 0);
        const uint16_t* h = s->fi_preamble[sym & 1];
        for (int i = 0; i <= s->width; ++i) {
            const int k = s->u + i;
            sigmd_cf32& c = s->carriers[static_cast<size_t>(i)];
            if (i % 6 == 0) {
                c = {s->pilot_seq.get()[(k - s->start_frequency) / 6] ? -ap : ap, 0};
            } else {
                const int rr = k % kC2L1Block;
                const int j = (rr - (rr + 5) / 6) % kC2PreambleCells;
                const float f = s->pilot_w.get()[k % 2047] ? -1.0f : 1.0f;
                c = c2_scale(l1[h[j]], f);
            }
            if (c2_in_notch(s, k))
                c = {0, 0};
        }
        c2_output_symbol(s, sym == 0, 1);
    }
    for (auto& ds : s->slices) {
        ds->time_base += rows * s->symbol_time;
        if (ds->no_data) {
            ds->prbs = 31;
            ds->prbs_left = 0;
        }
    }
}

bool c2_all_hold_period(const dvbc2_mod* s)
{
    for (const auto& ds : s->slices)
        if (ds->active && !ds->no_data && static_cast<int64_t>(ds->cells.size()) < ds->period_cells)
            return false;
    return true;
}

void c2_frame_end(dvbc2_mod* s)
{
    for (auto& ds : s->slices)
        if (!ds->gap && ds->p.dslice_type == 0)
            for (auto& q : ds->plps)
                q->plp_start = ds->no_data ? 0 : static_cast<int32_t>(ds->cells.size());
    for (auto& ds : s->slices)
        for (auto& q : ds->plps)
            q->issy_state = 0;
    s->symbol_index = 0;
    if (s->change_counter > 0 && --s->change_counter == 0 && !s->updates.empty())
        dvbc2_apply_l1_update(s);  // fails only without memory: the slices stay as they were
}

void c2_emit(dvbc2_mod* s)
{
    while (c2_all_hold_period(s)) {
        for (auto& ds : s->slices)
            if (ds->active && !ds->no_data && s->symbol_index % ds->nb_symbols == 0)
                dvbc2_trace(s, 4, ds->p.dslice_id * 256, ds->cells.data(), ds->period_cells, 2, 1);
        if (s->symbol_index == 0)
            c2_preamble(s);
        const float pilot = s->a * 7.0f / 3.0f;
        for (int n = 0; n < 4; ++n) {
            std::fill(s->carriers.begin(), s->carriers.end(), sigmd_cf32{0, 0});
            for (auto& ds : s->slices) {
                if (!ds->active || ds->nb_carriers == 0)
                    continue;
                const int row = s->symbol_index % ds->nb_symbols;
                const uint16_t* t = ds->table.get() + static_cast<size_t>(row) * ds->nb_carriers;
                const int a0 = ds->first_carrier(s->start_frequency, s->dx);
                for (int c = 0; c < ds->nb_carriers; ++c) {
                    const uint16_t e = t[c];
                    const int i = a0 + c - s->u;
                    sigmd_cf32 v{0, 0};
                    if (e < DVBC2_CELL_PILOT)
                        v = ds->no_data ? c2_dummy_cell(ds.get()) : ds->cells[e];
                    else if (e != DVBC2_CELL_NULL)
                        v = {(e & 1) ? -pilot : pilot, 0};
                    if (i >= 0 && i <= s->width)
                        s->carriers[static_cast<size_t>(i)] = v;
                }
                if (row == ds->nb_symbols - 1 && !ds->no_data)
                    ds->cells.erase(ds->cells.begin(), ds->cells.begin() + ds->period_cells);
            }
            for (const dvbc2_notch_params& nt : s->notches) {
                const int i = s->start_frequency + s->dx * nt.start - s->u;
                if (nt.width > 0 && i >= 0 && i <= s->width)
                    s->carriers[static_cast<size_t>(i)] = {
                        s->pilot_seq.get()[(s->dx * nt.start) / 6] ? -pilot : pilot, 0};
            }
            const int iw = s->start_frequency + s->w - s->u;
            if (iw >= 0 && iw <= s->width)
                s->carriers[static_cast<size_t>(iw)] =
                    s->closing_pilot ? sigmd_cf32{s->pilot_seq.get()[s->w / 6] ? -pilot : pilot, 0} : sigmd_cf32{0, 0};
            c2_output_symbol(s, 0, 0);
            if (++s->symbol_index == kC2FrameSymbols)
                c2_frame_end(s);
        }
        s->output_flag = 1;
    }
}

}  // namespace

void dvbc2_trace(const dvbc2_mod* s, int event, int id, const void* data, int count, int kind, int first)
{
    if (s->trace_cb)
        s->trace_cb(s->trace_opaque, event, id, data, count, kind, kind == 2 ? 1.0f / s->level : 0.0f, first);
}

uint32_t dvbc2_rm_encode(int header)
{
    uint32_t c = 0;
    for (int k = 0; k < 16; ++k)
        if ((header >> (15 - k)) & 1)
            c ^= dvbc2_rm_generator[k];
    return c;
}

void dvbc2_encode_header(sigmd_cf32* cells, int header, int high_efficiency, float a)
{
    const uint32_t c = dvbc2_rm_encode(header);
    const uint32_t d = ((c >> 2) | (c << 30)) ^ DVBC2_HEADER_XOR;
    if (!high_efficiency) {
        const float q = a / std::sqrt(2.0f);
        for (int i = 0; i < 32; ++i)
            cells[i] = {((c >> (31 - i)) & 1) ? -q : q, ((d >> (31 - i)) & 1) ? -q : q};
        return;
    }
    // 16-QAM axis: first bit the sign, second the inner (1) or outer (0) level.
    const float unit = a / std::sqrt(10.0f);
    auto level = [unit](int b0, int b1) { return (b0 ? -1.0f : 1.0f) * (b1 ? 1.0f : 3.0f) * unit; };
    for (int i = 0; i < 16; ++i) {
        const int sr = 31 - 2 * i, si = 30 - 2 * i;
        cells[i] = {level((c >> sr) & 1, (d >> sr) & 1), level((c >> si) & 1, (d >> si) & 1)};
    }
}

void dvbc2_build_tables(dvbc2_mod* s)
{
    for (int b = 1; b <= 8; ++b) {
        const int n = 1 << b;
        s->pam[b].assign(static_cast<size_t>(n), sigmd_cf32{0, 0});
        const double scale = s->a / std::sqrt(kC2PamEnergy[b]);
        for (int i = 0; i < n; ++i) {
            const int pos = (n >> 1) ^ i ^ (i >> 1);
            s->pam[b][static_cast<size_t>(pos)] = {static_cast<float>((2 * i - n + 1) * scale), 0};
        }
    }
    for (int m = 0; m <= 7; ++m) {
        const int b = m + 1, bits = 2 * b;
        s->qam[m].resize(size_t(1) << bits);
        for (uint32_t v = 0; v < (1u << bits); ++v) {
            int re = 0, im = 0;
            for (int j = 0; j < bits; ++j) {
                const int bit = (v >> (bits - 1 - j)) & 1;
                if (j & 1)
                    im = (im << 1) | bit;
                else
                    re = (re << 1) | bit;
            }
            s->qam[m][v] = {s->pam[b][static_cast<size_t>(re)].re, s->pam[b][static_cast<size_t>(im)].re};
        }
    }
    for (int v = 0; v < 256; ++v)
        s->dummy_table[v] = ~static_cast<uint32_t>(v) & 0xFFu;
}

int dvbc2_modulate_l1_part2(const dvbc2_mod* s, std::vector<uint8_t>& out)
{
    out.clear();
    C2BitWriter w{out};
    const int g = s->guard_interval;
    int nb_active = 0;
    for (int i = 0; i < s->nb_dslices; ++i)
        nb_active += s->slices[static_cast<size_t>(i)]->active;
    w.put(static_cast<uint32_t>(s->network_id), 16);
    w.put(static_cast<uint32_t>(s->c2_system_id), 16);
    w.put(static_cast<uint32_t>(s->start_frequency), 24);
    w.put(static_cast<uint32_t>(s->w / s->dx), 16);
    w.put(static_cast<uint32_t>(g), 2);
    w.put(kC2FrameSymbols, 10);
    w.put(s->change_counter < 256 ? static_cast<uint32_t>(s->change_counter) : 0u, 8);
    w.put(static_cast<uint32_t>(nb_active), 8);
    w.put(s->notches.size(), 4);
    for (int i = 0; i < s->nb_dslices; ++i) {
        const dvbc2_slice& ds = *s->slices[static_cast<size_t>(i)];
        if (!ds.active)
            continue;
        const dvbc2_dslice_params& d = ds.p;
        int nb_plps = 0;
        for (const auto& q : ds.plps)
            nb_plps += q->active;
        w.put(static_cast<uint32_t>(d.dslice_id), 8);
        w.put(static_cast<uint32_t>(d.tune_pos), 13 + g);
        w.put(static_cast<uint32_t>(d.offset_left) & ((1u << (8 + g)) - 1), 8 + g);
        w.put(static_cast<uint32_t>(d.offset_right) & ((1u << (8 + g)) - 1), 8 + g);
        w.put(static_cast<uint32_t>(d.ti_depth), 2);
        w.put(static_cast<uint32_t>(d.dslice_type), 1);
        if (d.dslice_type == 1)
            w.put(d.fec_header_type ? 1u : 0u, 1);
        w.put(static_cast<uint32_t>(d.const_conf), 1);
        w.put(static_cast<uint32_t>(d.left_notch), 1);
        w.put(static_cast<uint32_t>(nb_plps), 8);
        for (const auto& qp : ds.plps) {
            if (!qp->active)
                continue;
            const dvbc2_plp_params& q = qp->p;
            w.put(static_cast<uint32_t>(q.plp_id), 8);
            w.put(static_cast<uint32_t>(q.plp_bundled), 1);
            w.put(static_cast<uint32_t>(q.plp_type), 2);
            w.put(static_cast<uint32_t>(q.payload_type), 5);
            if (q.plp_type < 2)
                w.put(static_cast<uint32_t>(q.group_id), 8);
            if (d.dslice_type == 0) {
                w.put(static_cast<uint32_t>(qp->plp_start) & 0x3FFFu, 14);
                w.put(static_cast<uint32_t>(q.fec_type), 1);
                w.put(static_cast<uint32_t>(q.modulation), 3);
                w.put(static_cast<uint32_t>(q.code_rate), 3);
            }
            w.put(static_cast<uint32_t>(q.psisi_reprocessing), 1);
            if (!q.psisi_reprocessing) {
                w.put(q.transport_stream_id, 16);
                w.put(q.original_network_id, 16);
            }
            w.put(0, 8);
        }
        w.put(0, 8);
    }
    for (const dvbc2_notch_params& n : s->notches) {
        w.put(static_cast<uint32_t>(n.start) & ((1u << (13 + g)) - 1), 13 + g);
        w.put(static_cast<uint32_t>(n.width) & ((1u << (8 + g)) - 1), 8 + g);
        w.put(0, 8);
    }
    w.put(static_cast<uint32_t>(s->reserved_tones), 1);
    w.put(static_cast<uint32_t>(s->l1_tail_flag), 1);
    w.put(static_cast<uint32_t>(s->l1_tail_value), 4);
    w.put(0, 11);
    if (w.bits & 1)
        w.put(0, 1);
    dvbc2_trace(s, 11, 0, out.data(), w.bits, 1, 1);
    w.put(crc32_bits(out.data(), w.bits), 32);
    dvbc2_trace(s, 12, 0, out.data(), w.bits, 1, 1);
    return w.bits;
}

int dvbc2_modulate_fecframe(dvbc2_slice* ds, uint8_t* frame, int plp_id, const dvbc2_modcod_entry& m)
{
    dvbc2_mod* s = ds->mod;
    const int id = ds->p.dslice_id * 256 + plp_id;
    const size_t before = ds->cells.size();
    if (ds->p.dslice_type == 1) {
        if (ds->header_skip == 0) {
            const int header = plp_id << 8 | m.fec_type << 7 | m.modulation << 4 | m.code_rate << 1 | m.extra_frames;
            sigmd_cf32 h[32];
            const int he = ds->p.fec_header_type ? 1 : 0;
            dvbc2_encode_header(h, header, he, s->a);
            const uint8_t hb[2] = {static_cast<uint8_t>(header >> 8), static_cast<uint8_t>(header)};
            dvbc2_trace(s, 7, id, hb, 16, 1, 1);
            dvbc2_trace(s, 8, id, h, he ? 16 : 32, 2, 1);
            ds->cells.insert(ds->cells.end(), h, h + (he ? 16 : 32));
            ds->header_skip = m.extra_frames;
        } else {
            --ds->header_skip;
        }
    }
    if (frame) {
        const ldpc_code* code = &dvbs2_ldpc_codes[kC2CodeIndex[m.fec_type][m.code_rate - 1]];
        int n_bytes;
        const int k_bch = dvbs2_fec_get_sizes(&n_bytes, nullptr, code);
        dvbc2_trace(s, 0, id, frame, k_bch / 8, 0, 1);
        for (int i = 0; i < k_bch / 8; ++i)
            frame[i] ^= s->bb_prbs[i];
        dvbc2_trace(s, 1, id, frame, k_bch / 8, 0, 1);
        int nc;
        const int *twist, *demux;
        dvbc2_bit_tables(&nc, &twist, &demux, m.modulation, m.fec_type, m.code_rate);
        std::fill(s->codeword.begin(), s->codeword.end(), 0);
        std::memcpy(s->codeword.data(), frame, static_cast<size_t>(k_bch / 8));
        dvbs2_fec_encode(s->enc.get(), s->codeword.data(), code, twist ? 1 : 0);
        const int bpc = 2 * m.modulation + 2;
        const int rows = (8 * n_bytes + nc - 1) / nc;
        const int plane_words = dvbt2_plane_words(nc);
        bit_interleave_rows(s->planes.data(), plane_words, s->codeword.data(), nc, rows, twist, demux);
        // cell words: 32 rows at a time, each cell's planes held in registers
        const int per_row = nc / bpc;
        const sigmd_cf32* points = s->qam[m.modulation].data();
        const size_t at = ds->cells.size();  // after the header
        ds->cells.resize(at + static_cast<size_t>(rows) * per_row);
        sigmd_cf32* out = ds->cells.data() + at;
        for (int w = 0; w * 32 < rows; ++w) {
            const int end = rows - 32 * w < 32 ? rows - 32 * w : 32;
            for (int c = 0; c < per_row; ++c) {
                uint32_t pw[16];
                for (int e = 0; e < bpc; ++e)
                    pw[e] = s->planes[static_cast<size_t>(c * bpc + e) * plane_words + w];
                for (int r = 0; r < end; ++r) {
                    uint32_t val = 0;
                    for (int e = 0; e < bpc; ++e) {
                        val = (val << 1) | (pw[e] >> 31);
                        pw[e] <<= 1;
                    }
                    out[static_cast<size_t>(32 * w + r) * per_row + c] = points[val];
                }
            }
        }
        dvbc2_trace(s, 3, id, ds->cells.data() + at, static_cast<int>(ds->cells.size() - at), 2, 1);
    } else {
        for (int i = 0; i < kC2DummyCells; ++i)
            ds->cells.push_back(c2_dummy_cell(ds));
    }
    ds->cells_written += static_cast<int64_t>(ds->cells.size() - before);
    if (static_cast<int64_t>(ds->cells.size()) < ds->period_cells)
        return 0;
    c2_emit(s);
    return 0;
}
