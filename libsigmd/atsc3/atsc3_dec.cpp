// The ATSC 3.0 receiver instance: parameters, open and close, input, PLP outputs and
// the public queries.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "atsc3/atsc3_dec_internal.h"
#include "atsc3/atsc3_dec_txid.h"
#include "demod/ofdm_front.h"
#include "demod/sigmd_plot.h"
#include "core/sigmd_assert.h"
#include "core/utils.h"
#include "stream/atsc_randomizer.h"

namespace {

// Sizes the pilot sequence and, per stream, the cell buffers.
constexpr int kAtsc3RxMaxCarriers = 27649;
constexpr int kAtsc3RxFiOffsetCount = 1028;

// Sets only these fields; the others, bandwidth among them, keep what the caller's memory held.
void atsc3_demod_default_params(void* params)
{
    auto* p = static_cast<atsc3_demod_params*>(params);
    p->h.threads = 1;
    p->h.sample_rate = 6912000.0f;
    p->h.sample_format = SIGMD_SAMPLE_CF32;
    p->h.mer_enable = 1;
    p->nb_inputs = 1;
    p->l1_max_iterations = 10;
    p->plp_max_iterations = 10;
}

void atsc3_demod_close(sigmd_demod_instance* inst)
{
    auto* s = reinterpret_cast<atsc3_demod_ctx*>(inst);
    // The PLPs first: their queued blocks use the tables and CRC engine below.
    for (atsc3_plp_output* o = s->plps; o;)
        sigmd::Destroy(std::exchange(o, o->next));
    atsc3_l1d_free(&s->l1.l1d);
    sigmd::Destroy(s);
}

// Builds the whole receiver or nothing. Allocation results are gathered and tested together near
// the end, while s owns the half-built context, so each early return also frees what was made so
// far.
sigmd_demod_instance* atsc3_demod_open(const sigmd_demod_class* dc, void* params)
{
    const auto* p = static_cast<const atsc3_demod_params*>(params);
    // Two inputs or one: the combining paths serve no other count.
    if (p->bandwidth > 2)
        return sigmd_fail_null(SIGMD_E_PARAM, "bandwidth", "bandwidth code %d: 0..2 (6, 7, 8 MHz)", p->bandwidth);
    if (p->nb_inputs != 1 && p->nb_inputs != 2)
        return sigmd_fail_null(SIGMD_E_PARAM, "nb_inputs", "%d inputs: 1 or 2", p->nb_inputs);
    sigmd::Made<atsc3_demod_ctx> s{sigmd::Make<atsc3_demod_ctx>()};
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the ATSC 3.0 receiver");
    s->base.dc = dc;
    s->sample_format = p->h.sample_format;
    s->opaque = p->h.opaque;
    s->write_cb = p->h.write_cb;
    s->plot_cb = p->h.plot_cb;
    s->bandwidth = p->bandwidth;
    s->nb_inputs = p->nb_inputs;
    s->l1_max_iterations = p->l1_max_iterations;
    s->plp_max_iterations = p->plp_max_iterations;
    s->alp_no_signalling_header = p->alp_no_signalling_header;
    s->input_rate = std::llround(p->h.sample_rate);
    // A coefficient of 2 gives 18 x 384000 = 6912000 Hz, which equals the default input rate.
    s->internal_rate = (16 + atsc3_bsr_coef[p->bandwidth]) * 384000LL;
    // Input samples per internal sample: 9216000 Hz in and 6912000 Hz internal give 1.333.
    s->rate_ratio = static_cast<double>(s->input_rate) / static_cast<double>(s->internal_rate);
    s->bs.reset(atsc3_bs_init(atsc3_bsr_coef[p->bandwidth]));
    ofdm_input_config in{};
    in.in_rate = p->h.sample_rate;
    in.format = p->h.sample_format;
    in.n_channels = p->nb_inputs;
    in.if_freq = p->h.if_freq;
    in.out_rate = static_cast<float>(s->internal_rate);
    in.resample = 1;
    in.bandwidth = 0.85f;
    in.normalize = 1;
    // The symbol callback gets this context back as its opaque pointer, so the context must stay
    // at this address while the input exists.
    in.opaque = s.get();
    in.callback = atsc3_demod_symbol;
    s->input.reset(ofdm_input_init(&in));
    s->l1dec.reset(atsc3_l1_dec_init(p->l1_max_iterations));
    s->prbs = atsc3_alloc<uint8_t>(kAtsc3RxMaxCarriers);
    s->rand = atsc3_alloc<uint8_t>(ATSC3_RAND_BYTES);
    const int ct = atsc3_const_init(&s->ct);
    s->bins = atsc3_alloc<sigmd_cf32>(32768);
    s->spec = atsc3_alloc<sigmd_cf32>(2 * 32768);
    // The longest symbol with its guard, and the window's largest move.
    s->sym = atsc3_alloc<sigmd_cf32>(32768 + 4864 + 2);
    // Two inputs double the cell buffers, to 2 x 27649 = 55298 cells.
    const size_t streams = p->nb_inputs == 2 ? 2 : 1;
    s->eq = atsc3_alloc<atsc3_soft_cell>(kAtsc3RxMaxCarriers * streams);
    s->cells = atsc3_alloc<atsc3_soft_cell>(kAtsc3RxMaxCarriers * streams);
    // Stays true with one input, so that the second input's unallocated buffers do not count as a
    // failure.
    bool two_ok = true;
    if (p->nb_inputs == 2) {
        s->sym2 = atsc3_alloc<sigmd_cf32>(32768 + 4864 + 2);
        s->bins2 = atsc3_alloc<sigmd_cf32>(32768);
        s->spec2 = atsc3_alloc<sigmd_cf32>(2 * 32768);
        s->mimo_h = atsc3_allocz<sigmd_cf32>(7 * 32768);
        s->firsts = atsc3_alloc<atsc3_soft_cell>(kAtsc3RxMaxCarriers);
        two_ok = s->sym2 && s->bins2 && s->spec2 && s->mimo_h && s->firsts;
    }
    bool mer_ok = two_ok;
    // The encoder context is needed only for MER measurement; without it a null mer_enc is no
    // error.
    if (p->h.mer_enable) {
        s->mer_enc = atsc3_fec_ctx_make();
        mer_ok = mer_ok && s->mer_enc;
    }
    const int track = atsc3_track_init(&s->track);
    s->plot.reset(sigmd_plot_init(p->h.plot_cb, p->h.opaque, static_cast<int>(s->input_rate),
                                  static_cast<int>(s->internal_rate)));
    bool ok = mer_ok && ct == 0 && track == 0 && s->plot && s->rand && s->bs && s->input && s->l1dec && s->prbs &&
              s->bins && s->spec && s->sym && s->eq && s->cells;
    // f = 0, 1, 2 serves transforms of 8192, 16384 and 32768 points, and nr = 13, 14, 15 is the
    // base-2 logarithm of that size. The loop ends at the first size whose tables could not be
    // made.
    for (int f = 0; ok && f < 3; ++f) {
        const int nr = 13 + f;
        s->fft[f].reset(fft_init(8192 << f, FFT_FLAG_OUT_OF_PLACE));
        s->fi_off[f] = atsc3_alloc<uint16_t>(kAtsc3RxFiOffsetCount);
        const uint8_t* perms[2] = {f == 0 ? atsc3_fi_perm_8k[0] : f == 1 ? atsc3_fi_perm_16k[0] : atsc3_fi_perm_32k,
                                   f == 0 ? atsc3_fi_perm_8k[1] : f == 1 ? atsc3_fi_perm_16k[1] : nullptr};
        // The largest size has a single permutation, so fi[2][1] stays empty.
        for (int t = 0; t < (f == 2 ? 1 : 2); ++t) {
            s->fi[f][t] = atsc3_alloc<uint16_t>(size_t{1} << nr);
            if (s->fi[f][t])
                atsc3_fi_addresses(s->fi[f][t].get(), nr, perms[t]);
            else
                ok = false;
        }
        ok = ok && s->fft[f] && s->fi_off[f];
        if (ok)
            atsc3_fi_symbol_offsets(s->fi_off[f].get(), nr, kAtsc3RxFiOffsetCount);
    }
    // Must come before the general test: ok is false here as well, and a refused input setting
    // would be reported as lack of memory.
    if (!s->input)
        return ofdm_front_input_refused(&p->h, static_cast<double>(s->internal_rate));
    // The decoder jobs are started only when every table exists, since || skips the call if ok is
    // false.
    if (!ok || atsc3_fec_jobs_init(s.get(), p->h.threads) != 0)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the ATSC 3.0 receiver's tables and decoders");
    // Filled only now, because the buffers could still be null before the test above.
    atsc3_pilot_prbs(s->prbs.get(), kAtsc3RxMaxCarriers);
    vsb_randomizer_table(s->rand.get(), ATSC3_RAND_BYTES);
    // Ownership passes to the caller, who gives it back through atsc3_demod_close.
    return &s.release()->base;
}

int atsc3_demod_write(sigmd_demod_instance* inst, const void* samples, int length)
{
    auto* s = reinterpret_cast<atsc3_demod_ctx*>(inst);
    if (s->nb_inputs != 1)
        return sigmd_fail(SIGMD_E_PARAM, "nb_inputs", "two inputs come through sigmd_demod_write_bytes");
    ofdm_input_write(s->input.get(), samples, length);
    return sigmd_demod_bytes_taken(length, s->sample_format);
}

// With two inputs, data is not a sample buffer but an array of pointers to sample buffers.
int atsc3_demod_write_bytes(sigmd_demod_instance* inst, const void* data, int length)
{
    auto* s = reinterpret_cast<atsc3_demod_ctx*>(inst);
    if (s->nb_inputs == 1)
        ofdm_input_write(s->input.get(), data, length);
    else
        ofdm_input_push(s->input.get(), static_cast<const void* const*>(data), length);
    return sigmd_demod_bytes_taken(length, s->sample_format);
}

int atsc3_demod_nop(sigmd_demod_instance*) { return 0; }

// Returns the output as an opaque handle for atsc3_demod_plp_close, or null for an id outside
// 0..63, an id already open, or lack of memory.
void* atsc3_demod_plp_open(sigmd_demod_instance* inst, int stream_id, int plp_id, int flags)
{
    auto* s = reinterpret_cast<atsc3_demod_ctx*>(inst);
    if (plp_id < 0 || plp_id >= 64)
        return nullptr;
    // Only the PLP id is compared, so the same id under another stream_id is refused too.
    for (const atsc3_plp_output* o = s->plps; o; o = o->next)
        if (o->plp_id == plp_id)
            return nullptr;
    auto* o = sigmd::Make<atsc3_plp_output>();
    if (!o)
        return nullptr;
    o->stream_id = stream_id;
    o->plp_id = plp_id;
    // Bit 1 selects raw output: flags 2 or 3 give 1, flags 1 gives 0.
    o->raw = (flags >> 1) & 1;
    atsc3_plp_counters_init(&o->counters);
    // New outputs go to the head of the list; atsc3_demod_get_info relies on this order.
    o->next = s->plps;
    s->plps = o;
    return o;
}

void atsc3_demod_plp_close(sigmd_demod_instance* inst, void* output)
{
    auto* s = reinterpret_cast<atsc3_demod_ctx*>(inst);
    // Walks the links rather than the nodes, so removing the head needs no special case. A pointer
    // that is not in the list is ignored.
    for (atsc3_plp_output** at = &s->plps; *at; at = &(*at)->next)
        if (*at == output) {
            *at = (*at)->next;
            sigmd::Destroy(static_cast<atsc3_plp_output*>(output));
            return;
        }
}

// Type 7 is the transmitter-ID profile; the receiver has no MER plot (type 4) and no
// per-carrier constellations (type 5 on sub-channel 1).
plot_channel* atsc3_demod_plot_chan_open(sigmd_demod_instance* inst, const plot_request* request)
{
    auto* s = reinterpret_cast<atsc3_demod_ctx*>(inst);
    // Taken out before the range test below, because these channels are opened by the
    // transmitter-ID code and not by the common plot object.
    if (request->type == PLOT_TXID)
        return atsc3_txid_plot_open(s, request);
    if (request->type < 0 || request->type > PLOT_SPECTRUM || request->type == PLOT_MER ||
        (request->type == PLOT_CONSTELLATION && request->sub != 0))
        return nullptr;
    return sigmd_plot_chan_open(s->plot.get(), request);
}


void atsc3_demod_plot_chan_close(sigmd_demod_instance* inst, plot_channel* pc)
{
    auto* s = reinterpret_cast<atsc3_demod_ctx*>(inst);
    if (!pc)
        return;
    // Must split by type just as the open does, so that a channel returns to the code that made
    // it.
    if (pc->request.type == PLOT_TXID)
        atsc3_txid_plot_close(s, pc);
    else
        sigmd_plot_chan_close(s->plot.get(), pc);
}

// The entries are positional and must follow the member order of sigmd_demod_class.
const sigmd_demod_class atsc3_class = {
    sizeof(atsc3_demod_params), atsc3_demod_default_params, atsc3_demod_open,
    atsc3_demod_write,          atsc3_demod_write_bytes,    atsc3_demod_close,
    atsc3_demod_nop,            atsc3_demod_plp_open,       atsc3_demod_plp_close,
    atsc3_demod_plot_chan_open, atsc3_demod_plot_chan_close,
};

// The public queries may be handed any demodulator instance, so the class is asserted before the
// cast. The cast itself, here and in the class functions, needs base to stay at the start of
// atsc3_demod_ctx.
atsc3_demod_ctx* atsc3_demod_self(sigmd_demod_instance* s1)
{
    sigmd_assert(s1->dc == atsc3_demodulator);
    return reinterpret_cast<atsc3_demod_ctx*>(s1);
}

}  // namespace

