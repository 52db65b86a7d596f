// PLP decoding of the ATSC 3.0 receiver: cells of each subframe symbol picked by the
// PLP's position (contiguous or in subslices), time de-interleaving (none,
// convolutional, hybrid), FEC blocks assembled from the signalled block start, soft
// demapping, bit de-interleaving, LDPC with the outer check, descrambling, and the
// baseband packets to the output callback (raw outputs) or to ALP extraction.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "atsc3/atsc3_dec_demap.h"
#include "atsc3/atsc3_dec_internal.h"
#include "core/utils.h"
#include "fec/bch.h"
#include "fec/crc.h"
#include "fec/dvbs2fec_dec.h"
#include "fec/dvbs2fec_enc.h"

namespace {

constexpr int kAtsc3PlpSoftMax = 31;
constexpr float kAtsc3PlpSoftScale = 31.0f / 12.0f;
// Cells of one PLP MER estimate: the mean is taken once more than this many are summed.
constexpr int64_t kAtsc3PlpMerCells = 99999;

int atsc3_plp_bit(const uint8_t* b, long i) { return (b[i >> 3] >> (7 - (i & 7))) & 1; }

// Source position of every bit of the bit interleaver's output.
bool atsc3_plp_perm(int32_t* src, int n, int mod, int rate, int long_code)
{
    std::vector<uint8_t> word(static_cast<size_t>(n / 8)), scratch(static_cast<size_t>(n / 8));
    std::fill(src, src + n, 0);
    for (int plane = 0; (1 << plane) < n; ++plane) {
        std::fill(word.begin(), word.end(), 0);
        for (int i = 0; i < n; ++i)
            if ((i >> plane) & 1)
                word[static_cast<size_t>(i >> 3)] |= static_cast<uint8_t>(0x80 >> (i & 7));
        atsc3_bit_interleave(word.data(), scratch.data(), mod, rate, long_code);
        for (int o = 0; o < n; ++o)
            src[o] |= atsc3_plp_bit(word.data(), o) << plane;
    }
    return true;
}

struct Atsc3Check {
    const atsc3_rx_plp* p;
    atsc3_fec_set* set;
};

int atsc3_plp_check(void* user, uint8_t* bits, int, int last)
{
    const auto* k = static_cast<const Atsc3Check*>(user);
    const atsc3_rx_plp* p = k->p;
    if (p->outer == 0)
        return bch_decode(k->set->bch[p->long_code].get(), bits, 8 * p->kbch_bytes + p->bch_parity, last ? 1 : 0);
    if (p->outer == 1)
        return crc_calc(p->crc, bits, p->kbch_bytes + 4, 0xFFFFFFFFu) == 0 ? 0 : -1;
    // No outer code: the information bits re-encoded must give the decoded parity.
    const int n_bytes = p->n / 8, k_bytes = p->kbch_bytes;
    std::memcpy(k->set->reenc.get(), bits, static_cast<size_t>(k_bytes));
    dvbs2_fec_encode(k->set->enc.get(), k->set->reenc.get(), p->code, 1);
    const uint8_t* reenc = k->set->reenc.get();
    return std::memcmp(reenc + k_bytes, bits + k_bytes, static_cast<size_t>(n_bytes - k_bytes)) == 0 ? 0 : -1;
}

// The set's decoders for p's code, made on first use; false when memory runs out.
bool atsc3_fec_set_ready(atsc3_fec_set* set, const atsc3_rx_plp* p)
{
    auto& dec = set->dec[p->long_code][p->cod];
    if (!dec)
        dec.reset(dvbs2_fec_decode_init(0, p->code));
    if (p->outer == 0 && !set->bch[p->long_code])
        set->bch[p->long_code].reset(bch_dec_init(p->long_code ? 16 : 14, 0, 12));
    if (p->outer == 2 && !set->enc)
        set->enc.reset(dvbs2_fec_encode_init(0, 1));
    return dec && (p->outer != 0 || set->bch[p->long_code]) && (p->outer != 2 || set->enc) && set->reenc && set->soft;
}

}  // namespace

void atsc3_plp_free(atsc3_rx_plp* p) { sigmd::Destroy(p); }

