// State of the ATSC 3.0 receiver shared by its instance and its symbol engine.
#pragma once

#include <cstdint>

#include "atsc3/atsc3_dec.h"
#include "atsc3/atsc3_dec_alp.h"
#include "atsc3/atsc3_dec_l1.h"
#include "atsc3/atsc3_dec_ti.h"
#include "atsc3/atsc3_dec_track.h"
#include "atsc3/atsc3_enc_internal.h"
#include "atsc3/atsc3_owned.h"
#include "core/job.h"
#include "demod/sigmd_plot.h"
#include "dsp/chan_est.h"
#include "dsp/fft.h"
#include "dsp/iftobb.h"
#include "dsp/pilot_avg.h"
#include "fec/bch.h"
#include "fec/dvbs2fec_dec.h"
#include "fec/dvbs2fec_enc.h"

/// Where the carriers of one preamble symbol type are.
struct atsc3_rx_geom {
    atsc3_symbol_geom g;
    int32_t n_pilots;
    atsc3_buf<int32_t> pilots;    ///< scattered and edge pilot carriers, ascending
    atsc3_buf<float> pilot_ref;   ///< their reference values (+-A)
    atsc3_buf<int32_t> data_pos;  ///< data carriers in carrier order (g.n_data)
    int32_t n_data;
    sigmd::COwned<chan_interp, &chan_interp_end> ci;  ///< frequency interpolator of the pilot period
    int32_t first;    ///< first pilot after carrier 0
    float a_sp;
};

/// Time averaging of one input's scattered pilots of the ordinary symbols (dsp/pilot_avg).
struct atsc3_rx_avg {
    atsc3_buf<sigmd_cf32> avg;   ///< per pilot carrier of the grid of Dx, then the upper edge
    atsc3_buf<sigmd_cf32> hist;  ///< 2 x entries: the last two raw estimates
    float var[5];      ///< error power per phase, then of the edges
    int32_t hist_n[4];
    int64_t frame;     ///< start of the frame that last updated them
};

/// The averages of one symbol geometry, per input. The preamble's repeat once a frame
/// and measure their own walk; a subframe's share the receiver's.
struct atsc3_rx_avgset {
    atsc3_rx_avg ta[2];
    int32_t entries;
    int32_t dy;
    int32_t own_stats;
    pilot_avg_stats own[2];
    int32_t key[4];  ///< the preamble geometry it was made for
};

/// One subframe of the current L1-Detail.
struct atsc3_rx_subframe {
    atsc3_rx_geom sym[4];  ///< ordinary symbols by l mod Dy
    atsc3_rx_geom sbs;     ///< boundary symbols (when the subframe has them)
    int32_t dy;
    int32_t gi;
    int32_t fft;
    int32_t symbols;
    int32_t sbs_first, sbs_last;
    int32_t active;  ///< active cells of a boundary symbol
    int32_t ordinary;
    int32_t fi;
    atsc3_rx_avgset avgs;
    int32_t no_mer;  ///< two-stream symbols leave the noise estimate as it is
    // Two streams at two inputs: null pilots (alternate grid positions per stream) or
    // pilots inverted on stream 1's odd symbols.
    int32_t streams;
    int32_t null_pilots;
    sigmd::COwned<chan_interp, &chan_interp_end> ci2;   ///< ordinary symbols' null pilots, period 2 Dx Dy
    sigmd::COwned<chan_interp, &chan_interp_end> cib2;  ///< boundary symbols, period 2 Dx
    atsc3_l1_subframe key;  ///< the signalled structure it was built for (no PLPs)
};

/// Receives the data cells of each subframe symbol: first is the index of the first
/// cell among the subframe's cells.
typedef void (*atsc3_cell_sink)(void* opaque, int subframe, int first, const atsc3_soft_cell* cells, int n);

struct atsc3_txid_ctx;
struct atsc3_demap;
struct crc_engine;

/// Frees the transmitter-ID state with its plot channels.
void atsc3_txid_free(atsc3_txid_ctx* t);