// Copies cells to each open constellation channel with this key. They are converted in blocks of
// 256 on the stack, so 600 cells go out as 256, 256 and 88; a channel whose fill has reached its
// capacity gets no further block.
void atsc3_plot_cells(const atsc3_demod_ctx* s, int key, const atsc3_soft_cell* cells, int n)
{
    for (plot_channel* pc = s->plot->constellations[0]; pc; pc = pc->next) {
        if (pc->request.key != key)
            continue;
        sigmd_cf32 v[256];
        for (int at = 0; at < n && pc->fill < pc->request.capacity; at += 256) {
            const int k = std::min(256, n - at);
            for (int i = 0; i < k; ++i)
                v[i] = {cells[at + i].re, cells[at + i].im};
            sigmd_plot_write_constellation(pc, v, k);
        }
    }
}

const sigmd_demod_class* const atsc3_demodulator = &atsc3_class;

// Fills info with a snapshot. The plps array is newly allocated and left to the caller; info is
// cleared without freeing, so an array from an earlier call must be released beforehand.
void atsc3_demod_get_info(sigmd_demod_instance* s1, atsc3_demod_info* info)
{
    atsc3_demod_ctx* s = atsc3_demod_self(s1);
    std::memset(info, 0, sizeof(*info));
    // 2 means valid L1 signalling, 1 only acquired, 0 neither.
    info->lock_state = s->l1_valid ? 2 : s->acquired ? 1 : 0;
    info->sync_loss_count = s->sync_loss_count;
    info->l1b_crc_error_count = s->l1b_crc_error_count;
    info->l1d_crc_error_count = s->l1d_crc_error_count;
    // freq is a fraction of the internal rate: 0.001 at 6912000 Hz is 6912 Hz.
    info->freq_offset = static_cast<float>(static_cast<double>(s->internal_rate) * s->freq);
    info->sample_rate_offset = -s->rate_correction;
    info->mer_valid = s->mer_valid;
    if (s->mer_valid) {
        // Noise 1 against signal 1000 gives x = 0.001 and 30 dB. An x of zero has no logarithm and
        // is reported as 200 dB.
        const double x = s->signal > 0 ? s->noise / s->signal : 0.0;
        info->mer = x <= 0 ? 200.0f : static_cast<float>(-10.0 * std::log10(x));
    }
    int n = 0;
    for (const atsc3_plp_output* o = s->plps; o; o = o->next)
        n += o->active ? 1 : 0;
    if (n == 0)
        return;
    // If this fails, num_plps is still 0 and the rest of info remains usable.
    info->plps = static_cast<atsc3_plp_info*>(sigmd_mallocz(sizeof(atsc3_plp_info) * static_cast<size_t>(n)));
    if (!info->plps)
        return;
    info->num_plps = n;
    // The list holds the newest output first: the records go oldest first.
    int k = n;
    // With three active outputs the newest is stored at index 2 and the oldest at index 0. The
    // active test must match the counting loop, or k would miss zero.
    for (const atsc3_plp_output* o = s->plps; o; o = o->next) {
        if (!o->active)
            continue;
        atsc3_plp_info& r = info->plps[--k];
        r = o->counters.info;
        r.plp_id = o->plp_id;
        // The ALP counters live in the output's decoding state, which may not exist yet; they then
        // read as zero.
        r.alp_error_count = 0;
        r.bbp_empty_count = 0;
        if (o->state && o->state->alp) {
            r.alp_error_count = o->state->alp->alp_error_count;
            r.bbp_empty_count = o->state->alp->bbp_empty_count;
        }
    }
}