atsc3_rx_plp* atsc3_plp_new(const atsc3_demod_ctx* s, const atsc3_l1_plp& q, int streams)
{
    sigmd::Made<atsc3_rx_plp> p{sigmd::Make<atsc3_rx_plp>()};
    if (!p)
        return nullptr;
    p->mod = q.mod;
    p->cod = q.cod;
    p->fec_type = q.fec_type;
    p->long_code = q.fec_type & 1;
    p->outer = q.fec_type >> 1;
    p->n = p->long_code ? 64800 : 16200;
    p->e = 2 * q.mod + 2;
    p->block_cells = p->n / p->e;
    p->streams = streams == 2 ? 2 : 1;
    p->v = p->block_cells / p->streams;
    if (p->streams == 2) {
        p->mimo_ph = q.mimo_ph;
        p->mimo_iq = q.mimo_iq_interleaving;
        const int rot = atsc3_mimo_rotation_index(q.mod, q.cod);
        p->mimo_rotate = q.mimo_stream_combining && rot > 0 ? 1 : 0;
        const double a = atsc3_mimo_rotation_deg[rot] * M_PI / 180.0;
        p->rot_c = static_cast<float>(std::cos(a));
        p->rot_s = static_cast<float>(std::sin(a));
    }
    atsc3_plp_params prm{};
    prm.inner_code_length = static_cast<uint8_t>(p->long_code);
    prm.coderate = q.cod;
    prm.outer_code_type = static_cast<uint8_t>(p->outer);
    p->kbch_bytes = atsc3_bbp_bytes(&prm);
    p->bch_parity = p->long_code ? 192 : 168;
    p->crc = s->l1dec->crc.get();
    const int m = 1 << p->e;
    p->points = atsc3_alloc<sigmd_cf32>(static_cast<size_t>(m));
    p->demap.reset(static_cast<atsc3_demap*>(sigmd_malloc(sizeof(atsc3_demap))));
    p->perm = atsc3_alloc<int32_t>(static_cast<size_t>(p->n));
    p->block = atsc3_alloc<atsc3_soft_cell>(static_cast<size_t>(p->block_cells));
    p->info = atsc3_alloc<uint8_t>(static_cast<size_t>(p->n / 8));
    p->code = atsc3_ldpc_code(p->long_code, q.cod);
    if (s->mer_enc)
        p->remap = atsc3_alloc<sigmd_cf32>(static_cast<size_t>(p->block_cells));
    if (!p->points || !p->demap || !p->perm || !p->block || !p->info || !p->code || (s->mer_enc && !p->remap) ||
        !atsc3_fec_fifo_init(s, p.get()))
        return nullptr;
    // Points by label, from the modulator's own mapping.
    for (int v = 0; v < m; ++v) {
        uint8_t bits[2] = {static_cast<uint8_t>(v << (16 - p->e) >> 8), static_cast<uint8_t>(v << (16 - p->e))};
        if (p->e <= 8)
            bits[0] = static_cast<uint8_t>(v << (8 - p->e));
        atsc3_map_cells(&s->ct, &p->points[v], bits, 1, q.mod, q.cod);
    }
    atsc3_demap_init(p->demap.get(), p->points.get(), p->e, 1);
    atsc3_plp_perm(p->perm.get(), p->n, q.mod, q.cod, p->long_code);
    p->max_iterations = s->plp_max_iterations;
    p->built = q;
    static std::atomic<uint64_t> serials{0};
    p->serial = ++serials;
    bool ti_ok = true;
    if (q.layer == 0 && q.ti_mode == 1) {
        p->cdi.reset(sigmd::Make<atsc3_cdi>());
        ti_ok = p->cdi && atsc3_cdi_init(p->cdi.get(), atsc3_cti_rows[q.ti_extended_interleaving][q.cti_depth],
                                         p->streams) == 0;
    } else if (q.layer == 0 && q.ti_mode == 2) {
        p->hdi.reset(sigmd::Make<atsc3_hdi>());
        ti_ok = p->hdi && atsc3_hdi_init(p->hdi.get(), q, p->v, p->streams) == 0;
    }
    return ti_ok ? p.release() : nullptr;
}