/// Statistics of a PLP output with its MER accumulator. plp_id and the ALP counters of
/// info are filled by the query.
struct atsc3_plp_counters {
    atsc3_plp_info info;
    double mer_sum;
    int64_t mer_cells;
};

/// Decoders of one worker, made as its blocks need them.
struct atsc3_fec_set {
    sigmd::COwned<dvbs2_fec_dec, &dvbs2_fec_decode_end> dec[2][12];  ///< by long-code flag and code rate
    sigmd::COwned<bch_dec, &bch_dec_end> bch[2];                     ///< GF(2^14), GF(2^16)
    sigmd::COwned<dvbs2_fec_enc, &dvbs2_fec_encode_end> enc;         ///< re-encoding check without outer code
    atsc3_buf<uint8_t> reenc;
    atsc3_buf<int8_t> soft;  ///< code word, then the sent order
};

struct atsc3_rx_plp;
struct atsc3_demod_ctx;
/// Ends a decoding state, its queued blocks waited for first.
void atsc3_plp_free(atsc3_rx_plp* p);

/// A FEC block of a PLP on the job queue.
struct atsc3_fec_entry {
    const atsc3_demod_ctx* s;
    const atsc3_rx_plp* p;
    atsc3_buf<atsc3_soft_cell> cells;
    atsc3_buf<uint8_t> info;
    int32_t result;  ///< the last outer check: negative failed, positive BCH corrections
    int32_t iterations;
    uint64_t bit_errors;
    sigmd::COwned<sigmd_job, &sigmd_job_end> job;  ///< ends (waits) before the buffers it decodes
};

/// A frame's cells of a PLP: an enhanced PLP's among its core's cells (offset, size,
/// its first FEC block's start or -1), or a core's among all it took (offset).
struct atsc3_ldm_range {
    int64_t frame;  ///< the core's frame, -1 unused
    int64_t offset, size;
    int64_t block_start;
};

/// Decoding state of a PLP.
struct atsc3_rx_plp {
    int32_t subframe;
    uint32_t start, size;
    uint16_t fec_block_start;
    int32_t mod, cod, fec_type, long_code, outer;
    int32_t n, e, block_cells, kbch_bytes, bch_parity;
    int32_t max_iterations;
    // Two-stream PLPs: every position holds a cell pair; the precoding to undo.
    int32_t streams;
    int32_t in_pairs;  ///< its subframe has two streams: a one-stream PLP takes each pair's first cell
    int32_t v;  ///< positions per FEC block
    int32_t mimo_ph, mimo_iq, mimo_rotate;
    float rot_c, rot_s;
    // FEC blocks being decoded, delivered in order (the queue itself is the last member).
    int32_t fifo_size, fifo_read, fifo_count;
    atsc3_buf<sigmd_cf32> points;  ///< the constellation by label
    sigmd::COwned<atsc3_demap, &sigmd_free> demap;
    atsc3_buf<int32_t> perm;  ///< bit interleaver: output position -> code-word bit
    atsc3_buf<atsc3_soft_cell> block;
    int32_t fill;
    int32_t synced;
    atsc3_buf<uint8_t> info;
    const crc_engine* crc;
    const ldpc_code* code;
    atsc3_buf<sigmd_cf32> remap;   ///< the block re-mapped for the PLP MER
    atsc3_plp_counters* counters;  ///< the output's, or null
    sigmd::COwned<atsc3_alp_state, &atsc3_alp_end> alp;  ///< outputs without the raw flag
    // Time de-interleaving and dispersed PLPs.
    atsc3_l1_plp built;       ///< the L1-Detail entry the state was built for
    uint32_t subslices;       ///< 1: contiguous
    uint32_t interval;
    sigmd::Made<atsc3_cdi> cdi;
    int64_t skip;             ///< de-interleaver output cells before the first FEC block
    sigmd::Made<atsc3_hdi> hdi;
    atsc3_buf<atsc3_soft_cell> ti_frame;  ///< the frame's cells of a hybrid-interleaved PLP
    int64_t ti_fill, ti_alloc;
    // Layered division: a core PLP carrying an enhanced layer, or an enhanced PLP.
    int32_t ldm;  ///< core: an enhanced PLP rides on it
    float a_core, a_enh;
    sigmd::Made<atsc3_fec_ctx> ldm_enc;    ///< core: re-encoder of its decoded blocks
    atsc3_buf<sigmd_cf32> ldm_ref;         ///< core: the decoded block re-mapped
    atsc3_buf<atsc3_soft_cell> ldm_raw;    ///< core: the block as received
    int64_t taken;              ///< core: cells taken since the state or its de-interleaver began
    int64_t block_g;            ///< core: the block's first cell among them, before interleaving
    int64_t frame_no;           ///< core: frames since the state began
    atsc3_ldm_range core_frames[16];  ///< core: the last frames' cells among those taken
    uint64_t serial;            ///< tells states apart that reuse an address
    const atsc3_rx_plp* ldm_core;  ///< enhanced: the core state it takes cells from
    uint64_t ldm_core_serial;
    atsc3_ldm_range ldm_rec[16];   ///< enhanced: its cells among the core's, by frame
    // Last, so that its blocks are waited for before anything they use goes.
    sigmd::MadeArray<atsc3_fec_entry> fifo;
};