// Returns a deep copy that stays valid when the receiver moves on, to be freed with
// atsc3_demod_free_L1. Null means no valid L1 or no memory.
atsc3_l1_info* atsc3_demod_get_L1(sigmd_demod_instance* s1)
{
    atsc3_demod_ctx* s = atsc3_demod_self(s1);
    if (!s->l1_valid)
        return nullptr;
    sigmd::COwned<atsc3_l1_info, &atsc3_demod_free_L1> c{
        static_cast<atsc3_l1_info*>(sigmd_malloc(sizeof(atsc3_l1_info)))};
    if (!c)
        return nullptr;
    *c = s->l1;
    const int n = s->l1.l1d.num_subframes;
    // Until this assignment the copy still points at the receiver's own subframe list, so no
    // return may come between: the cleanup of c would free that list.
    c->l1d.subframes = static_cast<atsc3_l1_subframe*>(
        sigmd_memdup(s->l1.l1d.subframes, sizeof(atsc3_l1_subframe) * static_cast<size_t>(n)));
    if (!c->l1d.subframes)
        return nullptr;
    // Lists not copied stay null, so that the copy frees only its own.
    bool ok = true;
    // Runs on after a failed copy, because each remaining subframe still holds the receiver's plps
    // pointer and must have it replaced by null.
    for (int i = 0; i < n; ++i) {
        atsc3_l1_subframe& sf = c->l1d.subframes[i];
        sf.plps = ok ? static_cast<atsc3_l1_plp*>(sigmd_memdup(s->l1.l1d.subframes[i].plps,
                                                                sizeof(atsc3_l1_plp) * sf.num_plps))
                     : nullptr;
        ok = ok && sf.plps;
    }
    return ok ? c.release() : nullptr;
}

