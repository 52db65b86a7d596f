// Frame builder of the ATSC 3.0 modulator: bootstrap, preamble with the L1 cells,
// subframes of PLP and filler cells, each symbol with pilots, frequency interleaving,
// MISO filtering and transmitter ID, inverse FFT, guard interval and excess samples.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "atsc3/atsc3_enc_internal.h"
#include "core/owned.h"
#include "core/sigmd_assert.h"
#include "core/utils.h"
#include "dsp/fft.h"
#include "dsp/filter.h"
#include "dsp/resampler.h"

namespace {

// Turns one frame's signalling and the PLPs' baseband packets into output samples. Setup prepares
// what stays fixed: symbol geometries, transforms, interleaver tables, one coder per PLP and the
// work buffers. A frame call then places the PLPs, fills the hybrid interleavers, and emits the
// bootstrap, the preamble and the subframe symbols in that order. Other cells are pulled on
// demand, from symbol to coder to FEC block to packet, so positions must be requested once and in
// ascending order. Coder positions and delay lines carry over from one frame to the next.
constexpr int kAtsc3FiOffsets = 1028;
// Sizes the per-carrier buffers and the pilot bits; a geometry with more carriers would run past
// them.
constexpr int kAtsc3MaxCarriers = 27649;

// A carrier geometry with the gain applied after the inverse FFT and the flag that turns frequency
// interleaving on.
struct Atsc3SymType {
    sigmd::CRecord<atsc3_symbol_geom, &atsc3_geom_end> g;
    float scale = 0.0f;
    int fi = 0;
};

// A run of cell positions [start, start + length) that one core PLP fills. The list is rebuilt for
// each frame.
struct Atsc3Segment {
    int32_t start, length, plp;  // plp: index within the subframe
};

// Running state of one PLP, kept across frames. The pointers between core and enhanced coders do
// not own anything; they stay valid because each coder sits in its own heap object held by
// Atsc3Sub::coders.
struct Atsc3Coder {
    const atsc3_plp_params* prm = nullptr;
    void* src_state = nullptr;
    int global = 0;
    int kbch = 0;
    int v = 0;  // FEC-block cells
    // Cells of block already handed out; a value equal to v means that the next request encodes a
    // new block.
    int pos = 0;
    std::vector<uint8_t> bbp;
    std::vector<sigmd_cf32> block;
    sigmd::CRecord<atsc3_cti, &atsc3_cti_end> cti;
    bool has_cti = false;
    // Hybrid interleaver: the frame's cells, built at the frame's start.
    std::vector<sigmd_cf32> frame;
    std::vector<sigmd_cf32> ti_in, ti_out;
    std::vector<uint16_t> perm, offsets;
    int nmax = 0;
    // Read position in frame, reset when the frame's cells are built and advanced as symbols take
    // them.
    int frame_pos = 0;
    // Across subframes: per branch u its slots of nmax cells and position.
    std::vector<std::vector<sigmd_cf32>> branch;
    // Each branch is a ring: branch_pos is the slot to read and overwrite next, branch_slots the
    // length at which it wraps.
    std::vector<int32_t> branch_slots, branch_pos;
    // Layered division: the enhanced PLPs on a core PLP, or an enhanced PLP's core.
    std::vector<Atsc3Coder*> enhanced;
    Atsc3Coder* core = nullptr;
    int32_t ldm_offset = 0;  // enhanced: first core cell it covers
    int32_t ldm_size = 0;    // enhanced: cells this frame
    // Set on the enhanced coder, which holds the weights of both layers: a_core for the core's
    // cell and a_enh for its own.
    float a_core = 1.0f, a_enh = 0.0f;
    int32_t frame_k = 0;     // core: cells of this frame delivered
    // Two-stream subframes: every cell position holds a pair.
    int streams = 1;
    bool mimo_plp = false;
    bool rotate = false;
    float rot_c = 1.0f, rot_s = 0.0f;
};

struct Atsc3Sub {
    const atsc3_subframe_params* prm = nullptr;
    int streams = 1;
    Atsc3SymType sym;
    std::vector<Atsc3Segment> segments;
    std::vector<std::unique_ptr<Atsc3Coder>> coders;
    std::vector<std::vector<sigmd_cf32>> miso;  // per output
};

}  // namespace

// Owns its tables and buffers, but p, lay and the pointers inside cfg are borrowed, so the caller
// must keep those records alive as long as the builder.
struct atsc3_mod {
    atsc3_mod_config cfg{};
    const atsc3_mod_params* p = nullptr;
    const atsc3_alloc_info* lay = nullptr;
    int outputs = 1;
    sigmd::CRecord<atsc3_fec_ctx, &atsc3_fec_ctx_end> fec;
    sigmd::CRecord<atsc3_bootstrap, &atsc3_bootstrap_end> bs;
    sigmd::COwned<resampler, &resampler_end> bs_rs;
    // Indexed by FFT code for 8192, 16384 and 32768 points; sizes that the record does not use
    // stay empty.
    sigmd::COwned<fft_context, &fft_end> ifft[3];
    // Indexed by FFT code, then by symbol parity. Code 2 has just the table at parity 0.
    std::vector<uint16_t> fi[3][2];
    std::vector<uint16_t> fi_off[3];
    std::vector<uint8_t> prbs;
    Atsc3SymType pre_first, pre_rest;
    std::vector<std::unique_ptr<Atsc3Sub>> subs;
    std::vector<std::vector<uint8_t>> txid;  // per output, empty without
    int64_t bs_in = 0, bs_out = 0;           // bootstrap samples at 6.144 MHz and at the output rate
    int32_t excess = 0, remainder = 0;
    std::vector<sigmd_cf32> bs_buf, bs_rs_buf;
    std::vector<sigmd_cf32> carriers, miso_tmp, bins;
    std::vector<uint8_t> used;
    std::vector<sigmd_cf32> out[2];
    std::vector<int16_t> out16[2];
    std::vector<sigmd_cf32> l1_cells, l1_tmp, pre_cells, sym_cells, ldm_tmp, enc_tmp, carriers2, split[2], discard;
};