void atsc3_mimo_undo(const atsc3_rx_plp* p, atsc3_soft_cell* cells)
{
    // Phase hopping turned the second stream by 40 degrees more each pair, from 0 at
    // the block's start.
    float hop[9][2];
    for (int k = 0; k < 9; ++k) {
        const double ph = 2.0 * M_PI * k / 9.0;
        hop[k][0] = static_cast<float>(std::cos(ph));
        hop[k][1] = static_cast<float>(std::sin(ph));
    }
    const float c = p->rot_c, sn = p->rot_s;
    // A zero weight marks a cell that carries nothing.
    auto var = [](float w) { return w > 0 ? 1.0f / w : 1e30f; };
    for (int i = 0; i < p->v; ++i) {
        atsc3_soft_cell& a = cells[2 * i];
        atsc3_soft_cell& b = cells[2 * i + 1];
        if (p->mimo_ph) {
            const float hc = hop[i % 9][0], hs = hop[i % 9][1];
            b = {b.re * hc + b.im * hs, b.im * hc - b.re * hs, b.w};
        }
        // Noise power of each coordinate, followed through the swap and the rotation.
        float va[2] = {var(a.w), var(a.w)}, vb[2] = {var(b.w), var(b.w)};
        if (p->mimo_iq) {
            std::swap(a.im, b.im);
            std::swap(va[1], vb[1]);
        }
        if (p->mimo_rotate) {
            const atsc3_soft_cell x = a, y = b;
            a.re = c * x.re + sn * y.re, a.im = c * x.im + sn * y.im;
            b.re = sn * x.re - c * y.re, b.im = sn * x.im - c * y.im;
            for (int k = 0; k < 2; ++k) {
                const float u = va[k], t = vb[k];
                va[k] = c * c * u + sn * sn * t;
                vb[k] = sn * sn * u + c * c * t;
            }
        }
        if (p->mimo_iq || p->mimo_rotate) {
            a.w = 2.0f / (va[0] + va[1]);
            b.w = 2.0f / (vb[0] + vb[1]);
        }
    }
}

int atsc3_fec_decode(const atsc3_demod_ctx* s, const atsc3_rx_plp* p, atsc3_fec_set* set, const atsc3_soft_cell* cells,
                     uint8_t* info, int* iterations, uint64_t* bit_errors)
{
    *iterations = 0;
    *bit_errors = 0;
    if (!atsc3_fec_set_ready(set, p)) {
        std::memset(info, 0, static_cast<size_t>(p->kbch_bytes));
        return -1;
    }
    int8_t* soft = set->soft.get();
    int8_t* sent = soft + p->n;  // soft bits in interleaved order
    atsc3_demap_cells(p->demap.get(), cells, p->block_cells, kAtsc3PlpSoftScale, kAtsc3PlpSoftMax, sent);
    for (int o2 = 0; o2 < p->n; ++o2)
        soft[p->perm[o2]] = sent[o2];
    Atsc3Check check{p, set};
    const int res = dvbs2_fec_decode_cb(set->dec[p->long_code][p->cod].get(), info, iterations, soft,
                                        p->max_iterations, 1, atsc3_plp_check, &check, p->outer == 2 ? 1 : 0);
    // Raw bit errors: the hard decisions of the information and outer-code bits against
    // the decoded word, before descrambling.
    const int k_bits = p->n - 360 * p->code->q;
    uint64_t errors = 0;
    for (int i = 0; i < k_bits; ++i)
        errors += static_cast<uint64_t>((soft[i] < 0 ? 1 : 0) != atsc3_plp_bit(info, i));
    *bit_errors = errors;
    for (int i = 0; i < p->kbch_bytes; ++i)
        info[i] = static_cast<uint8_t>(info[i] ^ s->rand[i]);
    return res;
}

int atsc3_plp_decode_block(const atsc3_demod_ctx* s, atsc3_rx_plp* p)
{
    if (p->streams == 2)
        atsc3_mimo_undo(p, p->block.get());
    int iterations = 0;
    uint64_t bit_errors = 0;
    const int res =
        atsc3_fec_decode(s, p, &s->sets[s->n_sets - 1], p->block.get(), p->info.get(), &iterations, &bit_errors);
    return atsc3_plp_account(s, p, p->block.get(), res, iterations, bit_errors);
}

