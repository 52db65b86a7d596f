/*
 * Turns DVB-T samples into transport stream packets. Samples given to dvbt_demod_write reach
 * dvbt_dec_acquire, whose front end calls three steps: admit a symbol, restart, or process a
 * symbol. The first symbol fixes the FFT size and guard. Later ones lock the carrier frequency,
 * follow the pilots and collect one TPS bit each, and a TPS word that checks out builds the
 * de-interleaver and the output path. From then on cells pass through the channel estimator, the
 * demapper and bit de-interleaving to the outer decoder, directly or by way of a thread. All state
 * sits in DvbtDemod, and restart takes it back to searching while the opened output and plots
 * stay.
 */
#include "dvbt/dvbt_dec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/job.h"
#include "core/utils.h"
#include "demod/dvbt_demap.h"
#include "demod/ofdm_front.h"
#include "demod/sigmd_plot.h"
#include "dsp/corr_detect.h"
#include "dsp/ofdm_est.h"
#include "dsp/iftobb.h"
#include "dvbt/dvbt_tables.h"
#include "fec/conv_enc.h"

namespace {

constexpr int kBlock = 126;         // carriers per bit-interleaver block
constexpr int kPacketElement = 189;  // packet and its error flag
constexpr int kNoLockLimit = 499;    // symbols without TS lock before a restart
// Below this pilot MER (dB) the pilots' frequency steps are noisy: the loop takes part of
// each, which keeps the phase from wandering between the pilots of the channel estimate.
constexpr float kQuietMer = 12.0f;
constexpr float kNoisyFreqGain = 0.25f;

struct DvbtDemod;

// The path from soft values to packets. `opened` follows the caller's open and close while
// `started` follows the TPS, so either can be set without the other. With a thread, `soft` carries
// symbols to it and `packets` carries results back; without one, both queues exist but stay empty.
struct Output {
    DvbtDemod* owner;
    int32_t opened;
    int32_t id;
    int32_t started;
    sigmd::COwned<sync_fifo, &sync_fifo_end> soft;
    sigmd::COwned<sync_fifo, &sync_fifo_end> packets;
    sigmd::COwned<dvb_outer_dec, &dvb_outer_dec_end> outer;
    // Holds a joinable thread only while has_thread is set.
    pthread_t thread;
    int32_t has_thread;
    int32_t bits;  // soft values per element
};

// Handles are cast between this type and sigmd_demod_instance, and dvbt_demod_get_info reads dc
// through the latter, so dc has to stay in the place that type gives it.
struct DvbtDemod {
    const sigmd_demod_class* dc;
    int32_t threads;
    int32_t sample_format;
    int32_t mer_enable;
    void* opaque;
    sigmd_write_cb write_cb;
    sigmd_rate_cb rate_cb;
    int32_t in_rate;
    double fs;
    sigmd::COwned<ofdm_input, &ofdm_input_end> input;
    sigmd::COwned<corr_detect, &corr_detect_end> detector;
    sigmd::COwned<plot_context, &sigmd_plot_end> plot;

    // the detected mode
    int32_t m, g, n, guard, k, nd, bin0, continual_count, tps_count;
    // Chosen once at open from the CPU flags, not per mode, so free_mode leaves it alone.
    sigmd_detail::dvbt_demap_fn demap;
    sigmd::COwned<fft_context, &fft_end> fft;
    sigmd::COwned<ofdm_coarse_freq, &ofdm_coarse_freq_end> coarse;
    sigmd::COwned<ofdm_pilot_track, &ofdm_pilot_track_end> tracker;
    sigmd::COwned<dvbt_chan_estimator, &dvbt_chan_est_end> estimator;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> chan;      // K estimates
    sigmd::COwned<sigmd_cf32[], &sigmd_free> work;      // N derotated samples
    sigmd::COwned<sigmd_cf32[], &sigmd_free> spectrum;  // N
    sigmd::COwned<sigmd_cf32[], &sigmd_free> tps_prev;  // previous values on the TPS carriers
    sigmd::CRecord<mer_acc, &mer_acc_end> mer;

    // synchronisation
    ofdm_front_phase sync;
    float rate_offset;
    // Window move in samples that equalise chooses for the next symbol. process_symbol takes it
    // and clears it, so one decision moves the window once.
    int32_t pending_shift;
    int32_t followed;  // the window followed the paths once
    float noise;
    // In dB, and meaningful only while mer_pilots_valid is set.
    float mer_pilots;
    int32_t mer_pilots_valid;

    // TPS
    uint32_t sync_reg;
    int32_t tps_synced;
    // Index of the TPS bit the next symbol brings, which is also that symbol's number in the
    // frame. Bits 1 to 16 are the sync word, so finding it sets the counter to 17.
    int32_t bit_counter;
    // Frame number 0..3 within the super-frame, taken from a good TPS word and counted on by
    // tps_bit.
    int32_t frame;
    uint8_t bits[DVBT_TPS_BITS];
    // One word for each sync word polarity, so the frames that carry different halves of the cell
    // id do not overwrite each other.
    uint8_t words[2][DVBT_TPS_BITS];
    uint8_t cell_id[2];
    int32_t cell_valid[2];
    int32_t constellation, hierarchy, rate_hp, rate_lp, interleaver;

    // de-interleaving, built for the interleaver and constellation in force
    int32_t p;     // symbols per interleaving group
    int32_t rows;  // gather rows
    int32_t bpc;   // bits per cell
    int32_t coded_bits;  // B, per symbol
    sigmd::COwned<uint16_t[], &sigmd_free> gather;    // rows x Nd: cell index within the group's buffers
    sigmd::COwned<uint16_t[], &sigmd_free> carrier;   // rows x Nd: carrier of that cell
    sigmd::COwned<uint16_t[], &sigmd_free> bit_map;   // 126 bpc: source of each output soft value of a block
    sigmd::COwned<sigmd_cf32[], &sigmd_free> group_cells;  // P x (K - 1)
    sigmd::COwned<sigmd_cf32[], &sigmd_free> group_chan;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> eq;  // P x Nd equalised cells
    sigmd::COwned<float[], &sigmd_free> errors;   // P x Nd
    sigmd::COwned<int8_t[], &sigmd_free> soft;    // P x B, bit planes of the group's cells
    sigmd::COwned<int8_t[], &sigmd_free> deint;   // P x B, in code order