namespace {

void atsc3_mod_tap(const atsc3_mod* m, int code, int index, const void* data, int count, int kind, int flag)
{
    if (m->cfg.tap)
        m->cfg.tap(m->cfg.tap_opaque, code, index, data, count, kind, 1.0f, flag);
}

// Symbol scale and interleaver flag of a symbol type whose geometry is set.
void atsc3_sym_scale(Atsc3SymType* t, float level, int fi)
{
    const atsc3_symbol_geom& g = *t->g;
    int pilots = 0;
    // 72, 144 or 288 reserved tones for FFT codes 0, 1 and 2.
    const int reserved = g.tone_reservation ? 72 << g.fft : 0;
    // Scattered pilots within one data symbol repeat every dx x dy carriers, so dx 4 and dy 2 give
    // a period of 8. Preamble types have dy 0 and repeat every dx.
    const int period = g.dy ? g.dx * g.dy : g.dx;
    const int data = atsc3_data_cell_count(&pilots, period, g.noc, g.cp_total, g.cp.get(), g.cp_base, reserved);
    // Sums the carrier powers with data and reserved tones at weight one and pilots at their
    // squared amplitude. Dividing level by the root makes the gain independent of the carrier
    // count: a sum of 6400 with level 1 gives 1/80.
    const double power = static_cast<double>(g.a_sp) * g.a_sp * pilots + data + reserved +
                         static_cast<double>(g.a_cp) * g.a_cp * g.cp_base;
    t->scale = static_cast<float>(level / std::sqrt(power));
    t->fi = fi;
}

// Writes the output buffers (n samples each) in the output format.
void atsc3_mod_emit(atsc3_mod* m, int n)
{
    // The recorder gets the float samples even when no output callback is set.
    for (int o = 0; o < m->outputs; ++o)
        atsc3_mod_tap(m, 11, o, m->out[o].data(), n, 2, 0);
    if (!m->cfg.out_cb)
        return;
    const void* bufs[2];
    int bytes = 0;
    for (int o = 0; o < m->outputs; ++o) {
        if (m->cfg.output_format == SIGMD_FMT_CS16) {
            // A complex sample is two floats, hence 2 x n values in, and 4 bytes per sample out
            // against 8 for the float format.
            float_to_s16(m->out16[o].data(), reinterpret_cast<const float*>(m->out[o].data()), 2 * n);
            bufs[o] = m->out16[o].data();
            bytes = 4 * n;
        } else {
            bufs[o] = m->out[o].data();
            bytes = 8 * n;
        }
    }
    // With one output the callback receives the sample buffer itself, with two an array of two
    // buffer pointers. That array is local and the buffers are refilled by the next symbol, so
    // neither may be kept after the call. The byte count is per output.
    m->cfg.out_cb(m->cfg.out_opaque, m->outputs == 1 ? bufs[0] : static_cast<const void*>(bufs), bytes, nullptr);
}

// The PLP's next FEC block into dst (v cells, or v pairs in a two-stream subframe):
// MIMO PLPs pair their cells and precode them, others go out as (cell, 0).
void atsc3_coder_encode(atsc3_mod* m, Atsc3Coder* c, sigmd_cf32* dst)
{
    // One packet is drawn per FEC block, so the packet source advances exactly as fast as blocks
    // are encoded.
    m->cfg.get_bbframe_buf(m->cfg.source, c->src_state, c->bbp.data(), c->kbch);
    if (c->streams == 1) {
        atsc3_plp_encode_block(m->fec.get(), c->prm, c->global, c->bbp.data(), dst);
        return;
    }
    // The cells go to a shared work buffer first because the pairs written to dst lie in a
    // different layout.
    sigmd_cf32* t = m->enc_tmp.data();
    atsc3_plp_encode_block(m->fec.get(), c->prm, c->global, c->bbp.data(), t);
    if (!c->mimo_plp) {
        for (int i = 0; i < c->v; ++i) {
            dst[2 * i] = t[i];
            dst[2 * i + 1] = {0.0f, 0.0f};
        }
        return;
    }
    const atsc3_plp_params* q = c->prm;
    for (int i = 0; i < c->v; ++i) {
        // Consecutive cells 2i and 2i + 1 of the block form pair i, so a MIMO block has 2 x v
        // cells. The three precoding steps below work on each other's results and must stay in
        // this order.
        sigmd_cf32 a = t[2 * i], b = t[2 * i + 1];
        if (c->rotate) {
            // Both results are computed before a and b are replaced. The matrix (c, s; s, -c) is
            // orthogonal, which leaves the power of the pair unchanged.
            const sigmd_cf32 x{a.re * c->rot_c + b.re * c->rot_s, a.im * c->rot_c + b.im * c->rot_s};
            const sigmd_cf32 y{a.re * c->rot_s - b.re * c->rot_c, a.im * c->rot_s - b.im * c->rot_c};
            a = x, b = y;
        }
        // Exchanges the imaginary parts: (1, 2) and (3, 4) become (1, 4) and (3, 2).
        if (q->plp_mimo_IQ_interleaving)
            std::swap(a.im, b.im);
        if (q->plp_mimo_PH) {
            // Turns the second stream by 40 degrees more with each pair and returns to 0 after
            // nine. The index starts at 0 in each FEC block, so the phase does not run on between
            // blocks.
            const double ph = 2.0 * M_PI * (i % 9) / 9.0;
            const float pc = static_cast<float>(std::cos(ph)), ps = static_cast<float>(std::sin(ph));
            b = {b.re * pc - b.im * ps, b.re * ps + b.im * pc};
        }
        dst[2 * i] = a;
        dst[2 * i + 1] = b;
    }
}

// The next n mapped cells (pairs) of a PLP's FEC blocks.
void atsc3_coder_raw(atsc3_mod* m, Atsc3Coder* c, sigmd_cf32* out, int n)
{
    const int st = c->streams;
    while (n > 0) {
        // Blocks are encoded when their first cell is needed, and the unread rest waits for the
        // next call, even in a later frame. With v = 8100, pos = 8000 and n = 300, the loop copies
        // 100 cells, encodes a block and copies 200 more.
        if (c->pos == c->v) {
            atsc3_coder_encode(m, c, c->block.data());
            c->pos = 0;
        }
        const int k = std::min(n, c->v - c->pos);
        std::memcpy(out, c->block.data() + static_cast<int64_t>(c->pos) * st,
                    sizeof(sigmd_cf32) * static_cast<size_t>(k) * static_cast<size_t>(st));
        c->pos += k;
        out += static_cast<int64_t>(k) * st;
        n -= k;
    }
}

// Combines the enhanced layer into n core cells (pairs in a two-stream subframe) at
// core offsets k0 .. k0 + n - 1 of this frame: cells of the enhanced PLP that covers
// them, else random cells of the enhanced PLP that ended last before them. A MIMO
// enhanced PLP on a single-stream core sends its second stream as it is.
void atsc3_ldm_combine(atsc3_mod* m, Atsc3Coder* core, sigmd_cf32* cells, int n, int k0)
{
    if (core->enhanced.empty())
        return;
    const int st = core->streams;
    std::vector<sigmd_cf32>& tmp = m->ldm_tmp;
    int k = k0;
    const int end = k0 + n;
    // Works in runs that have one source each. With an enhanced PLP at offset 100 of size 50 and a
    // request for cells 0 to 199, the runs are 0-99 random, 100-149 PLP and 150-199 random.
    while (k < end) {
        Atsc3Coder* cover = nullptr;
        int next = end;
        for (Atsc3Coder* e : core->enhanced) {
            if (k >= e->ldm_offset && k < e->ldm_offset + e->ldm_size) {
                cover = e;
                break;
            }
            // A run without cover ends where the nearest later enhanced PLP begins.
            if (e->ldm_offset > k && e->ldm_offset < next)
                next = e->ldm_offset;
        }
        const Atsc3Coder* src = cover;
        int len;
        if (cover) {
            len = std::min(end, cover->ldm_offset + cover->ldm_size) - k;
            // Real enhanced cells are drawn for covered positions alone, so an enhanced PLP
            // consumes exactly its signalled size.
            atsc3_coder_raw(m, cover, tmp.data(), len);
        } else {
            len = next - k;
            // Finds the enhanced PLP with the latest end at or before k. Its constellation, rate
            // and weights then apply to the random cells.
            int last_end = -1;
            for (const Atsc3Coder* e : core->enhanced) {
                const int e_end = e->ldm_offset + e->ldm_size;
                if (e_end <= k && e_end > last_end) {
                    last_end = e_end;
                    src = e;
                }
            }
            // Nothing has ended yet, so the first enhanced PLP lends its settings; last_end is
            // still -1 and the index below counts from core cell 0.
            if (!src)
                src = core->enhanced.front();
            // Counting from the end of the PLP rather than from the start of this call makes the
            // random cells the same however the caller splits the range.
            const int64_t index = k - std::max(last_end, 0);
            // A MIMO enhanced PLP needs two random cells per position, so both the length and the
            // start index double.
            const int per = st == 2 && src->mimo_plp ? 2 : 1;
            // The random cells are drawn behind the area that receives the result, so spreading
            // them into pairs does not overwrite cells still to be read.
            sigmd_cf32* rnd = tmp.data() + static_cast<int64_t>(len) * st;
            // The generator works in multiples of 4, so the count is rounded up: 10 cells ask for
            // 12 and the last two are ignored.
            gen_random_qam(m->fec.get(), rnd, (len * per + 3) / 4 * 4, src->prm->mod, src->prm->coderate, index * per);
            if (st == 1) {
                std::memcpy(tmp.data(), rnd, sizeof(sigmd_cf32) * static_cast<size_t>(len));
            } else {
                for (int i = 0; i < len; ++i) {
                    tmp[2 * static_cast<size_t>(i)] = rnd[per * i];
                    tmp[2 * static_cast<size_t>(i) + 1] = per == 2 ? rnd[2 * i + 1] : sigmd_cf32{0.0f, 0.0f};
                }
            }
        }
        // Here the core's second stream holds zeros, so the enhanced one replaces it unweighted
        // instead of being added.
        const bool pass_second = st == 2 && !core->mimo_plp && src->mimo_plp;
        sigmd_cf32* c = cells + static_cast<int64_t>(k - k0) * st;
        for (int i = 0; i < len * st; ++i) {
            const sigmd_cf32 e = tmp[static_cast<size_t>(i)];
            if (pass_second && (i & 1))
                c[i] = e;
            else
                c[i] = {c[i].re * src->a_core + e.re * src->a_enh, c[i].im * src->a_core + e.im * src->a_enh};
        }
        k += len;
    }
}

// The next n cells of a core PLP without hybrid interleaving: layers combined, then
// the convolutional interleaver.
void atsc3_coder_cells(atsc3_mod* m, Atsc3Coder* c, sigmd_cf32* out, int n)
{
    // The layers must be combined before the time interleaver, since ldm_offset counts core cells
    // in their order before interleaving. frame_k supplies that offset and advances with each
    // request.
    atsc3_coder_raw(m, c, out, n);
    atsc3_ldm_combine(m, c, out, n, c->frame_k);
    c->frame_k += n;
    if (c->has_cti)
        atsc3_cti_run(c->cti.get(), out, n);
}

// The frame's cells of a hybrid-interleaved PLP: TI block by TI block, or one TI block
// spread over the branches of the inter-subframe delay lines.
void atsc3_coder_hti_frame(atsc3_mod* m, Atsc3Coder* c, const atsc3_plp_frame* fr)
{
    const atsc3_plp_params* prm = c->prm;
    const bool inter = prm->hti_inter_subframe != 0;
    // hti_blocks[0] is the number of FEC blocks sent in this frame; the inter-subframe form treats
    // them all as one TI block.
    const int b_count = inter ? 1 : prm->hti_num_ti_blocks, f = fr->hti_blocks[0];
    const int st = c->streams;
    sigmd_cf32* dst = inter ? c->ti_out.data() : c->frame.data();
    int64_t o = 0;  // cells (pairs) so far
    for (int b = 0; b < b_count; ++b) {
        // Spreads the blocks evenly with the larger TI blocks last: 10 blocks in 4 TI blocks give
        // 2, 2, 3 and 3.
        const int n = f / b_count + (b >= b_count - f % b_count ? 1 : 0);
        for (int k = 0; k < n; ++k) {
            sigmd_cf32* blk = c->ti_in.data() + static_cast<int64_t>(k) * c->v * st;
            atsc3_coder_encode(m, c, blk);
            // The offset is the block's place in the frame before interleaving, which is what the
            // enhanced PLPs are aligned to.
            atsc3_ldm_combine(m, c, blk, c->v, static_cast<int>(o + static_cast<int64_t>(k) * c->v));
        }
        atsc3_hti_block(dst + o * st, c->ti_in.data(), n, c->nmax, c->v, st,
                        prm->hti_cell_interleaver ? c->perm.data() : nullptr, c->offsets.data());
        o += static_cast<int64_t>(n) * c->v;
    }
    int64_t n_cells = o;
    if (inter) {
        // Chunk k of f cells goes to branch k mod T; branch u gives back the first h_u
        // cells of the slot it overwrites.
        const int t_count = prm->hti_num_ti_blocks;
        n_cells = 0;
        const size_t cell = sizeof(sigmd_cf32) * static_cast<size_t>(st);
        // The interleaved TI block is cut into v chunks of f cells. n_cells counts what leaves the
        // branches, which differs from f x v when earlier frames carried another number of blocks.
        for (int k = 0; k < c->v; ++k) {
            const sigmd_cf32* chunk = dst + static_cast<int64_t>(k) * f * st;
            const int u = k % t_count;
            sigmd_cf32* out = c->frame.data() + n_cells * st;
            // Branch 0 has no delay, so its chunk goes straight to the output.
            if (u == 0) {
                sigmd_assert((n_cells + f) * st <= static_cast<int64_t>(c->frame.size()));
                std::memcpy(out, chunk, cell * static_cast<size_t>(f));
                n_cells += f;
                continue;
            }
            // Slots are nmax cells apart whatever their content, because the number of blocks per
            // chunk can change between frames.
            sigmd_cf32* slot = c->branch[static_cast<size_t>(u)].data() +
                               static_cast<int64_t>(c->branch_pos[static_cast<size_t>(u)]) * c->nmax * st;
            // The length of the old chunk comes from the signalling, so hti_blocks[u] has to equal
            // the f with which that slot was filled.
            const int h = fr->hti_blocks[u];
            sigmd_assert((n_cells + h) * st <= static_cast<int64_t>(c->frame.size()));
            // The old chunk must be copied out before the new one takes its slot.
            std::memcpy(out, slot, cell * static_cast<size_t>(h));
            n_cells += h;
            std::memcpy(slot, chunk, cell * static_cast<size_t>(f));
            if (++c->branch_pos[static_cast<size_t>(u)] == c->branch_slots[static_cast<size_t>(u)])
                c->branch_pos[static_cast<size_t>(u)] = 0;
        }
    }
    const int n = static_cast<int>(n_cells);
    // The L1 fields announce fr->size, so a different cell count here would shift the PLPs that a
    // receiver extracts.
    sigmd_assert(n == fr->size);
    atsc3_mod_tap(m, 7, c->global, c->frame.data(), n * st, 2, 0);
    c->frame_pos = 0;
}

// Cells of positions [start, start + n) of a subframe: PLP cells where a PLP lies,
// +1/-1 filler elsewhere.
void atsc3_subframe_cells(atsc3_mod* m, Atsc3Sub* s, int start, int n, sigmd_cf32* out)
{
    int pos = start;
    const int end = start + n;
    // Each pass handles one run, either inside a segment or up to the next one. Several symbols
    // usually share a segment, and a symbol may span several segments.
    while (pos < end) {
        const Atsc3Segment* seg = nullptr;
        int next = end;
        for (const Atsc3Segment& g : s->segments) {
            if (pos >= g.start && pos < g.start + g.length) {
                seg = &g;
                break;
            }
            if (g.start > pos && g.start < next)
                next = g.start;
        }
        const int st = s->streams;
        sigmd_cf32* dst = out + static_cast<int64_t>(pos - start) * st;
        if (!seg) {
            // The filler is keyed to the absolute position, so it does not depend on how the
            // subframe is divided into calls.
            atsc3_prbs_bpsk_cells(m->fec.get(), dst, next - pos, st, pos);
            pos = next;
            continue;
        }
        const int k = std::min(end, seg->start + seg->length) - pos;
        Atsc3Coder* c = s->coders[static_cast<size_t>(seg->plp)].get();
        // Hybrid-interleaved cells were built at the start of the frame and are just copied. Other
        // PLPs are encoded and interleaved now, which changes their state, so a position must not
        // be requested twice.
        if (c->prm->ti_mode == 2) {
            sigmd_assert(static_cast<int64_t>(c->frame_pos + k) * st <= static_cast<int64_t>(c->frame.size()));
            std::memcpy(dst, c->frame.data() + static_cast<int64_t>(c->frame_pos) * st,
                        sizeof(sigmd_cf32) * static_cast<size_t>(k) * static_cast<size_t>(st));
            c->frame_pos += k;
        } else {
            atsc3_coder_cells(m, c, dst, k);
            atsc3_mod_tap(m, 7, c->global, dst, k * st, 2, 0);
        }
        pos += k;
    }
}

// One OFDM symbol of a symbol type to every output.
void atsc3_build_symbol(atsc3_mod* m, const Atsc3SymType* t, const Atsc3Sub* s, int kind, int l, int fi_index,
                        const sigmd_cf32* data, int first_flag, int first_preamble, int extra)
{
    const atsc3_symbol_geom& g = *t->g;
    const int fft = g.fft, n = 8192 << fft, noc = g.noc;
    const uint16_t* fi = nullptr;
    int fi_offset = 0, scatter = 0;
    if (t->fi) {
        // Symbols 2k and 2k + 1 share one address offset and differ in permutation: symbols 2 and
        // 3 both use entry 2. The table length is even, so wrapping does not split a pair.
        const int odd = fi_index & 1;
        fi = fft == 2 ? m->fi[2][0].data() : m->fi[fft][odd].data();
        fi_offset = m->fi_off[fft][static_cast<size_t>((fi_index & ~1) % kAtsc3FiOffsets)];
        // The 32768-point size has one permutation table, so parity selects the direction instead:
        // even symbols send cell j to H(j), odd ones read cell H(j).
        scatter = fft == 2 && !odd;
    }
    // Preamble symbols pass no subframe and therefore always take the single-stream path.
    const bool two = s && s->streams == 2;
    if (!two) {
        atsc3_place_carriers(&g, kind, l, data, m->prbs.data(), fi, fi_offset, scatter, m->carriers.data(),
                             m->used.data());
        atsc3_mod_tap(m, 9, 0, m->carriers.data(), noc, 2, first_flag);
    } else {
        // Stream t on output t.
        const int nd = kind == ATSC3_SYM_BOUNDARY ? g.n_sbs : g.n_data;
        // Separates the pairs (2i, 2i + 1) into one contiguous list per stream, as the carrier
        // placement expects.
        for (int i = 0; i < nd; ++i) {
            m->split[0][static_cast<size_t>(i)] = data[2 * i];
            m->split[1][static_cast<size_t>(i)] = data[2 * i + 1];
        }
        sigmd_cf32* car[2] = {m->carriers.data(), m->carriers2.data()};
        for (int t2 = 0; t2 < 2; ++t2) {
            atsc3_place_carriers_stream(&g, kind, l, t2, m->p->mimo_scattered_pilot_encoding,
                                        m->split[t2].data(), m->prbs.data(), fi, fi_offset, scatter, car[t2],
                                        m->used.data());
            atsc3_mod_tap(m, 9, t2, car[t2], noc, 2, first_flag);
        }
    }
    // The preamble test also protects s, which is null for those symbols.
    const int gi = (first_preamble || kind == ATSC3_SYM_PREAMBLE) ? atsc3_gi_samples[m->p->preamble_guard_interval]
                                                                  : atsc3_gi_samples[s->prm->guard_interval];
    // Excess samples lengthen the prefix in front of the useful part. The prefix loop below runs
    // backwards, so where cp exceeds n it repeats samples it has just written.
    const int cp = gi + extra, total = cp + n;
    for (int o = 0; o < m->outputs; ++o) {
        const sigmd_cf32* c = two && o == 1 ? m->carriers2.data() : m->carriers.data();
        if (two) {
            // each output its own stream
        } else if (s && s->prm->miso) {
            // Multiplies each carrier by the response of this output, which gives both outputs the
            // same cells with different phases.
            const sigmd_cf32* r = s->miso[static_cast<size_t>(o)].data();
            for (int k = 0; k < noc; ++k)
                m->miso_tmp[static_cast<size_t>(k)] = {c[k].re * r[k].re - c[k].im * r[k].im,
                                                       c[k].re * r[k].im + c[k].im * r[k].re};
            c = m->miso_tmp.data();
            atsc3_mod_tap(m, 10, o, c, noc, 2, first_flag);
        } else if (o > 0) {
            // Without MISO or a second stream, output 1 is a copy of the finished output 0. The
            // transmitter ID is added later, so it can still differ per output.
            std::memcpy(m->out[o].data(), m->out[0].data(), sizeof(sigmd_cf32) * static_cast<size_t>(total));
            continue;
        }
        // Carrier k of the occupied band at bin k - (noc - 1) / 2.
        sigmd_cf32* bins = m->bins.data();
        // The buffer still holds the previous symbol or output, and bins outside the occupied band
        // must be zero.
        std::memset(bins, 0, sizeof(sigmd_cf32) * static_cast<size_t>(n));
        // Negative frequencies wrap to the top of the array: with noc = 7, carrier 0 lands in bin
        // n - 3, carrier 3 in bin 0 and carrier 6 in bin 3. The mask needs n to be a power of two.
        const int half = (noc - 1) / 2;
        for (int k = 0; k < noc; ++k)
            bins[(k - half + n) & (n - 1)] = c[k];
        sigmd_cf32* y = m->out[o].data();
        fft_calc(m->ifft[fft].get(), y + cp, bins, nullptr);
        const float sc = t->scale;
        // Negating the imaginary part in the time domain mirrors the spectrum, so the carrier
        // mapping needs no second form.
        const bool inv = m->p->spectral_inversion != 0;
        for (int i = cp; i < total; ++i)
            y[i] = {y[i].re * sc, inv ? -y[i].im * sc : y[i].im * sc};
        // Cyclic prefix, longer than the symbol with many excess samples.
        for (int i = cp - 1; i >= 0; --i)
            y[i] = y[i + n];
    }
    // Runs after the output copy and the prefix, because the chips cover the guard interval and
    // belong to a single output.
    if (first_preamble)
        for (int o = 0; o < m->outputs; ++o)
            if (!m->txid[static_cast<size_t>(o)].empty())
                atsc3_txid_inject(m->out[o].data(), total, m->txid[static_cast<size_t>(o)].data(), fft,
                                  m->p->txid_injection_level_code[o], m->cfg.level);
    atsc3_mod_emit(m, total);
}

void atsc3_mod_bootstrap(atsc3_mod* m, const atsc3_frame_signalling* sig)
{
    const int nb = m->p->bootstrap_num_symb;
    atsc3_bootstrap_symbols(m->bs.get(), m->bs_buf.data(), nb, sig->bs_values, sig->bs_bits);
    const sigmd_cf32* src = m->bs_buf.data();
    // In test mode there is no resampler and the bootstrap leaves at 6.144 MHz.
    if (m->bs_rs) {
        // Each bootstrap is a burst: the resampler starts empty and is flushed with zeros.
        resampler_reset(m->bs_rs.get());
        int made = resampler_write(m->bs_rs.get(), m->bs_rs_buf.data(), m->bs_buf.data(), static_cast<int>(m->bs_in));
        // The part of bs_buf beyond bs_in stays zero from setup; writing it pushes the filter's
        // delayed samples out.
        const int64_t tail = static_cast<int64_t>(m->bs_buf.size()) - m->bs_in;
        made += resampler_write(m->bs_rs.get(), m->bs_rs_buf.data() + made, m->bs_buf.data() + m->bs_in,
                                static_cast<int>(tail));
        // The resampler may deliver more than the bootstrap's nominal length; the surplus is
        // dropped.
        sigmd_assert(made >= m->bs_out);
        src = m->bs_rs_buf.data();
    }
    const int n = static_cast<int>(m->bs_out);
    std::memcpy(m->out[0].data(), src, sizeof(sigmd_cf32) * static_cast<size_t>(n));
    if (m->outputs > 1) {
        // The second output must still deliver n samples to stay aligned with the first, so it
        // sends silence.
        if (m->p->bootstrap_first_output_only)
            std::memset(m->out[1].data(), 0, sizeof(sigmd_cf32) * static_cast<size_t>(n));
        else
            std::memcpy(m->out[1].data(), src, sizeof(sigmd_cf32) * static_cast<size_t>(n));
    }
    // The bootstrap bypasses atsc3_build_symbol, so the inversion has to be applied here as well.
    if (m->p->spectral_inversion)
        for (int o = 0; o < m->outputs; ++o)
            for (int i = 0; i < n; ++i)
                m->out[o][static_cast<size_t>(i)].im = -m->out[o][static_cast<size_t>(i)].im;
    atsc3_mod_emit(m, n);
}

// Returns false for a failed allocation and for a record that cannot be built alike. Partly built
// members are left in place, and atsc3_mod_init destroys them with the builder.
bool atsc3_mod_setup(atsc3_mod* m)
{
    const atsc3_mod_params* p = m->p;
    const atsc3_alloc_info* lay = m->lay;
    for (int s = 0; s < p->num_subframes; ++s) {
        const atsc3_subframe_params* sf = &p->subframes[s];
        if ((sf->mimo || sf->mimo_mixed) && p->nb_outputs < 2)
            return false;  // sf->n_mimo_layers <= s->nb_outputs
    }
    m->outputs = p->nb_outputs == 2 ? 2 : 1;
    if (atsc3_fec_ctx_init(m->fec.get()) != 0)
        return false;
    m->fec->tap = m->cfg.tap;
    m->fec->tap_opaque = m->cfg.tap_opaque;

    // Bootstrap.
    const uint16_t seed =
        p->bootstrap_minor_version < 8 ? atsc3_bs_pn_seeds[p->bootstrap_minor_version] : p->bootstrap_pn_seed;
    if (atsc3_bootstrap_init(m->bs.get(), p->bootstrap_q, seed, m->cfg.level) != 0)
        return false;
    const int nbs = atsc3_bsr_coef[p->bandwidth];
    m->bs_in = static_cast<int64_t>(p->bootstrap_num_symb) * ATSC3_BS_SYMBOL;
    if (p->bootstrap_test_mode) {
        m->bs_out = m->bs_in;
        m->bs_buf.assign(static_cast<size_t>(m->bs_in), sigmd_cf32{});
    } else {
        constexpr int kAtsc3BsTaps = 32;
        // Equals 3072 x (16 + nbs) / 16 per symbol in whole samples: nbs = 2 gives 3456.
        m->bs_out = static_cast<int64_t>(p->bootstrap_num_symb) * (192 * nbs + 3072);
        m->bs_rs.reset(resampler_create(FIR_TYPE_SINC, 0.45f, 0.0f, kaiser_beta(57.64f), 1.0f, kAtsc3BsTaps, 16,
                                        16 + nbs, 0));
        if (!m->bs_rs)
            return false;
        // The 128 extra zeros are the tail that atsc3_mod_bootstrap uses to flush the filter.
        m->bs_buf.assign(static_cast<size_t>(m->bs_in + 4 * kAtsc3BsTaps), sigmd_cf32{});
        // Twice the input is enough while the ratio (16 + nbs) / 16 stays below 2.
        m->bs_rs_buf.assign(static_cast<size_t>(m->bs_buf.size() * 2 + 64), sigmd_cf32{});
    }

    // Timing.
    atsc3_frame_timing tm{};
    atsc3_compute_timing(&tm, p, lay->preamble_symbols);
    // With a given frame length the symbols have to fit in it; a shorter frame is refused.
    if (p->frame_length_mode == 0 && tm.samples < tm.needed)
        return false;
    m->excess = tm.excess;
    m->remainder = tm.remainder;

    // Symbol types.
    const int idx = atsc3_preamble_structure_index(p);
    if (idx < 0)
        return false;
    const float pboost = atsc3_preamble_structures[idx].boost_db;
    const int pdx = atsc3_dx_list[p->preamble_dx];
    // The first preamble symbol has a fixed carrier reduction of 4 and no reserved tones, whatever
    // the record says. The later ones follow the record, with bit 0 of papr selecting tone
    // reservation.
    if (atsc3_geom_init(m->pre_first.g.get(), p->preamble_fft_size, 4, -1, pdx, pboost, 0, 0) != 0 ||
        atsc3_geom_init(m->pre_rest.g.get(), p->preamble_fft_size, p->preamble_reduced_carriers, -1, pdx, pboost, p->papr & 1,
                        0) != 0)
        return false;
    atsc3_sym_scale(&m->pre_first, m->cfg.level, p->preamble_frequency_interleaver);
    atsc3_sym_scale(&m->pre_rest, m->cfg.level, p->preamble_frequency_interleaver);
    // The frame's cells are sliced by the geometry's counts but laid out by the layout's, so the
    // two must agree.
    sigmd_assert(m->pre_first.g->n_data == lay->preamble_first_cells);
    sigmd_assert(m->pre_rest.g->n_data == lay->preamble_cells);

    bool fft_used[3] = {false, false, false};
    fft_used[p->preamble_fft_size] = true;
    int max_n = 8192 << p->preamble_fft_size;
    int max_gi = atsc3_gi_samples[p->preamble_guard_interval];
    // Counts PLPs across all subframes; plp_states must be ordered the same way.
    int global = 0;
    for (int s = 0; s < p->num_subframes; ++s) {
        const atsc3_subframe_params* sf = &p->subframes[s];
        const atsc3_subframe_alloc* sa = &lay->subframes[s];
        auto sub = std::make_unique<Atsc3Sub>();
        sub->prm = sf;
        sub->streams = sf->mimo || sf->mimo_mixed ? 2 : 1;
        if (atsc3_geom_init(sub->sym.g.get(), sf->fft_size, sf->reduced_carriers, sf->pilot_pattern, 0,
                            atsc3_sp_boost_db[sf->pilot_pattern][sf->pilot_boost], p->papr & 1, sf->pilot_boost) != 0)
            return false;
        atsc3_sym_scale(&sub->sym, m->cfg.level, sf->frequency_interleaver);
        sigmd_assert(sub->sym.g->n_data == sa->data_cells);
        sigmd_assert(!(sf->sbs_first || sf->sbs_last) || sub->sym.g->n_sbs == sa->sbs_data_cells);
        fft_used[sf->fft_size] = true;
        max_n = std::max(max_n, 8192 << sf->fft_size);
        max_gi = std::max<int>(max_gi, atsc3_gi_samples[sf->guard_interval]);
        if (sf->miso)
            for (int o = 0; o < m->outputs; ++o) {
                sub->miso.emplace_back(static_cast<size_t>(8192 << sf->fft_size));
                std::vector<sigmd_cf32>& r = sub->miso.back();
                if (atsc3_miso_response(r.data(), 8192 << sf->fft_size, sf->miso, sf->miso_m, sf->miso_index[o]) != 0)
                    return false;
            }
        for (int k = 0; k < sf->num_plps; ++k, ++global) {
            const atsc3_plp_params* plp = &sf->plps[k];
            const atsc3_plp_alloc* pa = &sa->plps[k];
            auto c = std::make_unique<Atsc3Coder>();
            c->prm = plp;
            c->src_state = m->cfg.plp_states[global];
            c->global = global;
            c->kbch = atsc3_bbp_bytes(plp);
            c->v = atsc3_fec_block_cells(sf, plp);
            // Marks the block as used up, so the first request encodes one.
            c->pos = c->v;
            c->streams = sub->streams;
            c->mimo_plp = sf->mimo || (sf->mimo_mixed && plp->plp_mimo);
            const int rot = atsc3_mimo_rotation_index(plp->mod, plp->coderate);
            // An index of 0 or below means that this constellation and rate have no rotation.
            if (c->mimo_plp && plp->plp_mimo_stream_combining && rot > 0) {
                const double a = atsc3_mimo_rotation_deg[rot] * M_PI / 180.0;
                c->rotate = true;
                c->rot_c = static_cast<float>(std::cos(a));
                c->rot_s = static_cast<float>(std::sin(a));
            }
            const size_t st = static_cast<size_t>(c->streams);
            c->bbp.assign(static_cast<size_t>(c->kbch), 0);
            c->block.assign(static_cast<size_t>(c->v) * st, sigmd_cf32{});
            // Time interleaving is set up for core PLPs alone, since enhanced cells are added
            // before the core's interleaver.
            if (plp->plp_layer == 0 && plp->ti_mode == 1) {
                const int rows = atsc3_cti_rows[plp->ti_extended_interleaving][plp->ci_depth];
                if (atsc3_cti_init(c->cti.get(), m->fec.get(), rows, c->streams, plp->mod, plp->coderate) != 0)
                    return false;
                c->has_cti = true;
            } else if (plp->plp_layer == 0 && plp->ti_mode == 2) {
                const bool inter = plp->hti_inter_subframe != 0;
                const int b = inter ? 1 : plp->hti_num_ti_blocks, f = std::max<int>(plp->hti_num_fec_blocks, 1);
                // Rounded up to the largest TI block: at most 10 blocks in 4 TI blocks need 3
                // columns.
                c->nmax = (plp->hti_num_fec_blocks_max + b - 1) / b;
                // Inter-subframe output may be larger or smaller than this frame's own blocks, so
                // the buffer takes the greater of the two sizes.
                c->frame.assign(static_cast<size_t>(std::max(pa->size, f * c->v)) * st, sigmd_cf32{});
                c->ti_in.assign(static_cast<size_t>(c->v) * static_cast<size_t>(c->nmax) * st, sigmd_cf32{});
                c->perm.assign(static_cast<size_t>(c->v), 0);
                c->offsets.assign(static_cast<size_t>(c->nmax), 0);
                atsc3_bitrev_values(c->perm.data(), c->v, c->v);
                atsc3_bitrev_values(c->offsets.data(), c->v, c->nmax);
                if (inter) {
                    // Branch u: u x (V / T + (u < V mod T)) slots, each one random cell at first.
                    const int t = plp->hti_num_ti_blocks;
                    c->ti_out.assign(static_cast<size_t>(f) * static_cast<size_t>(c->v) * st, sigmd_cf32{});
                    c->branch.resize(static_cast<size_t>(t));
                    c->branch_slots.assign(static_cast<size_t>(t), 0);
                    c->branch_pos.assign(static_cast<size_t>(t), 0);
                    int64_t index = 0;
                    std::vector<sigmd_cf32> rnd(4);
                    for (int u = 1; u < t; ++u) {
                        // Branch u receives V / T chunks per frame, plus one if u < V mod T, so u
                        // times as many slots delay it by u frames. With V = 8100 and T = 8,
                        // branch 2 has 2 x 1013 = 2026 slots and branch 5 has 5 x 1012 = 5060.
                        const int slots = u * (c->v / t + (u < c->v % t ? 1 : 0));
                        c->branch_slots[static_cast<size_t>(u)] = slots;
                        c->branch[static_cast<size_t>(u)].assign(
                            static_cast<size_t>(slots) * static_cast<size_t>(c->nmax) * st, sigmd_cf32{});
                        for (int j = 0; j < slots; ++j, ++index) {
                            // Four cells are the smallest draw; one or two are used, and the index
                            // moves on by one per slot.
                            gen_random_qam(m->fec.get(), rnd.data(), 4, plp->mod, plp->coderate, index);
                            for (size_t q = 0; q < st; ++q)
                                c->branch[static_cast<size_t>(u)][static_cast<size_t>(j) * static_cast<size_t>(c->nmax) * st + q] =
                                    rnd[q];
                        }
                    }
                }
            }
            if (plp->plp_layer == 1) {
                const int l = plp->ldm_injection_level;
                // Half-decibel steps up to code 10 and whole ones above: code 10 is 5 dB and code
                // 11 is 6 dB. Code 6, 3 dB, gives about 0.816 for the core and 0.578 for the
                // enhanced layer; the squares add up to 1, which keeps the mean power.
                const double delta = l <= 10 ? l / 2.0 : l - 5.0, q = std::pow(10.0, delta / 10.0);
                c->a_core = static_cast<float>(std::sqrt(q / (q + 1.0)));
                c->a_enh = static_cast<float>(std::sqrt(1.0 / (q + 1.0)));
                // A negative start counts as 0. The offset is fixed here, while ldm_size is set
                // anew for each frame.
                c->ldm_offset = std::max<int32_t>(plp->plp_start, 0);
            }
            sub->coders.push_back(std::move(c));
        }
        // Enhanced PLPs ride on the core PLP whose plp_id they name.
        for (auto& c : sub->coders) {
            if (c->prm->plp_layer != 1)
                continue;
            // This is a second pass because a core PLP may be listed after the enhanced PLP that
            // names it.
            for (auto& core : sub->coders)
                if (core->prm->plp_layer == 0 && core->prm->plp_id == c->prm->core_layer_plp_id)
                    c->core = core.get();
            if (!c->core)
                return false;
            c->core->enhanced.push_back(c.get());
        }
        m->subs.push_back(std::move(sub));
    }
    for (int f = 0; f < 3; ++f) {
        if (!fft_used[f])
            continue;
        m->ifft[f].reset(fft_init(8192 << f, FFT_FLAG_INVERSE | FFT_FLAG_OUT_OF_PLACE));
        if (!m->ifft[f])
            return false;
        // The address width in bits: 8192 is 2 to the 13th, and each larger size adds one.
        const int nr = 13 + f;
        const uint8_t* perms[2] = {f == 0 ? atsc3_fi_perm_8k[0] : f == 1 ? atsc3_fi_perm_16k[0] : atsc3_fi_perm_32k,
                                   f == 0 ? atsc3_fi_perm_8k[1] : f == 1 ? atsc3_fi_perm_16k[1] : nullptr};
        for (int t = 0; t < (f == 2 ? 1 : 2); ++t) {
            m->fi[f][t].assign(static_cast<size_t>(1) << nr, 0);
            atsc3_fi_addresses(m->fi[f][t].data(), nr, perms[t]);
        }
        m->fi_off[f].assign(kAtsc3FiOffsets, 0);
        atsc3_fi_symbol_offsets(m->fi_off[f].data(), nr, kAtsc3FiOffsets);
    }
    m->prbs.assign(kAtsc3MaxCarriers, 0);
    atsc3_pilot_prbs(m->prbs.data(), kAtsc3MaxCarriers);
    m->txid.resize(static_cast<size_t>(m->outputs));
    // An output with level code 0 keeps an empty list, which is how atsc3_build_symbol knows to
    // skip it.
    for (int o = 0; o < m->outputs; ++o)
        if (p->txid_injection_level_code[o]) {
            m->txid[static_cast<size_t>(o)].assign(8191, 0);
            atsc3_txid_sequence(m->txid[static_cast<size_t>(o)].data(), p->txid_address[o]);
        }

    // Buffers for the longest symbol (or the bootstrap), 8-sample aligned.
    int64_t longest = static_cast<int64_t>(max_n) + max_gi + m->excess + m->remainder;
    // The bootstrap shares the output buffers and can be longer than a symbol. Rounding then
    // raises a length of 9001 to 9008.
    longest = std::max<int64_t>(longest, m->bs_out);
    longest = (longest + 7) / 8 * 8;
    for (int o = 0; o < m->outputs; ++o) {
        m->out[o].assign(static_cast<size_t>(longest), sigmd_cf32{});
        if (m->cfg.output_format == SIGMD_FMT_CS16)
            m->out16[o].assign(static_cast<size_t>(2 * longest), 0);
    }
    m->carriers.assign(kAtsc3MaxCarriers, sigmd_cf32{});
    m->miso_tmp.assign(kAtsc3MaxCarriers, sigmd_cf32{});
    m->used.assign(kAtsc3MaxCarriers, 0);
    m->bins.assign(static_cast<size_t>(max_n), sigmd_cf32{});
    // Two cells per carrier position leave room for the pairs of a two-stream subframe.
    m->sym_cells.assign(2 * kAtsc3MaxCarriers, sigmd_cf32{});
    m->carriers2.assign(kAtsc3MaxCarriers, sigmd_cf32{});
    m->split[0].assign(kAtsc3MaxCarriers, sigmd_cf32{});
    m->split[1].assign(kAtsc3MaxCarriers, sigmd_cf32{});
    // The largest FEC block is 64800 bits at two bits per cell.
    m->enc_tmp.assign(64800 / 2, sigmd_cf32{});
    m->discard.assign(2 * static_cast<size_t>(lay->preamble_plp_cells), sigmd_cf32{});
    // Up to two result cells and two random cells per position, with slack for rounding the draw
    // up to a multiple of 4.
    m->ldm_tmp.assign(4 * (64800 + 4), sigmd_cf32{});
    const int l1_cells = lay->l1_basic_cells + lay->l1_detail_cells;
    m->l1_cells.assign(static_cast<size_t>(l1_cells), sigmd_cf32{});
    m->l1_tmp.assign(static_cast<size_t>(lay->l1_detail_cells), sigmd_cf32{});
    m->pre_cells.assign(static_cast<size_t>(lay->preamble_first_cells) +
                            static_cast<size_t>(lay->preamble_symbols - 1) * static_cast<size_t>(lay->preamble_cells),
                        sigmd_cf32{});
    return true;
}

}  // namespace