int atsc3_plp_account(const atsc3_demod_ctx* s, atsc3_rx_plp* p, const atsc3_soft_cell* cells, int res, int iterations,
                      uint64_t bit_errors)
{
    // Without an outer code a failed re-encoding check marks the block failed too.
    const int failed = res < 0 ? 1 : 0;
    const int k_bits = p->n - 360 * p->code->q;
    atsc3_plp_counters* c = p->counters;
    if (!c)
        return failed;
    atsc3_plp_info& st = c->info;
    ++st.fec_block_count;
    if (st.ldpc_stat_count == 0 || iterations < st.ldpc_iter_min)
        st.ldpc_iter_min = iterations;
    if (st.ldpc_stat_count == 0 || iterations > st.ldpc_iter_max)
        st.ldpc_iter_max = iterations;
    ++st.ldpc_stat_count;
    st.ldpc_iter_sum += static_cast<uint64_t>(iterations);
    st.bit_count += static_cast<uint64_t>(k_bits);
    st.bit_error_count += bit_errors;
    if (failed)
        ++st.fec_block_error_count;
    if (p->outer == 0 && res > 0) {
        ++st.corrected_block_count;
        st.corrected_bit_count += static_cast<uint64_t>(res);
        st.corrected_bits_max = std::max(st.corrected_bits_max, res);
    }
    if (p->ldm) {
        // The enhanced layer is noise to the core: no PLP MER on its blocks.
        st.plp_mer_valid = 0;
        c->mer_sum = 0;
        c->mer_cells = 0;
    } else if (s->mer_enc && p->remap) {
        // The block re-encoded and re-mapped is the reference of the PLP MER.
        atsc3_plp_remap(s->mer_enc.get(), p, p->remap.get());
        double sum = 0;
        for (int k = 0; k < p->block_cells; ++k) {
            const double dr = cells[k].re - p->remap[k].re, di = cells[k].im - p->remap[k].im;
            sum += dr * dr + di * di;
        }
        c->mer_sum += sum;
        c->mer_cells += p->block_cells;
        if (c->mer_cells > kAtsc3PlpMerCells) {
            const double mean = c->mer_sum / static_cast<double>(c->mer_cells);
            st.plp_mer = mean > 0 ? static_cast<float>(-10.0 * std::log10(mean)) : 200.0f;
            st.plp_mer_valid = 1;
            c->mer_sum = 0;
            c->mer_cells = 0;
        }
    }
    return failed;
}

void atsc3_plp_counters_init(atsc3_plp_counters* c)
{
    std::memset(c, 0, sizeof(*c));
    c->info.ldpc_iter_min = -1;
    c->info.ldpc_iter_max = -1;
}

void atsc3_plp_remap(atsc3_fec_ctx* enc, const atsc3_rx_plp* p, sigmd_cf32* cells)
{
    atsc3_plp_params prm{};
    prm.mod = static_cast<uint8_t>(p->mod);
    prm.coderate = static_cast<uint8_t>(p->cod);
    prm.inner_code_length = static_cast<uint8_t>(p->long_code);
    prm.outer_code_type = static_cast<uint8_t>(p->outer);
    atsc3_plp_encode_block(enc, &prm, 0, p->info.get(), cells);
}


void atsc3_plp_teardown(atsc3_plp_output* o)
{
    o->state.reset();
    o->active = 0;
}