/// A PLP output the caller opened; the receiver's list links them.
struct atsc3_plp_output {
    atsc3_plp_output* next;
    sigmd::COwned<atsc3_rx_plp, &atsc3_plp_free> state;
    int32_t stream_id;
    int32_t plp_id;
    int32_t raw;
    int32_t active;
    atsc3_plp_counters counters;
};

struct atsc3_demod_ctx {
    sigmd_demod_instance base;
    int32_t sample_format;  // the header's, for the bytes a write takes
    void* opaque;
    sigmd_write_cb write_cb;
    int32_t bandwidth;
    int32_t nb_inputs;
    int32_t l1_max_iterations;
    int32_t plp_max_iterations;
    int32_t alp_no_signalling_header;
    sigmd::Made<atsc3_fec_ctx> mer_enc;  ///< re-encoder of the PLP MER, null without the measurement flag
    int64_t input_rate;
    int64_t internal_rate;
    double rate_ratio;  ///< input over internal
    sigmd::COwned<atsc3_bs_detector, &atsc3_bs_end> bs;
    sigmd::COwned<atsc3_l1_dec, &atsc3_l1_dec_end> l1dec;
    // Tables.
    atsc3_buf<uint8_t> prbs;  ///< pilot reference bits
    atsc3_buf<uint8_t> rand;  ///< baseband descrambling sequence
    atsc3_const_tables ct;
    atsc3_buf<uint16_t> fi[3][2];
    atsc3_buf<uint16_t> fi_off[3];
    sigmd::COwned<fft_context, &fft_end> fft[3];
    atsc3_buf<sigmd_cf32> bins;
    atsc3_buf<sigmd_cf32> spec;  ///< 2 x 32768: spectrum, then estimates
    atsc3_buf<atsc3_soft_cell> eq;
    // Acquisition and symbol mode.
    int32_t acquired;
    int32_t symbol_mode;
    double freq;   ///< tracked offset, cycles per sample
    double phase;  ///< radians
    int64_t frame_start;
    int64_t deadline;
    atsc3_bs_result bs_res;
    atsc3_track track;
    // Preamble.
    atsc3_rx_geom pre_first;
    atsc3_rx_geom pre_rest;
    atsc3_rx_avgset pre_avgs[2];  ///< of the first and the later preamble symbols
    int32_t pre_rest_valid;
    int32_t pre_index;
    int32_t sym_len, sym_fill, gi;
    atsc3_buf<sigmd_cf32> sym;
    // The second input of a two-input receiver: its symbol samples, carriers and estimate.
    atsc3_buf<sigmd_cf32> sym2;
    atsc3_buf<sigmd_cf32> bins2;
    atsc3_buf<sigmd_cf32> spec2;
    // Two-stream estimates: H[r][t] at mimo_h + (2 r + t) x 32768, E_r at mimo_h + (4 + r)
    // x 32768, then pilot values.
    atsc3_buf<sigmd_cf32> mimo_h;
    atsc3_buf<atsc3_soft_cell> cells;   ///< one symbol's data cells (cell pairs of two streams)
    atsc3_buf<atsc3_soft_cell> firsts;  ///< the first cells of a symbol's pairs (two inputs)
    atsc3_buf<atsc3_soft_cell> l1d_cells;
    atsc3_buf<atsc3_soft_cell> l1d_tmp;
    int32_t l1d_fill;
    atsc3_buf<atsc3_soft_cell> pre_cells;  ///< every data cell of the frame's preamble
    int32_t pre_fill;
    int32_t l1b_cells;
    int32_t preamble_plp_cells;
    int32_t prev_papr, prev_time_info, layout_changed;
    double noise, signal;
    int32_t mer_valid;
    pilot_avg_stats ta_stats[2];  ///< per input: the channel's walk beside the pilots' noise
    // L1.
    atsc3_l1_info l1;
    atsc3_l1_basic pending_l1b;
    int32_t l1_valid;
    atsc3_buf<int32_t> capacity;  ///< cells of each subframe of the current L1-Detail
    // Subframes.
    sigmd::MadeArray<atsc3_rx_subframe> subs;
    int32_t n_subs;
    int32_t sub_index;  ///< -1 in the preamble
    int32_t sym_index;
    int32_t skip;  ///< samples to drop before the next symbol
    int32_t extra, extra_rem;
    atsc3_cell_sink cell_sink;
    void* cell_opaque;
    // Outputs: the caller's handles, closed by atsc3_demod_close.
    atsc3_plp_output* plps;
    sigmd_plot_cb plot_cb;
    sigmd::COwned<atsc3_txid_ctx, &atsc3_txid_free> txid;  ///< transmitter-ID scan and plots, null while unused
    sigmd::COwned<plot_context, &sigmd_plot_end> plot;     ///< the generic plot channels
    // Statistics.
    uint64_t sync_loss_count;
    uint64_t l1b_crc_error_count;
    uint64_t l1d_crc_error_count;
    float rate_correction;
    // FEC decoding: threads - 1 workers, one decoder set each and one for the caller.
    // The queue follows the sets and the tables its jobs read, so that it ends (its
    // threads joined) first; the input stage that calls into the receiver ends before it.
    sigmd::MadeArray<atsc3_fec_set> sets;
    int32_t n_sets;
    sigmd::COwned<sigmd_job_queue, &sigmd_job_queue_end> queue;
    sigmd::COwned<ofdm_input, &ofdm_input_end> input;
};