    uint32_t group_fill;  // slots of the interleaving group filled so far
    int32_t detected, freq_locked, tps_locked;
    int32_t no_lock;
    Output outputs[1];
    // Built once for 8K. setup_mode reads just the first k entries for the mode it found.
    uint8_t mask[DVBT_MAX_CARRIERS];  // continual pilots and TPS carriers of the 8K grid
    uint8_t prbs[DVBT_MAX_CARRIERS];
    uint16_t continual[DVBT_MAX_CARRIERS / 32];
    uint16_t tps[DVBT_MAX_CARRIERS / 64];
};

const dvbt_demod_params* dvbt_dec_params_of(const void* p)
{
    return static_cast<const dvbt_demod_params*>(p);
}

// ---------------------------------------------------------------------------
// Output path

void deliver(DvbtDemod* s, const uint8_t* packet, int error)
{
    // a path started before any output was opened has nobody to deliver to
    if (s->outputs[0].opened && s->write_cb)
        s->write_cb(s->opaque, s->outputs[0].id, packet, 188, error, nullptr);
}

// Called from inside dvb_outer_dec_write, so with a thread it runs on that thread. It then queues
// the packet instead of calling the user, and may wait for room; a result below 1 means
// stop_output has aborted the queue.
void on_packet(void* user, const uint8_t* packet, int, int error)
{
    auto* out = static_cast<Output*>(user);
    if (!out->has_thread) {
        deliver(out->owner, packet, error);
        return;
    }
    void* slot = nullptr;
    if (sync_fifo_get_write_ptr(out->packets.get(), &slot, true) < 1)
        return;  // stopping
    auto* e = static_cast<uint8_t*>(slot);
    std::memcpy(e, packet, 188);
    e[188] = static_cast<uint8_t>(error);
    sync_fifo_write_done(out->packets.get(), 1);
}

// Works through the soft queue one symbol at a time. It waits in the read and ends when
// stop_output aborts the queue.
void* decoder_thread(void* arg)
{
    auto* out = static_cast<Output*>(arg);
    for (;;) {
        void* element = nullptr;
        if (sync_fifo_get_read_ptr(out->soft.get(), &element, true) < 1)
            break;
        dvb_outer_dec_write(out->outer.get(), static_cast<const int8_t*>(element), out->bits);
        // Released only after the decoder is done, because the element is read in place and the
        // writer may refill it from here on.
        sync_fifo_read_done(out->soft.get(), 1);
    }
    return nullptr;
}

// Hands queued packets to the user without waiting. It is called from hand_over, so the user's
// callback runs on the thread that feeds samples and not on the decoder thread.
void drain_packets(DvbtDemod* s)
{
    Output& out = s->outputs[0];
    if (!out.has_thread)
        return;
    void* element = nullptr;
    while (sync_fifo_get_read_ptr(out.packets.get(), &element, false) > 0) {
        const auto* e = static_cast<const uint8_t*>(element);
        deliver(s, e, e[188]);
        sync_fifo_read_done(out.packets.get(), 1);
    }
}

// Ends the thread and frees the output path; calling it again does nothing more. Packets still
// queued are dropped. `opened` and `id` stay, so the path can be started again for the same
// caller.
void stop_output(DvbtDemod* s)
{
    Output& out = s->outputs[0];
    if (out.has_thread) {
        sync_fifo_abort(out.soft.get());
        sync_fifo_abort(out.packets.get());  // a thread waiting for room must leave too
        sigmd_thread_join(out.thread, nullptr);
        out.has_thread = 0;
    }
    // Only after the join, since the thread uses the decoder and both queues.
    out.outer.reset();
    out.soft.reset();
    out.packets.reset();
    out.started = 0;
}

// Builds the path afresh for the coded_bits and rate_hp in force, so both must be set before the
// call. On failure `started` stays 0 and the parts already made are left for the next stop_output.
bool start_output(DvbtDemod* s)
{
    stop_output(s);
    Output& out = s->outputs[0];
    // For 2K QPSK b is 2 * 1512 = 3024, and the packet queue gets (6048 + 1631) / 1632 + 2 = 6
    // slots.
    const int b = s->coded_bits;
    out.bits = b;
    out.soft.reset(sync_fifo_alloc(2, b));
    // room for the packets of two symbols and the two of a decoded block
    out.packets.reset(sync_fifo_alloc((2 * b + 1631) / 1632 + 2, kPacketElement));
    out.outer.reset(dvb_outer_dec_init(0, &out, on_packet, s->rate_hp));
    if (!out.soft || !out.packets || !out.outer)
        return false;
    if (s->threads >= 2) {
        if (sigmd_thread_create(&out.thread, decoder_thread, &out) < 0)
            return false;
        // The thread sees no soft values until hand_over queues some, which is after this line, so
        // on_packet finds the flag already set when it runs there.
        out.has_thread = 1;
    }
    if (s->rate_cb) {
        const int bits = 2 * s->constellation + 2;
        const dvb_puncture& r = dvb_puncture_table[s->rate_hp];
        // 189 << m is an eighth of the 1512 << m data cells, so the rate is in bytes per second.
        // 8K, 64-QAM, rate 2/3 and guard 1/32 at 8 MHz give 6 * 756 * 2/3 * 188/204 / 8448 * fs,
        // about 3.016 million, or 24.13 Mbit/s.
        const double rate = bits * static_cast<double>(189 << s->m) * (static_cast<double>(r.period) / r.coded_bits) *
                            188.0 / 204.0 / (s->n + s->guard) * s->fs;
        s->rate_cb(s->opaque, out.id, rate);
    }
    out.started = 1;
    return true;
}

// Passes on one symbol of out.bits soft values, in code order. Values that come before the path is
// started are dropped.
void hand_over(DvbtDemod* s, const int8_t* bits)
{
    Output& out = s->outputs[0];
    if (!out.started)
        return;
    if (out.has_thread) {
        void* element = nullptr;
        // May wait for the thread to free an element. Nothing drains `packets` during that wait,
        // which is why start_output gives that queue room for two symbols' packets.
        if (sync_fifo_get_write_ptr(out.soft.get(), &element, true) >= 1) {
            std::memcpy(element, bits, static_cast<size_t>(out.bits));
            sync_fifo_write_done(out.soft.get(), 1);
        }
    } else {
        dvb_outer_dec_write(out.outer.get(), bits, out.bits);
    }
    drain_packets(s);
}

// ---------------------------------------------------------------------------
// Life cycle of the acquisition

void free_mode(DvbtDemod* s)
{
    s->fft.reset();
    s->coarse.reset();
    s->tracker.reset();
    s->estimator.reset();
    s->chan.reset();
    s->work.reset();
    s->spectrum.reset();
    s->tps_prev.reset();
    // The record is a member held in place, so its contents are ended here instead of the member
    // being reset.
    mer_acc_end(s->mer.get());
}

void free_deinterleaver(DvbtDemod* s)
{
    s->gather.reset();
    s->carrier.reset();
    s->bit_map.reset();
    s->group_cells.reset();
    s->group_chan.reset();
    s->eq.reset();
    s->errors.reset();
    s->soft.reset();
    s->deint.reset();
}

// Back to searching; parameters, plot channels and the opened output stay.
void restart(DvbtDemod* s)
{
    stop_output(s);
    free_deinterleaver(s);
    free_mode(s);
    corr_detect_reset(s->detector.get());
    ofdm_input_set_rate_offset(s->input.get(), 0.0f);
    s->detected = s->freq_locked = s->tps_locked = 0;
    s->no_lock = 0;
    s->sync = {};
    s->rate_offset = 0;
    s->pending_shift = 0;
    s->followed = 0;
    s->noise = 0;
    s->mer_pilots = 0;
    s->mer_pilots_valid = 0;
    s->sync_reg = 0;
    s->tps_synced = 0;
    s->bit_counter = 0;
    s->frame = 0;
    std::memset(s->bits, 0, sizeof s->bits);
    std::memset(s->words, 0, sizeof s->words);
    s->cell_id[0] = s->cell_id[1] = 0;
    s->cell_valid[0] = s->cell_valid[1] = 0;
    s->constellation = s->hierarchy = s->rate_lp = 0;
    // No TPS field decodes to -1, and coded_bits of 0 marks the tables as not built. Together they
    // make decode_tps build everything on the first good word, even for QPSK, whose code is the 0
    // set above.
    s->rate_hp = -1;
    s->interleaver = -1;
    s->coded_bits = 0;
}

// Derives the symbol geometry from the detector's result and creates all that depends on it.
// `detected` is set last, so a failure part way leaves the instance still searching, with the
// parts made so far for restart to free.
bool setup_mode(DvbtDemod* s)
{
    const int id = corr_detect_get_position(s->detector.get());
    // The position codes FFT mode and guard together as 4 m + g. Position 9 gives m = 2 and g = 1:
    // n = 8192, guard = 8192 >> 4 = 512, k = 6817, nd = 6048.
    s->m = id / 4;
    s->g = id % 4;
    s->n = 2048 << s->m;
    s->guard = s->n >> (5 - s->g);
    s->k = (1704 << s->m) + 1;
    s->nd = 1512 << s->m;
    // First used carrier when the middle one sits at bin n / 2: for 8K, 4096 - 3408 = 688. The
    // spectrum is indexed from here throughout.
    s->bin0 = s->n / 2 - (1704 << s->m) / 2;
    s->continual_count = dvbt_continual_pilots(s->continual, s->m);
    s->tps_count = dvbt_tps_carriers(s->tps, s->m);

    s->fft.reset(fft_init(s->n, 0));
    // reference positions for the coarse search: ordinary data carriers, drawn apart
    const int refs_wanted = 80 << s->m;
    uint16_t refs[80 << 2];
    uint8_t taken[DVBT_MAX_CARRIERS] = {};
    // A fixed seed makes the drawn positions the same on each setup of a mode.
    uint32_t x = 1;
    for (int count = 0; count < refs_wanted;) {
        x = 314159u * x + 1u;
        const int c = static_cast<int>((x >> 10) % static_cast<uint32_t>(s->k));
        // Scattered pilots fall only on multiples of 3, so leaving those out keeps the references
        // clear of them in all four symbol patterns. `taken` stops a carrier from being drawn
        // twice.
        if (s->mask[c] || c % 3 == 0 || taken[c])
            continue;
        taken[c] = 1;
        refs[count++] = static_cast<uint16_t>(c);
    }
    // The last two values lie equally far on either side of bin0: 172 and 1204 around 688 in 8K.
    // Even from 1204 the 6817 carriers end at bin 8020, inside the spectrum.
    const ofdm_coarse_freq_setup coarse{s->n,   s->continual_count, s->continual, refs_wanted, refs, 1.4222224f,
                                        s->bin0 / 4, s->bin0 * 7 / 4};
    s->coarse.reset(ofdm_coarse_freq_init(&coarse));
    // the continual pilots keep their values
    if (s->coarse)
        ofdm_coarse_freq_set_coherent(s->coarse.get());
    const ofdm_pilot_track_setup track{s->n, s->guard, (1704 << s->m) / 2, s->continual_count, s->continual, 0, 1,
                                       1000, 1.3333334f};
    s->tracker.reset(ofdm_pilot_track_init(&track));
    const dvbt_chan_est_setup est{3, 4, s->k - 1, 1, 1, s->n, s->bin0};
    s->estimator.reset(dvbt_chan_est_init(&est));
    // frequency interpolation for the paths the pilots show, within the guard
    // (the TPS carriers, of one magnitude and off the grid, choose between windows the
    // grid cannot tell apart)
    if (s->estimator && (!dvbt_chan_est_profile_on(s->estimator.get(), static_cast<float>(s->guard) / s->n + 1.0f / 64) ||
                         !dvbt_chan_est_set_checks(s->estimator.get(), s->tps, s->tps_count)))
        return false;
    s->chan.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(s->k))));
    s->work.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(s->n))));
    s->spectrum.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(s->n))));
    // Zeroed because the first vote has no earlier symbol to compare with.
    s->tps_prev.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * static_cast<size_t>(s->tps_count))));
    s->mer->period = s->mer_enable ? 100 : 0;
    if (!s->fft || !s->coarse || !s->tracker || !s->estimator || !s->chan || !s->work || !s->spectrum ||
        !s->tps_prev || mer_acc_init(s->mer.get(), s->k, s->plot.get(), s->n) < 0)
        return false;
    // In cycles per sample; dvbt_demod_get_info multiplies by fs to report Hz.
    s->sync.freq = corr_detect_get_value(s->detector.get());
    s->detected = 1;
    return true;
}