namespace {

// A state serves the PLP while its coding and time-interleaver settings stay.
bool atsc3_plp_same(const atsc3_l1_plp& a, const atsc3_l1_plp& b)
{
    if (a.layer != b.layer || a.mod != b.mod || a.cod != b.cod || a.fec_type != b.fec_type || a.ti_mode != b.ti_mode ||
        a.mimo_stream_combining != b.mimo_stream_combining || a.mimo_iq_interleaving != b.mimo_iq_interleaving ||
        a.mimo_ph != b.mimo_ph)
        return false;
    if (a.layer != 0)
        return true;
    if (a.ti_mode == 1)
        return a.cti_depth == b.cti_depth && a.ti_extended_interleaving == b.ti_extended_interleaving;
    if (a.ti_mode == 2)
        return a.hti_inter_subframe == b.hti_inter_subframe && a.hti_num_ti_blocks == b.hti_num_ti_blocks &&
               a.hti_num_fec_blocks_max == b.hti_num_fec_blocks_max && a.hti_cell_interleaver == b.hti_cell_interleaver &&
               a.ti_extended_interleaving == b.ti_extended_interleaving;
    return true;
}

// This frame's values of the PLP's entry; false when the state cannot take them
// (memory).
bool atsc3_plp_refresh(atsc3_rx_plp* p, const atsc3_l1_plp& q, bool fresh)
{
    p->start = q.start;
    p->size = q.size;
    p->fec_block_start = q.fec_block_start;
    p->subslices = q.plp_type == 1 && q.num_subslices > 1 ? q.num_subslices : 1;
    p->interval = q.subslice_interval;
    p->built = q;
    if (q.layer != 0)
        return true;
    if (q.ti_mode == 1) {
        // The rows go on from the previous frame; a start row that does not follow
        // from them starts the de-interleaver again.
        int row = 0;
        const int64_t first = atsc3_cdi_first_block(p->cdi->rows, q.cti_start_row, q.cti_fec_block_start, &row);
        if (fresh || !p->synced || row != p->cdi->row) {
            atsc3_cdi_clear(p->cdi.get(), row);
            p->skip = first;
            p->fill = 0;
            p->synced = 1;
            p->taken = 0;
            for (atsc3_ldm_range& r : p->core_frames)
                r.frame = -1;
        }
    } else if (q.ti_mode == 2) {
        // A frame whose cells did not all arrive breaks the TI blocks spread over frames.
        if (p->ti_fill != 0)
            atsc3_hdi_drop(p->hdi.get());
        p->ti_fill = 0;
        if (p->ti_alloc < q.size) {
            p->ti_frame.reset();
            p->ti_frame = atsc3_alloc<atsc3_soft_cell>(static_cast<size_t>(q.size) * static_cast<size_t>(p->streams));
            p->ti_alloc = p->ti_frame ? q.size : 0;
            if (!p->ti_frame)
                return false;
        }
    }
    if (fresh)
        for (atsc3_ldm_range& r : p->core_frames)
            r.frame = -1;
    p->core_frames[p->frame_no & 15] = {p->frame_no, p->taken, q.size, -1};
    ++p->frame_no;
    return true;
}

}  // namespace

void atsc3_plp_setup(atsc3_demod_ctx* s)
{
    const atsc3_l1_detail& d = s->l1.l1d;
    for (atsc3_plp_output* o = s->plps; o; o = o->next) {
        const atsc3_l1_plp* found = nullptr;
        int sub = -1;
        for (int i = 0; i < d.num_subframes && !found; ++i)
            for (int k = 0; k < d.subframes[i].num_plps; ++k)
                if (d.subframes[i].plps[k].plp_id == o->plp_id) {
                    found = &d.subframes[i].plps[k];
                    sub = i;
                    break;
                }
        // Two-stream PLPs (a MIMO subframe's, or with the extension flag in a mixed one) need
        // both inputs, and FEC blocks of whole cell pairs. With both inputs every cell of a
        // two-stream subframe comes as a pair; enhanced layers are not taken off there.
        const atsc3_l1_subframe* sf = found ? &d.subframes[sub] : nullptr;
        const bool two = sf && (sf->mimo || (sf->ext_flag && found->ext_flag));
        const bool pairs = sf && s->sym2 && (sf->mimo || sf->ext_flag);
        const int e = found ? 2 * found->mod + 2 : 2;
        const bool usable = found && found->layer <= (pairs ? 0 : 1) && found->ti_mode <= 2 &&
                            (!two || (s->sym2 && ((found->fec_type & 1) ? 64800 : 16200) / e % 2 == 0));
        if (!usable) {
            atsc3_plp_teardown(o);
            continue;
        }
        atsc3_rx_plp* p = o->state.get();
        if (p && (p->subframe != sub || p->streams != (two ? 2 : 1) || p->in_pairs != (pairs ? 1 : 0) ||
                  !atsc3_plp_same(p->built, *found))) {
            atsc3_plp_teardown(o);
            p = nullptr;
        }
        const bool fresh = !p;
        if (!p) {
            decltype(o->state) made{atsc3_plp_new(s, *found, two ? 2 : 1)};
            if (made && !o->raw)
                made->alp.reset(atsc3_alp_init(s->opaque, o->stream_id, s->write_cb, s->alp_no_signalling_header));
            if (!made || (!o->raw && !made->alp))
                continue;
            p = made.get();
            p->counters = &o->counters;
            p->in_pairs = pairs ? 1 : 0;
            o->state = std::move(made);
            o->active = 1;
        }
        p->subframe = sub;
        if (!atsc3_plp_refresh(p, *found, fresh))
            atsc3_plp_teardown(o);
    }
    atsc3_ldm_setup(s);
}