/// n equalised cells to the constellation plot channels of key.
void atsc3_plot_cells(const atsc3_demod_ctx* s, int key, const atsc3_soft_cell* cells, int n);
/// The block callback of the input stage.
void atsc3_demod_symbol(void* opaque, const sigmd_cf32* const* channels, int count);
/// Back to bootstrap search with the L1 state dropped; counts a synchronisation loss.
void atsc3_demod_resync(atsc3_demod_ctx* s);
/// 0, or -1 when memory runs out.
/// The carriers of one symbol type: a preamble symbol (pattern -1, spacing dx), an
/// ordinary subframe symbol of pilot phase l mod Dy, or a boundary symbol (kind).
int atsc3_rx_geom_init(atsc3_rx_geom* r, const atsc3_demod_ctx* s, int fft, int cred, int pattern, int dx,
                       float boost_db, int tone_reservation, int kind, int phase);
void atsc3_rx_geom_end(atsc3_rx_geom* r);
/// Builds, refreshes or tears down the PLP decoding states from the current L1-Detail.
void atsc3_plp_setup(atsc3_demod_ctx* s);
void atsc3_plp_teardown(atsc3_plp_output* o);
/// A decoding state for a PLP's coding (streams 2: a PLP of a two-stream subframe), or
/// null.
atsc3_rx_plp* atsc3_plp_new(const atsc3_demod_ctx* s, const atsc3_l1_plp& q, int streams = 1);
/// A two-stream block's cell pairs back to the cells as mapped: phase hopping, IQ
/// interleaving and stream combining undone, the weights following the noise.
void atsc3_mimo_undo(const atsc3_rx_plp* p, atsc3_soft_cell* cells);
/// Decodes the block's cells in p->block on the caller's decoders; the descrambled
/// packet is in p->info. Returns 1 when the block failed its outer or re-encoding check.
/// Counts into p->counters when set.
int atsc3_plp_decode_block(const atsc3_demod_ctx* s, atsc3_rx_plp* p);
/// Decodes cells into info (descrambled) with the decoders of set; the last check's
/// result, the iterations and the raw bit errors.
int atsc3_fec_decode(const atsc3_demod_ctx* s, const atsc3_rx_plp* p, atsc3_fec_set* set, const atsc3_soft_cell* cells,
                     uint8_t* info, int* iterations, uint64_t* bit_errors);