atsc3_mod* atsc3_mod_init(const atsc3_mod_config* cfg)
{
    // The vectors report lack of memory by throwing; it becomes a null result here so that no
    // exception reaches the caller.
    try {
        sigmd::Made<atsc3_mod> m(sigmd::Make<atsc3_mod>());
        if (!m)
            return nullptr;
        m->cfg = *cfg;
        m->p = cfg->params;
        m->lay = cfg->layout;
        if (!atsc3_mod_setup(m.get()))
            return nullptr;
        // Ownership passes to the caller, who gives it back through atsc3_mod_end.
        return m.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void atsc3_mod_end(atsc3_mod* m) { sigmd::Destroy(m); }

void atsc3_mod_frame(atsc3_mod* m, const atsc3_frame_signalling* sig)
{
    const atsc3_mod_params* p = m->p;
    const atsc3_alloc_info* lay = m->lay;
    // This frame's PLP positions; hybrid-interleaved PLPs build their cells first.
    for (size_t s = 0; s < m->subs.size(); ++s) {
        Atsc3Sub* sub = m->subs[s].get();
        sub->segments.clear();
        for (size_t k = 0; k < sub->coders.size(); ++k) {
            Atsc3Coder* c = sub->coders[k].get();
            const atsc3_plp_frame* fr = &sig->plps[s][k];
            c->frame_k = 0;
            // Enhanced PLPs get no segment of their own because their cells travel inside those of
            // the core.
            if (c->prm->plp_layer == 1) {
                c->ldm_size = fr->size;
                continue;
            }
            const int kk = static_cast<int>(k);
            if (c->prm->plp_type == 1) {
                // The slice size is rounded up and the last slice takes the rest: 100 cells in 3
                // subslices are 34, 34 and 32.
                const int ns = c->prm->num_subslices, sl = (fr->size + ns - 1) / ns;
                for (int j = 0; j < ns; ++j)
                    sub->segments.push_back(
                        {static_cast<int32_t>(fr->start + static_cast<int64_t>(j) * c->prm->subslice_interval),
                         j == ns - 1 ? fr->size - sl * (ns - 1) : sl, kk});
            } else if (fr->size > 0) {
                sub->segments.push_back({fr->start, fr->size, kk});
            }
        }
        // Needs its own loop: combining layers reads the ldm_size of enhanced PLPs, which may come
        // after their core in the list and must already hold this frame's value.
        for (size_t k = 0; k < sub->coders.size(); ++k) {
            Atsc3Coder* c = sub->coders[k].get();
            if (c->prm->plp_layer == 0 && c->prm->ti_mode == 2)
                atsc3_coder_hti_frame(m, c, &sig->plps[s][k]);
        }
    }

    atsc3_mod_bootstrap(m, sig);

    // L1 cells, the L1-Detail part block-interleaved over the preamble symbols.
    const int n_pre = lay->preamble_symbols;
    int n = atsc3_l1_encode(m->fec.get(), sig->l1_basic, 200, 1, p->l1_basic_mode, m->l1_cells.data());
    sigmd_assert(n == lay->l1_basic_cells);
    sigmd_cf32* l1d = m->l1_cells.data() + lay->l1_basic_cells;
    n = atsc3_l1_encode(m->fec.get(), sig->l1_detail, m->cfg.l1_detail_bits, 0, p->l1_detail_fec_type, l1d);
    sigmd_assert(n == lay->l1_detail_cells);
    // Takes every n_pre-th cell, then the left-over ones in order. With 10 cells and 3 symbols the
    // order is 0, 3, 6, 1, 4, 7, 2, 5, 8, 9.
    if (n_pre > 1 && p->preamble_block_interleaver) {
        const int c = n / n_pre;
        int o = 0;
        for (int j = 0; j < n_pre; ++j)
            for (int i = 0; i < c; ++i)
                m->l1_tmp[static_cast<size_t>(o++)] = l1d[j + i * n_pre];
        for (int i = n_pre * c; i < n; ++i)
            m->l1_tmp[static_cast<size_t>(o++)] = l1d[i];
        std::memcpy(l1d, m->l1_tmp.data(), sizeof(sigmd_cf32) * static_cast<size_t>(n));
    }

    // Preamble: L1 cells, then subframe 0's first cells.
    const int l1_total = lay->l1_basic_cells + lay->l1_detail_cells;
    std::memcpy(m->pre_cells.data(), m->l1_cells.data(), sizeof(sigmd_cf32) * static_cast<size_t>(l1_total));
    // Preamble cells that L1 does not fill. Subframe 0 starts in them, and its own symbols
    // continue from this position.
    const int start_pos = static_cast<int>(m->pre_cells.size()) - l1_total;
    sigmd_assert(start_pos == lay->preamble_plp_cells);
    Atsc3Sub* sub0 = m->subs[0].get();
    if (sub0->streams == 1) {
        atsc3_subframe_cells(m, sub0, 0, start_pos, m->pre_cells.data() + l1_total);
    } else {
        // A two-stream subframe 0 leaves the left-over to +1/-1 cells; its first
        // positions are drawn and dropped so that every PLP keeps its count.
        atsc3_prbs_bpsk_cells(m->fec.get(), m->pre_cells.data() + l1_total, start_pos, 1, 0);
        atsc3_subframe_cells(m, sub0, 0, start_pos, m->discard.data());
    }
    int at = 0;
    for (int j = 0; j < n_pre; ++j) {
        const Atsc3SymType* t = j == 0 ? &m->pre_first : &m->pre_rest;
        atsc3_mod_tap(m, 8, 0, m->pre_cells.data() + at, t->g->n_data, 2, j == 0);
        // The symbol number j drives the frequency interleaver, and no excess samples are added to
        // preamble symbols.
        atsc3_build_symbol(m, t, nullptr, ATSC3_SYM_PREAMBLE, 0, j, m->pre_cells.data() + at, j == 0, j == 0, 0);
        at += t->g->n_data;
    }

    // Subframes.
    for (int s = 0; s < p->num_subframes; ++s) {
        Atsc3Sub* sub = m->subs[static_cast<size_t>(s)].get();
        const atsc3_subframe_params* sf = sub->prm;
        // Later subframes start at position 0, since the preamble carries cells of subframe 0
        // alone.
        int pos = s == 0 ? start_pos : 0;
        for (int l = 0; l < sf->num_ofdm_symbols; ++l) {
            // Boundary symbols hold n_sbs data cells instead of n_data, so this choice decides how
            // far pos advances.
            const bool sbs = (l == 0 && sf->sbs_first) || (l == sf->num_ofdm_symbols - 1 && sf->sbs_last);
            const int nd = sbs ? sub->sym.g->n_sbs : sub->sym.g->n_data;
            atsc3_subframe_cells(m, sub, pos, nd, m->sym_cells.data());
            pos += nd;
            atsc3_mod_tap(m, 8, 0, m->sym_cells.data(), nd * sub->streams, 2, 0);
            const bool last = s == p->num_subframes - 1 && l == sf->num_ofdm_symbols - 1;
            // The remainder goes into the last symbol's prefix, so the frame reaches its planned
            // length.
            const int extra = m->excess + (last ? m->remainder : 0);
            // In subframe 0 the interleaver index continues after the preamble: with two preamble
            // symbols its first symbol has index 2. The pilot position l restarts at 0 in each
            // subframe.
            atsc3_build_symbol(m, &sub->sym, sub, sbs ? ATSC3_SYM_BOUNDARY : ATSC3_SYM_DATA, l,
                               (s == 0 ? n_pre : 0) + l, m->sym_cells.data(), l == 0, 0, extra);
        }
        // Every position was requested exactly once, which leaves the coders aligned for the next
        // frame.
        sigmd_assert(pos == lay->subframes[s].capacity);
    }
    for (size_t s = 0; s < m->subs.size(); ++s)
        for (size_t k = 0; k < m->subs[s]->coders.size(); ++k) {
            const Atsc3Coder* c = m->subs[s]->coders[k].get();
            // Confirms that the segments took all the cells prepared at the start of the frame.
            if (c->prm->plp_layer == 0 && c->prm->ti_mode == 2)
                sigmd_assert(c->frame_pos == sig->plps[s][k].size);
        }
}