namespace {

struct Atsc3PlpSink {
    atsc3_demod_ctx* s;
    atsc3_plp_output* o;
};

void atsc3_plp_hti_block(void* opaque, const atsc3_soft_cell* cells, int64_t frame, int index)
{
    auto* k = static_cast<Atsc3PlpSink*>(opaque);
    atsc3_rx_plp* p = k->o->state.get();
    const int v = p->block_cells;
    if (!p->ldm) {
        std::memcpy(p->block.get(), cells, sizeof(atsc3_soft_cell) * static_cast<size_t>(v));
        atsc3_plp_block(k->s, k->o, p);
        return;
    }
    std::memcpy(p->block.get(), cells, sizeof(atsc3_soft_cell) * static_cast<size_t>(v));
    atsc3_ldm_scale_core(p, p->block.get());
    atsc3_plp_block(k->s, k->o, p);
    if (p->ldm_enc && p->ldm_ref)
        atsc3_ldm_route(k->s, p, cells, frame, index);
}

// A de-interleaved cell (g among those the core took, before interleaving) to
// FEC-block assembly.
void atsc3_plp_push(atsc3_demod_ctx* s, atsc3_plp_output* o, atsc3_rx_plp* p, const atsc3_soft_cell& c, int64_t g)
{
    if (p->skip > 0) {
        --p->skip;
        return;
    }
    if (p->fill == 0)
        p->block_g = g;
    p->block[p->fill++] = c;
    if (p->fill < p->block_cells)
        return;
    p->fill = 0;
    if (!p->ldm) {
        atsc3_plp_block(s, o, p);
        return;
    }
    const bool route = p->ldm_enc && p->ldm_ref && p->ldm_raw;
    if (route)
        std::memcpy(p->ldm_raw.get(), p->block.get(), sizeof(atsc3_soft_cell) * static_cast<size_t>(p->block_cells));
    atsc3_ldm_scale_core(p, p->block.get());
    atsc3_plp_block(s, o, p);
    if (route)
        atsc3_ldm_route_taken(s, p, p->ldm_raw.get(), p->block_g);
}

// A de-interleaved cell pair to FEC-block assembly (two-stream PLPs have no layers).
void atsc3_plp_push_pair(atsc3_demod_ctx* s, atsc3_plp_output* o, atsc3_rx_plp* p, const atsc3_soft_cell* c)
{
    if (p->skip > 0) {
        --p->skip;
        return;
    }
    p->block[2 * p->fill] = c[0];
    p->block[2 * p->fill + 1] = c[1];
    if (++p->fill < p->v)
        return;
    p->fill = 0;
    atsc3_plp_block(s, o, p);
}

// Without time interleaving: whether the cell at pos of this frame belongs to a FEC
// block; the first block begins at the signalled start (32767 signals none).
bool atsc3_plp_in_block(atsc3_rx_plp* p, int64_t pos)
{
    if (p->synced)
        return true;
    if (p->fec_block_start == 32767 || pos < p->fec_block_start)
        return false;
    p->synced = 1;
    p->fill = 0;
    return true;
}

// n cell pairs of a two-stream PLP without or with convolutional interleaving.
void atsc3_plp_take_pairs(atsc3_demod_ctx* s, atsc3_plp_output* o, atsc3_rx_plp* p, int64_t pos,
                          const atsc3_soft_cell* cells, int64_t n)
{
    if (p->built.ti_mode == 1) {
        atsc3_soft_cell out[2];
        for (int64_t i = 0; i < n; ++i) {
            atsc3_cdi_pair(p->cdi.get(), cells + 2 * i, out);
            atsc3_plp_push_pair(s, o, p, out);
        }
        return;
    }
    for (int64_t i = 0; i < n; ++i)
        if (atsc3_plp_in_block(p, pos + i))
            atsc3_plp_push_pair(s, o, p, cells + 2 * i);
}

// n positions of the PLP (cells, or pairs of a two-stream PLP) from its position pos of
// this frame.
void atsc3_plp_take(atsc3_demod_ctx* s, atsc3_plp_output* o, atsc3_rx_plp* p, int64_t pos, const atsc3_soft_cell* cells,
                    int64_t n)
{
    const int64_t st = p->streams;
    if (p->built.ti_mode == 2) {
        std::memcpy(p->ti_frame.get() + pos * st, cells, sizeof(atsc3_soft_cell) * static_cast<size_t>(n * st));
        p->ti_fill += n;
        if (p->ti_fill == p->size) {
            Atsc3PlpSink k{s, o};
            atsc3_hdi_frame(p->hdi.get(), p->ti_frame.get(), p->built.hti_num_fec_blocks, atsc3_plp_hti_block, &k);
            p->ti_fill = 0;
        }
        return;
    }
    if (st == 2) {
        atsc3_plp_take_pairs(s, o, p, pos, cells, n);
        return;
    }
    if (p->built.ti_mode == 1) {
        // The de-interleaver gives back the cell it took rows (rows - 1) cells earlier.
        const int64_t delay = static_cast<int64_t>(p->cdi->rows) * (p->cdi->rows - 1);
        for (int64_t i = 0; i < n; ++i)
            atsc3_plp_push(s, o, p, atsc3_cdi_cell(p->cdi.get(), cells[i]), p->taken++ - delay);
        return;
    }
    for (int64_t i = 0; i < n; ++i) {
        const int64_t g = p->taken++;
        if (atsc3_plp_in_block(p, pos + i))
            atsc3_plp_push(s, o, p, cells[i], g);
    }
}

}  // namespace