// Gather tables, bit map and group buffers for the interleaver and constellation in
// force.
bool build_deinterleaver(DvbtDemod* s)
{
    free_deinterleaver(s);
    // In-depth interleaving uses the 8K permutation in each mode, spread over p = 4, 2 or 1
    // symbols for 2K, 4K and 8K. Either way the permutation has exactly p * nd entries: 4 * 1512 =
    // 6048 for 2K in depth.
    const int table_mode = s->interleaver ? 2 : s->m;
    s->p = s->interleaver ? 1 << (2 - s->m) : 1;
    // A row must tell apart both the scattered pilot pattern, which repeats after 4 symbols, and
    // the direction of the permutation, which repeats after 2 p. 2K in depth needs 8 rows, the
    // other cases 4.
    s->rows = std::max(4, 2 * s->p);
    s->bpc = 2 * s->constellation + 2;
    s->coded_bits = s->bpc * s->nd;
    const size_t group = static_cast<size_t>(s->p) * s->nd;
    const size_t table = 1512u << table_mode;
    s->gather.reset(static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * s->rows * s->nd)));
    s->carrier.reset(static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * s->rows * s->nd)));
    s->bit_map.reset(static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * kBlock * s->bpc)));
    s->eq.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * group)));
    s->errors.reset(static_cast<float*>(sigmd_malloc(sizeof(float) * group)));
    s->soft.reset(static_cast<int8_t*>(sigmd_malloc(group * s->bpc)));
    s->deint.reset(static_cast<int8_t*>(sigmd_malloc(group * s->bpc)));
    const sigmd::COwned<int16_t[], &sigmd_free> forward(static_cast<int16_t*>(sigmd_malloc(sizeof(int16_t) * table)));
    const sigmd::COwned<int16_t[], &sigmd_free> inverse(static_cast<int16_t*>(sigmd_malloc(sizeof(int16_t) * table)));
    bool ok = s->gather && s->carrier && s->bit_map && s->eq && s->errors && s->soft && s->deint && forward && inverse;
    // With p = 1 equalise passes the estimator's cells straight on, so the group buffers are
    // needed only for longer groups.
    if (ok && s->p > 1) {
        const size_t cells = static_cast<size_t>(s->p) * (s->k - 1);
        s->group_cells.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * cells)));
        s->group_chan.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * cells)));
        ok = s->group_cells && s->group_chan;
    }
    if (ok) {
        dvbt_build_symbol_interleaver(forward.get(), inverse.get(), table_mode);
        uint8_t types[DVBT_MAX_CARRIERS];
        for (int i = 0; i < s->rows; ++i) {
            // Successive groups take the permutation in alternate directions, and i & p is the
            // parity of the group. For p = 4, row 6 belongs to the second group and uses the
            // forward table.
            const int16_t* t = (i & s->p) ? forward.get() : inverse.get();
            // j is the symbol within its group and base the group's first row. The p rows from
            // base are filled as one table, since q can land anywhere in the group: for p = 4, row
            // 6 has j = 2 and base 4.
            const int j = i % s->p, base = i - j;
            dvbt_carrier_types(types, s->m, i & 3);
            uint16_t* gather = s->gather.get() + static_cast<size_t>(base) * s->nd;
            uint16_t* carrier = s->carrier.get() + static_cast<size_t>(base) * s->nd;
            int n = 0;
            for (int c = 0; c < s->k; ++c) {
                if (types[c] != DVBT_DATA)
                    continue;
                const int q = t[j * s->nd + n++];
                // The stride is K - 1 because the last carrier is a pilot and has no data cell. p
                // * (K - 1) is at most 6816, so the index fits 16 bits.
                gather[q] = static_cast<uint16_t>(j * (s->k - 1) + c);
                carrier[q] = static_cast<uint16_t>(c);
            }
        }
        // output soft value v w' + d(e) of a block is bit e of cell w' - shift_e: in bit
        // plane e of the group's cells
        const int v = s->bpc;
        // Each bit plane holds one byte per cell of the group. The largest map entry is 5 * 6048 +
        // 125 = 30365, within 16 bits. Entries are relative to a block, and equalise_group adds
        // the block's start.
        const int plane = s->p * s->nd;
        const uint8_t* order = dvbt_demux_order[s->constellation];
        for (int w = 0; w < kBlock; ++w)
            for (int e = 0; e < v; ++e)
                s->bit_map[v * w + order[e]] =
                    static_cast<uint16_t>(e * plane + (w - dvbt_bit_interleaver_shift[e] + kBlock) % kBlock);
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Cells to soft values

// Soft values are the log-likelihood ratios times 1.02 / 2, or more where the noise is
// strong against the spacing of the points: the decoder's 13 levels then stay about as
// fine against the noise near the rate-1/2 thresholds as near those of the higher rates.
float soft_weight(const DvbtDemod* s, const sigmd_cf32* chan, const uint16_t* index, int n)
{
    // scale per unit of that ratio, found by bisecting the thresholds
    constexpr float kScale[3] = {3.0f, 2.0f, 2.2f};
    // half the distance between neighbouring points of QPSK, 16-QAM, 64-QAM
    constexpr float kHalfSpacing[3] = {0.70710678f, 0.31622777f, 0.15430335f};
    // The floor keeps the division at the end finite when the noise estimate is 0.
    const float v = std::max(s->noise, 1e-20f);
    double power = 0;
    for (int i = 0; i < n; ++i) {
        const sigmd_cf32 h = chan[index[i]];
        power += static_cast<double>(h.re) * h.re + static_cast<double>(h.im) * h.im;
    }
    const float mean = n > 0 ? static_cast<float>(power / n) : 0.0f;
    // the noise per real dimension against the half spacing
    const float ratio = mean > 0.0f ? std::sqrt(v / (2.0f * mean)) / kHalfSpacing[s->constellation] : 0.0f;
    // For QPSK with unit channel power, noise 0.1 gives a ratio of 0.316 and 3 * 0.316 = 0.95,
    // raised to 1.02, so the weight is -5.1. Noise 0.4 gives 3 * 0.632 = 1.90 and a weight of
    // -2.37. The cap of 4 bounds the boost at very low signal.
    return -std::clamp(kScale[s->constellation] * ratio, 1.02f, 4.0f) / (2.0f * v);
}

// Takes the p symbols of a complete group from cells to the outer decoder. `row` must be the
// group's first row in the gather table, and the table's order undoes the symbol interleaving
// while the demapper reads. The demapper fills both the soft bit planes and the equalised cells,
// which the error sums and the plot use afterwards.
void equalise_group(DvbtDemod* s, const sigmd_cf32* cells, const sigmd_cf32* chan, int row)
{
    const int n = s->p * s->nd;
    const uint16_t* index = s->gather.get() + static_cast<size_t>(row) * s->nd;
    const sigmd_detail::dvbt_demap_job job{s->soft.get(), n,          s->eq.get(),          cells, chan,
                                           index, n, s->constellation, soft_weight(s, chan, index, n)};
    s->demap(job);
    // The cells now stand in decoded order, so this table is needed to charge each error to the
    // carrier it came from.
    const uint16_t* carriers = s->carrier.get() + static_cast<size_t>(row) * s->nd;
    if (s->mer_enable) {
        cell_error_power(s->errors.get(), s->eq.get(), n, s->constellation, 1.0f);
        for (int i = 0; i < n; ++i) {
            s->mer->sums[carriers[i]] += s->errors[i];
            ++s->mer->counts[carriers[i]];
        }
    }
    for (plot_channel* pc = s->plot->constellations[0]; pc; pc = pc->next)
        if (pc->request.key == 0)
            sigmd_plot_write_constellation(pc, s->eq.get(), n);
    const int total = n * s->bpc;
    if (s->mer_enable)
        mer_acc_add_symbol(s->mer.get(), s->p, s->input->count);

    // bit de-interleaving out of the bit planes, then one symbol at a time to the outer
    // decoder
    const int block_bits = kBlock * s->bpc;
    // Block b starts at cell b * 126 in each plane but at b * 126 * bpc in the output. nd is a
    // multiple of 126 (1512 = 12 * 126), so no partial block is left.
    for (int b = 0; b * block_bits < total; ++b) {
        const int8_t* in = s->soft.get() + b * kBlock;
        int8_t* out = s->deint.get() + b * block_bits;
        for (int t = 0; t < block_bits; ++t)
            out[t] = in[s->bit_map[t]];
    }
    // The group is handed over in pieces of coded_bits because that is the element size of the
    // soft queue.
    for (int j = 0; j < s->p; ++j)
        hand_over(s, s->deint.get() + static_cast<size_t>(j) * s->coded_bits);
}

// One symbol of spectrum once the TPS is known: channel estimation, timing, then the
// interleaving group's cells when complete.
void equalise(DvbtDemod* s, int shift)
{
    // tps_bit runs after this function, so the counter still names the current symbol.
    const int l = s->bit_counter;
    const int y = l & 3;
    const sigmd_cf32* x = s->spectrum.get() + s->bin0;
    sigmd_cf32* pilots = dvbt_chan_est_pilots(s->estimator.get());
    int count = 0;
    auto pilot = [&](int k) {
        // Removes the pilot's known sign and its 4/3 amplitude, leaving the channel value.
        const float r = s->prbs[k] ? -0.75f : 0.75f;
        pilots[count++] = {x[k].re * r, x[k].im * r};
    };
    pilot(0);
    // Pilots are pushed in ascending carrier order, with both edges once. Pattern 0 starts at 12
    // because carrier 0 is already in, and the loop stops short of k - 1, itself a multiple of 12.
    // In 2K this gives 143 pilots for pattern 0 and 144 for the others.
    for (int k = y == 0 ? 12 : 3 * y; k < s->k - 1; k += 12)
        pilot(k);
    pilot(s->k - 1);
    // Runs from 0 to 271 over a super-frame. 272 is a multiple of 8, so the row taken from its low
    // bits carries on correctly across the wrap.
    const int number = s->frame * 68 + l;
    // The estimator may return an earlier symbol than the one put in, or none yet. From here on
    // cells, chan and old_number belong to that symbol, so the row and slot below come from
    // old_number and not from l.
    int old_number = 0, old_shift = 0;
    const sigmd_cf32* cells =
        dvbt_chan_est(s->estimator.get(), s->chan.get(), &old_number, &old_shift, x, y, count, number, shift);
    if (!cells)
        return;
    // Four times a frame, at symbols 0, 17, 34 and 51.
    if (l % 17 == 0)
        dvbt_chan_est_adapt(s->estimator.get());
    // a move up to the samples before the useful part the window leaves out; within the
    // frame too, as a window whose guard leaves paths outside takes their neighbours in
    if (l == 0)
        s->pending_shift = ofdm_front_delay(s->estimator.get(), s->chan.get(), s->k, s->n, s->plot.get(), s->input->count, s->detector.get(),
                                            std::max(10, s->guard / 2 - 2));
    else if (l % 17 == 0 || !s->followed)
        s->pending_shift = ofdm_front_follow(s->estimator.get(), s->n, s->detector.get(), std::max(10, s->guard / 2 - 2),
                                            s->guard / 8);
    // the first time the paths are known, at once
    s->followed |= s->estimator->arc_valid;
    for (plot_channel* pc = s->plot->constellations[1]; pc; pc = pc->next) {
        const int c = pc->request.key;
        if (c < 0 || c >= s->k || pc->fill >= pc->request.capacity)
            continue;
        const sigmd_cf32 h = s->chan[c];
        // Floor against division by zero on a carrier where the estimate vanishes; the next line
        // is the cell times the conjugate of h, over its power.
        const float hh = std::max(h.re * h.re + h.im * h.im, 1e-30f);
        const sigmd_cf32 e{(cells[c].re * h.re + cells[c].im * h.im) / hh, (cells[c].im * h.re - cells[c].re * h.im) / hh};
        sigmd_plot_write_constellation(pc, &e, 1);
    }
    sigmd_plot_flush(s->plot.get(), s->input->count);

    if (s->p == 1) {
        equalise_group(s, cells, s->chan.get(), old_number & 3);
        return;
    }
    // The group is placed by symbol number, so it does not depend on where reception began. With p
    // = 4, symbol 271 goes to slot 3, and its group starts at row 271 & 7 & -4 = 4.
    const int slot = old_number & (s->p - 1);
    const size_t span = static_cast<size_t>(s->k - 1);
    std::memcpy(s->group_cells.get() + slot * span, cells, sizeof(sigmd_cf32) * span);
    std::memcpy(s->group_chan.get() + slot * span, s->chan.get(), sizeof(sigmd_cf32) * span);
    s->group_fill = (slot == 0 ? 0 : s->group_fill) | 1u << slot;
    // a group whose first symbols came before the estimates did is skipped
    if (slot == s->p - 1 && s->group_fill == (1u << s->p) - 1)
        equalise_group(s, s->group_cells.get(), s->group_chan.get(), old_number & (2 * s->p - 1) & -s->p);
}

// ---------------------------------------------------------------------------
// TPS

unsigned field(const uint8_t* bits, int first, int count)
{
    unsigned v = 0;
    // Most significant bit first: the bits 1, 0 give 2.
    for (int i = 0; i < count; ++i)
        v = v << 1 | bits[first + i];
    return v;
}

// Returns false when the instance has to restart (no memory for its tables).
bool decode_tps(DvbtDemod* s)
{
    uint8_t syndrome[14];
    // Runs the BCH encoder over all 67 protected bits, parity included, so an intact word leaves a
    // remainder of zero. Bit 0 is outside the code. A word with errors is not corrected but
    // ignored, and the parameters in force stay.
    dvbt_tps_bch_encode(syndrome, s->bits + 1, 67, 127, 113, dvbt_tps_generator);
    for (uint8_t b : syndrome)
        if (b)
            return true;
    const int length = static_cast<int>(field(s->bits, 17, 6));
    const int frame = static_cast<int>(field(s->bits, 23, 2));
    const int constellation = static_cast<int>(field(s->bits, 25, 2));
    const int interleaver = s->bits[27];
    const int hierarchy = static_cast<int>(field(s->bits, 28, 2));
    const int rate_hp = static_cast<int>(field(s->bits, 30, 3));
    const int rate_lp = hierarchy ? static_cast<int>(field(s->bits, 33, 3)) : 0;
    // Reserved values; rejecting them here also keeps the later table lookups by constellation and
    // rate in range.
    if (constellation == 3 || rate_hp > 4 || rate_lp > 4)
        return true;
    // The two sync words are bitwise inverses, so their first bit tells them apart.
    const int polarity = s->bits[1];
    std::memcpy(s->words[polarity], s->bits, DVBT_TPS_BITS);
    s->words[polarity][0] = 0;
    // The cell id is present only in the longer words. Its high byte comes with polarity 0 and its
    // low byte with polarity 1, so a full id takes two frames.
    if (length > 30) {
        s->cell_id[polarity] = static_cast<uint8_t>(field(s->bits, 40, 8));
        s->cell_valid[polarity] = 1;
    }
    s->frame = frame;
    s->hierarchy = hierarchy;
    s->rate_lp = rate_lp;
    // process_symbol starts to call equalise with the next symbol.
    s->tps_locked = 1;
    // the soft values per symbol follow the constellation as well as the interleaver
    if (interleaver != s->interleaver || constellation != s->constellation || s->coded_bits == 0) {
        s->interleaver = interleaver;
        s->constellation = constellation;
        s->rate_hp = rate_hp;
        // The order matters: start_output sizes its queue by the coded_bits that
        // build_deinterleaver sets.
        return build_deinterleaver(s) && start_output(s);
    }
    // A new code rate alone leaves cells and bit order as they were, so only the output path is
    // rebuilt.
    if (rate_hp != s->rate_hp) {
        s->rate_hp = rate_hp;
        return start_output(s);
    }
    // Covers a caller who closed the output and opened it again: the path resumes at the next good
    // TPS word.
    if (s->outputs[0].opened && !s->outputs[0].started)
        return start_output(s);
    return true;
}

// Takes one bit a symbol. Until synced it shifts bits through a 16-bit register; afterwards it
// fills `bits` and decodes at the last position. The sync word is not looked for again until a
// restart. Returns false only when decode_tps could not build its parts.
bool tps_bit(DvbtDemod* s, int bit)
{
    bool ok = true;
    if (!s->tps_synced) {
        s->sync_reg = (s->sync_reg << 1 | static_cast<uint32_t>(bit)) & 0xFFFF;
        if (s->sync_reg == DVBT_TPS_SYNC_EVEN || s->sync_reg == DVBT_TPS_SYNC_ODD) {
            for (int i = 0; i < 16; ++i)
                s->bits[1 + i] = (s->sync_reg >> (15 - i)) & 1;
            s->bit_counter = 17;
            s->tps_synced = 1;
            // Leaves before the increment below, since the counter already names the next bit.
            return true;
        }
    } else {
        s->bits[s->bit_counter] = static_cast<uint8_t>(bit);
        if (s->bit_counter == DVBT_TPS_BITS - 1)
            ok = decode_tps(s);
    }
    if (++s->bit_counter == DVBT_TPS_BITS) {
        s->bit_counter = 0;
        // Comes after decode_tps, which stores the number of the frame now ending; from here it is
        // that of the next.
        s->frame = (s->frame + 1) & 3;
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Symbols

// Returns false when the instance restarted.
bool process_symbol(DvbtDemod* s, const sigmd_cf32* block)
{
    const int shift = s->pending_shift;
    s->pending_shift = 0;
    // Uses the shift chosen on the previous symbol. The same value goes to the tracker, the
    // estimator and the vote below, as a moved window turns the phase of each carrier.
    ofdm_front_fft(s->fft.get(), s->spectrum.get(), s->work.get(), block, s->n, s->guard, shift, &s->sync);

    if (!s->freq_locked) {
        const int locked = ofdm_front_coarse(s->coarse.get(), s->spectrum.get(), s->bin0, s->n, &s->sync);
        if (locked < 0) {
            restart(s);
            return false;
        }
        s->freq_locked = locked;
        // Symbols used up by the coarse search, the locking one included, go no further.
        return true;
    }

    // Runs before equalise because it supplies the noise that soft_weight scales by.
    s->mer_pilots_valid = ofdm_front_track(s->tracker.get(), s->input.get(), s->spectrum.get() + s->bin0, shift, &s->sync,
                                           &s->rate_offset, &s->mer_pilots, &s->noise,
                                           s->mer_pilots_valid && s->mer_pilots < kQuietMer ? kNoisyFreqGain : 1.0f);

    if (s->tps_locked)
        equalise(s, shift);

    // A negative vote means the TPS carriers turned over since the last symbol, which is a 1 in
    // their differential coding. This must follow equalise, which relies on the counter not having
    // moved yet.
    if (!tps_bit(s, ofdm_front_vote(s->spectrum.get() + s->bin0, s->tps, s->tps_prev.get(), s->tps_count, shift, s->n, s->bin0) <
                        0)) {
        restart(s);
        return false;
    }
    return true;
}

// The first symbol sets up the mode; later ones restart the receiver when the opened
// output's outer decoder has not locked for too long.
bool dvbt_dec_admit(void* opaque)
{
    auto* s = static_cast<DvbtDemod*>(opaque);
    if (!s->detected)
        return setup_mode(s);
    // A missing outer decoder counts as unlocked, so a signal whose TPS is not decoded runs into
    // the limit too: the 500th symbol in a row without lock fails. With no output opened the lock
    // is not judged.
    if (s->outputs[0].opened) {
        const Output& out = s->outputs[0];
        if (out.outer && dvb_outer_dec_is_locked(out.outer.get()))
            s->no_lock = 0;
        else if (++s->no_lock > kNoLockLimit)
            return false;
    }
    return true;
}

// The result of process_symbol can be ignored here, because by the time it returns false it has
// already restarted the instance.
const ofdm_front_steps kDvbtAcquireSteps = {
    dvbt_dec_admit,
    [](void* opaque) { restart(static_cast<DvbtDemod*>(opaque)); },
    [](void* opaque, const sigmd_cf32* block) { process_symbol(static_cast<DvbtDemod*>(opaque), block); },
};

void dvbt_dec_acquire(void* opaque, const sigmd_cf32* const* channels, int count)
{
    auto* s = static_cast<DvbtDemod*>(opaque);
    ofdm_front_acquire(s->detector.get(), s->plot.get(), s->input->count, channels[0], count, s, kDvbtAcquireSteps);
}

// ---------------------------------------------------------------------------
// Class slots

void dvbt_demod_default_params(void* params)
{
    auto* p = static_cast<dvbt_demod_params*>(params);
    p->h.threads = 1;
    // The exact rate of an 8 MHz signal, 64/7 MHz, as a float.
    p->h.sample_rate = 9142857.0f;
    p->h.sample_format = SIGMD_SAMPLE_CF32;
    p->h.mer_enable = 1;
    p->bandwidth = 8;
    p->reference_mode = 0;
}

void dvbt_demod_close(sigmd_demod_instance* inst)
{
    auto* s = reinterpret_cast<DvbtDemod*>(inst);
    if (!s)
        return;
    stop_output(s);  // the decoder thread ends before the parts it uses
    sigmd::Destroy(s);
}

// Checks the parameters, then builds the parts that last as long as the instance; those of a mode
// wait for setup_mode. The owner `s` frees what exists on an early return, and release passes it
// to the caller at the end.
sigmd_demod_instance* dvbt_demod_open(const sigmd_demod_class* dc, void* params)
{
    const dvbt_demod_params* p = dvbt_dec_params_of(params);
    // Rounded to float on purpose of use: 8 MHz gives 9142857, the same value as the default
    // sample rate.
    const double fs = static_cast<float>(p->bandwidth * 1142857.142857143);
    // rates are int Hz in plots
    if (p->bandwidth <= 0 || fs >= 2147483647.0)
        return sigmd_fail_null(SIGMD_E_PARAM, "bandwidth", "bandwidth %d MHz: 1 .. 1879", p->bandwidth);
    // the reference mode needs an input that nothing provides
    if (p->reference_mode != 0)
        return sigmd_fail_null(SIGMD_E_PARAM, "reference_mode", "reference_mode %d: only 0", p->reference_mode);
    sigmd::Made<DvbtDemod> s(sigmd::Make<DvbtDemod>());
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-T receiver");
    s->dc = dc;
    s->threads = p->h.threads;
    s->sample_format = p->h.sample_format;
    s->mer_enable = p->h.mer_enable;
    s->opaque = p->h.opaque;
    s->write_cb = p->h.write_cb;
    s->rate_cb = p->h.rate_cb;
    s->fs = fs;
    // The cap keeps the conversion to a 32-bit integer in range.
    s->in_rate = static_cast<int32_t>(std::min(p->h.sample_rate, 2.0e9f));
    s->outputs[0].owner = s.get();
    s->demap = (sigmd_get_cpu_flags() & SIGMD_CPU_SSE2) ? sigmd_detail::dvbt_demap_sse2 : sigmd_detail::dvbt_demap_plain;

    s->input.reset(ofdm_front_input(&p->h, s->fs, s.get(), dvbt_dec_acquire));
    s->detector.reset(ofdm_front_detector(2048));

    dvbt_pilot_prbs(s->prbs);
    uint16_t list[DVBT_MAX_CARRIERS / 32];
    // Mode 2 is 8K, the largest grid.
    const int continual = dvbt_continual_pilots(list, 2);
    for (int i = 0; i < continual; ++i)
        s->mask[list[i]] = 1;
    const int tps = dvbt_tps_carriers(list, 2);
    for (int i = 0; i < tps; ++i)
        s->mask[list[i]] = 1;
    s->plot.reset(sigmd_plot_init(p->h.plot_cb, p->h.opaque, s->in_rate, static_cast<int>(s->fs)));
    if (!s->input)
        return ofdm_front_input_refused(&p->h, s->fs);
    if (!s->detector || !s->plot)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-T receiver's detector and plots");
    // Sets the starting values that are not zero, such as rate_hp and interleaver at -1. It uses
    // the detector and the input, so it has to come after the checks above.
    restart(s.get());
    return reinterpret_cast<sigmd_demod_instance*>(s.release());
}

int dvbt_demod_write(sigmd_demod_instance* inst, const void* samples, int length)
{
    auto* s = reinterpret_cast<DvbtDemod*>(inst);
    ofdm_input_write(s->input.get(), samples, length);
    return sigmd_demod_bytes_taken(length, s->sample_format);
}

int dvbt_demod_reserved(sigmd_demod_instance*)
{
    return 0;
}

// There is a single output, for stream 0, and it can be opened once at a time. Opening starts
// nothing: decode_tps starts the path, and if it already runs, packets begin to reach the caller
// from now on.
void* dvbt_demod_plp_open(sigmd_demod_instance* inst, int output_id, int stream_id, int)
{
    auto* s = reinterpret_cast<DvbtDemod*>(inst);
    Output& out = s->outputs[0];
    if (stream_id != 0 || out.opened)
        return nullptr;
    out.id = output_id;
    out.opened = 1;
    return &out;
}

void dvbt_demod_plp_close(sigmd_demod_instance* inst, void* output)
{
    auto* s = reinterpret_cast<DvbtDemod*>(inst);
    Output* ls = static_cast<Output*>(output);
    sigmd_assert(ls == &s->outputs[0]);
    if (!ls->opened)
        return;
    stop_output(s);
    ls->opened = 0;
}

// Refuses requests that would stay without data: MER when it is not measured, and the whole-signal
// constellation with a key other than 0. Elsewhere a constellation key is a carrier number.
plot_channel* dvbt_demod_plot_chan_open(sigmd_demod_instance* inst, const plot_request* request)
{
    auto* s = reinterpret_cast<DvbtDemod*>(inst);
    if (request->type < 0 || request->type > PLOT_SPECTRUM)
        return nullptr;
    if (request->type == PLOT_MER && !s->mer_enable)
        return nullptr;
    if (request->type == PLOT_CONSTELLATION && request->sub == 0 && request->key != 0)
        return nullptr;
    return sigmd_plot_chan_open(s->plot.get(), request);
}

void dvbt_demod_plot_chan_close(sigmd_demod_instance* inst, plot_channel* channel)
{
    auto* s = reinterpret_cast<DvbtDemod*>(inst);
    if (channel && channel->request.type >= 0 && channel->request.type <= PLOT_SPECTRUM)
        sigmd_plot_chan_close(s->plot.get(), channel);
}

// The entries are positional and must keep the order of sigmd_demod_class; the slot between write
// and close is left empty.
const sigmd_demod_class dvbt_class = {
    sizeof(dvbt_demod_params),
    dvbt_demod_default_params,
    dvbt_demod_open,
    dvbt_demod_write,
    nullptr,
    dvbt_demod_close,
    dvbt_demod_reserved,
    dvbt_demod_plp_open,
    dvbt_demod_plp_close,
    dvbt_demod_plot_chan_open,
    dvbt_demod_plot_chan_close,
};

} // namespace

const sigmd_demod_class* const dvbt_demodulator = &dvbt_class;

// Takes a snapshot of the state. Everything is cleared first, so a field whose stage has not been
// reached reads as 0, and the TPS values appear only once all three locks are set.
void dvbt_demod_get_info(sigmd_demod_instance* s1, dvbt_demod_info* info)
{
    sigmd_assert(s1->dc == dvbt_demodulator);
    const auto* s = reinterpret_cast<const DvbtDemod*>(s1);
    std::memset(info, 0, sizeof *info);
    info->detected = s->detected;
    info->freq_locked = s->freq_locked;
    info->tps_locked = s->tps_locked;
    if (s->detected) {
        info->fft_mode = s->m;
        info->guard_interval = s->g;
    }
    if (s->detected && s->freq_locked && s->tps_locked) {
        info->hierarchy = s->hierarchy;
        info->constellation = s->constellation;
        info->code_rate_hp = s->rate_hp;
        info->code_rate_lp = s->rate_lp;
        info->interleaver_in_depth = s->interleaver;
        std::memcpy(info->tps_bits, s->words, sizeof info->tps_bits);
        info->cell_id = static_cast<uint16_t>(s->cell_id[0] << 8 | s->cell_id[1]);
        info->cell_id_valid = s->cell_valid[0] && s->cell_valid[1];
    }
    info->mer_pilots = s->mer_pilots_valid ? s->mer_pilots : 0.0f;
    info->mer_pilots_valid = s->mer_pilots_valid;
    if (s->mer->valid) {
        // The mean is error power against unit signal power: 0.01 gives 20 dB. A mean of 0 has no
        // logarithm and is reported as 200.
        info->mer_data = s->mer->mean > 0 ? static_cast<float>(-10 * std::log10(s->mer->mean)) : 200.0f;
        info->mer_data_valid = 1;
    }
    info->freq_offset = static_cast<float>(s->sync.freq * s->fs);
    info->rate_offset = s->rate_offset;
    if (s->outputs[0].outer)
        dvb_outer_dec_get_stats(s->outputs[0].outer.get(), &info->ts, &info->viterbi);
}