/// The counters and PLP MER of a decoded block (its cells, the packet in p->info); 1
/// when it failed.
int atsc3_plp_account(const atsc3_demod_ctx* s, atsc3_rx_plp* p, const atsc3_soft_cell* cells, int result,
                      int iterations, uint64_t bit_errors);
/// The job queue and decoder sets of threads; 0, or -1 when memory runs out.
int atsc3_fec_jobs_init(atsc3_demod_ctx* s, int threads);
/// The FEC-block queue of a new state; false when memory runs out.
bool atsc3_fec_fifo_init(const atsc3_demod_ctx* s, atsc3_rx_plp* p);
/// Delivers the finished blocks at the head of the queue in order; all blocks, waiting
/// for them, when all is set (and the head when the queue is full).
void atsc3_fec_drain(atsc3_demod_ctx* s, atsc3_plp_output* o, atsc3_rx_plp* p, bool all);
/// Every output's queued blocks delivered.
void atsc3_fec_drain_all(atsc3_demod_ctx* s);
/// Zeroed counters with the iteration extremes at -1.
void atsc3_plp_counters_init(atsc3_plp_counters* c);
/// Decodes p's block in p->block and hands its packet to o's output.
void atsc3_plp_block(atsc3_demod_ctx* s, atsc3_plp_output* o, atsc3_rx_plp* p);
/// The decoded baseband packet in p->info re-encoded and re-mapped as it was sent.
void atsc3_plp_remap(atsc3_fec_ctx* enc, const atsc3_rx_plp* p, sigmd_cf32* cells);
/// Layered division of this frame, after the states are set up: core states learn the
/// layers' amplitudes from the first enhanced PLP they carry, enhanced states their
/// core and their cells in it.
void atsc3_ldm_setup(atsc3_demod_ctx* s);
/// A core block carrying an enhanced layer back to the core's scale, the enhanced layer
/// counted as noise.
void atsc3_ldm_scale_core(const atsc3_rx_plp* p, atsc3_soft_cell* cells);
/// The enhanced-layer cells of decoded core block index of frame of a core with hybrid
/// interleaving (raw: its cells as received) to the enhanced PLPs they belong to.
void atsc3_ldm_route(atsc3_demod_ctx* s, atsc3_rx_plp* p, const atsc3_soft_cell* raw, int64_t frame, int index);
/// The same for a core without or with convolutional interleaving, g the block's first
/// cell among those the core took.
void atsc3_ldm_route_taken(atsc3_demod_ctx* s, atsc3_rx_plp* p, const atsc3_soft_cell* raw, int64_t g);
/// The cells of a subframe symbol to the PLPs of that subframe: n positions from first,
/// each of streams cells.
void atsc3_plp_cells(atsc3_demod_ctx* s, int subframe, int first, const atsc3_soft_cell* cells, int n, int streams = 1);
/// Frees the subframe states and the preamble's pilot averages.
void atsc3_rx_subs_free(atsc3_demod_ctx* s);