void atsc3_plp_cells(atsc3_demod_ctx* s, int subframe, int first, const atsc3_soft_cell* cells, int n, int streams)
{
    const int64_t lo = first, hi = static_cast<int64_t>(first) + n;
    bool split = false;
    for (atsc3_plp_output* o = s->plps; o; o = o->next) {
        atsc3_rx_plp* p = o->state.get();
        // the preamble's cells are single even in front of a two-stream subframe
        if (!p || p->subframe != subframe || p->built.layer != 0 || hi <= p->start || p->streams > streams)
            continue;
        const atsc3_soft_cell* src = cells;
        int64_t st = streams;
        if (p->streams < streams) {
            // a one-stream PLP of a two-stream subframe: stream 1 carries nothing for it
            if (!split)
                for (int i = 0; i < n; ++i)
                    s->firsts[i] = cells[2 * i];
            split = true;
            src = s->firsts.get();
            st = 1;
        }
        if (p->subslices == 1) {
            const int64_t a = std::max<int64_t>(lo, p->start);
            const int64_t b = std::min<int64_t>(hi, static_cast<int64_t>(p->start) + p->size);
            if (a < b)
                atsc3_plp_take(s, o, p, a - p->start, src + (a - lo) * st, b - a);
            continue;
        }
        // Subslice j holds the PLP's cells from j x len at start + j x interval; the last
        // subslice holds what is left.
        const int64_t ns = p->subslices, len = (p->size + ns - 1) / ns, step = p->interval;
        for (int64_t j = lo > p->start ? (lo - p->start) / step : 0; j < ns; ++j) {
            const int64_t at = p->start + j * step;
            if (at >= hi)
                break;
            const int64_t cnt = j == ns - 1 ? p->size - len * (ns - 1) : len;
            const int64_t a = std::max(lo, at), b = std::min(hi, at + cnt);
            if (a < b)
                atsc3_plp_take(s, o, p, j * len + (a - at), src + (a - lo) * st, b - a);
        }
    }
}