void atsc3_demod_free_L1(atsc3_l1_info* l1)
{
    if (!l1)
        return;
    // The lists go first, as they are reached through the structure freed next.
    atsc3_l1d_free(&l1->l1d);
    sigmd_free(l1);
}

// The flags combine: 1 clears the receiver-wide counters, 2 the FEC counts, 4 the LDPC iteration
// statistics, 8 the ALP counts; 10 clears FEC and ALP. plp selects one output, or all with -1, and
// has no effect on flag 1.
void atsc3_demod_reset_info(sigmd_demod_instance* s1, int flags, int plp)
{
    atsc3_demod_ctx* s = atsc3_demod_self(s1);
    if (flags & 1) {
        s->sync_loss_count = 0;
        s->l1b_crc_error_count = 0;
        s->l1d_crc_error_count = 0;
    }
    for (atsc3_plp_output* o = s->plps; o; o = o->next) {
        if (plp != -1 && o->plp_id != plp)
            continue;
        atsc3_plp_info& r = o->counters.info;
        if (flags & 2) {
            r.fec_block_count = r.fec_block_error_count = 0;
            r.bit_count = r.bit_error_count = 0;
            r.corrected_block_count = r.corrected_bit_count = 0;
            r.corrected_bits_max = 0;
        }
        if (flags & 4) {
            r.ldpc_stat_count = r.ldpc_iter_sum = 0;
            // The extremes go to -1 rather than 0, so a cleared range does not read as zero
            // iterations.
            r.ldpc_iter_min = r.ldpc_iter_max = -1;
        }
        // Clears the counters where atsc3_demod_get_info reads them, in the ALP state and not in
        // the output's own record.
        if ((flags & 8) && o->state && o->state->alp) {
            o->state->alp->alp_error_count = 0;
            o->state->alp->bbp_empty_count = 0;
        }
    }
}
