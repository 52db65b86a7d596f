// State of the DVB-T2 demodulator and the steps its source files share.
#pragma once

#include "mod/t2_bit_interleave.h"
#include "mod/t2_l1_fec.h"

#include <cstdint>

#include "core/job.h"
#include "core/owned.h"
#include "core/rng.h"
#include "demod/sigmd_plot.h"
#include "dsp/chan_est.h"
#include "dsp/pilot_avg.h"
#include "dsp/fft.h"
#include "dsp/iftobb.h"
#include "dvbt2/dvbt2_dec.h"
#include "dvbt2/dvbt2_mod.h"
#include "dvbt2/dvbt2_mod_internal.h"
#include "dvbt2/dvbt2mi_enc.h"
#include "fec/dvbs2fec_dec.h"
#include "stream/bbframe_ts.h"
#include "stream/gse_bb.h"

constexpr int T2_P1_RING = 2064;
constexpr int T2_SYMBOL_MAX = 39682;
constexpr float T2_SIGMA_FLOOR = 0.02236068f;
constexpr float T2_SIGMA_START = 0.09988148f;
/// Reference streams of the reference-channel modes: per transmitter path the signal
/// as received (noise-free) and as sent.
constexpr int T2_REF_STREAMS_MAX = 4;

/// A buffer of the library's memory that the receiver owns.
template <class T>
using t2_buf = sigmd::COwned<T[], &sigmd_free>;

/// Equalised cell: I and Q in the scale where 16384 is 1.0, and the reliability weight.
struct eq_cell {
    int16_t i;
    int16_t q;
    float w;
};

typedef void (*siso_cells_fn)(eq_cell* out, int n_data, const sigmd_cf32* carriers, const int32_t* data_k,
                              const uint16_t* index, const sigmd_cf32* chan, float* weight_sum);

struct t2_plp_decoder;
/// Ends a PLP decoder: its blocks on the workers, then its outputs and buffers.
void t2_plp_decoder_end(t2_plp_decoder* d);
struct dvbt2_output;
struct t2mi_encoder;

/// In-band bits of one PLP decoder kept for the L1-future packet of a frame.
struct t2mi_inband {
    int32_t bits;
    t2_buf<uint8_t> data;
};

/// One T2 frame whose L1 packets wait until the in-band fields of its interleaving
/// frames are in.
struct t2mi_frame_entry {
    int32_t superframe_idx;
    int32_t frame_idx;
    uint8_t pre[21];
    t2_buf<uint8_t> post;
    int32_t post_bits;
    int32_t conf_bits, dyn_bits, next_dyn_bits;
    sigmd::MadeArray<t2mi_inband> inband;  ///< one per decoder of the instance's array
    int32_t num_inband;
};

/// A decoder's link to one stream output: 0 TS, 1 TS of the common PLP, 2 GSE, 3 raw.
struct t2_plp_output {
    t2_plp_output* next;
    int32_t kind;
    sigmd::COwned<bbframe_ts, &bbframe_ts_end> ts;
    sigmd::COwned<gse_bb, &gse_bb_end> gse;
    t2_plp_decoder* dec;
    dvbt2_output* out;
};

struct dvbt2_output {
    dvbt2_output* next;
    int32_t id;
    int32_t kind;  ///< 0 PLP, 1 T2-MI
    int32_t plp_id;
    int32_t mode;
    int32_t mute;
    t2_plp_output* data_link;
    t2_plp_output* common_link;
};

/// Carriers of the widest extended numbering (32K).
enum { T2_MER_CARRIERS_MAX = 27841 };

struct ti_block {
    t2_buf<eq_cell> cells;
    t2_buf<uint16_t> carriers;  ///< MER per carrier: the carrier of each cell
    int32_t carriers_ok; ///< carriers follow cells since the block began
    int32_t first;  ///< first TI block of its interleaving frame
    int32_t fec_blocks;
    int32_t frame_idx;
    int32_t superframe_idx;
};

struct t2_fec_job {
    t2_plp_decoder* dec;
    int32_t r;
    int32_t measure;
    t2_buf<uint8_t> ref;  ///< test payload: the expected codeword
    t2_buf<uint8_t> out;  ///< K_ldpc bytes
    t2_buf<sigmd_cf32> plot;  ///< constellation cells reserved for the plot, or null
    int32_t plot_cells;
    int32_t iterations;
    int32_t pre_errors;
    int32_t result;
    float err_power;
    t2_buf<float> cell_err;     ///< measure 2: error power of each cell
    t2_buf<uint16_t> cell_car;  ///< measure 2: carrier of each cell
    /// the block on a worker: ends (waits) before the buffers it writes go
    sigmd::COwned<sigmd_job, &sigmd_job_end> handle;
};

struct t2_plp_decoder {
    struct dvbt2_demod* owner;
    t2_plp_output* outputs;
    dvbt2_l1_plp cfg;
    int32_t modulation;  ///< 1..4
    int32_t num_blocks, num_blocks_min, num_blocks_max, plp_start;
    const ldpc_code* code;
    int32_t k_bch_bytes, n_ldpc_bytes, k_ldpc_bytes, bch_t, n_cells, bits_per_cell;
    const int* twist;
    const int* demux;
    int32_t n_ti, p_i, max_per_ti, ti_index, ti_active_blocks;
    t2_buf<uint16_t> l0;
    t2_buf<uint16_t> shifts;
    int32_t fill;
    ti_block ti[2];
    int32_t filling, collect, outstanding;
    sigmd::MadeArray<t2_fec_job> jobs;
    sigmd::COwned<sigmd_job, &sigmd_job_end> batch;  ///< the FEC blocks of the TI block being decoded, one part each
    t2_plp_stats stats;
    uint32_t tp_reg;  ///< test payload generator
    int32_t tp_pos;
    float mer_sum;
    int32_t mer_cells;
    float mer_db;
    int32_t mer_valid;
    plot_channel* constellation;
    int32_t confirmed;
};

/// Per-worker decoding context.
struct t2_worker {
    t2_buf<eq_cell> gather;
    t2_buf<float> cells;  ///< 2 floats per cell
    t2_buf<float> weights;
    t2_buf<int8_t> soft;
    t2_buf<int8_t> soft2;
    t2_buf<uint32_t> planes;  ///< genie demapping: the transmitter's bit planes and cell labels
    t2_buf<uint8_t> labels;
    sigmd::COwned<dvbs2_fec_dec, &dvbs2_fec_decode_end> fec[16];  ///< PLP_COD + 8 PLP_FEC_TYPE
    int32_t history[100];
    int32_t hist_fill, hist_next, hist_sum;
    int32_t ready;  ///< built completely
};

/// One frame's allocation entry of a PLP decoder: frame cells [start, end) carry the
/// PLP's cells from offset on.
struct t2_alloc {
    int32_t dec;
    int32_t offset;
    int32_t start;
    int32_t end;
};

struct dvbt2_demod {
    const sigmd_demod_class* dc;
    dvbt2_demod_params p;
    double fs;  ///< nominal sample rate
    int32_t bw_code;
    sigmd::COwned<ofdm_input, &ofdm_input_end> input;
    int64_t in_time;        ///< input samples before the current write: plot and rate times
    sigmd::COwned<plot_context, &sigmd_plot_end> plot;
    uint8_t log_on[14];
    // P1 search
    sigmd_cf32 ring[T2_P1_RING];
    float power[T2_P1_RING];
    int32_t pos, fill;
    int64_t seen, since_reset;
    double ph_re, ph_im;
    int32_t ph_count;
    double c1_re, c1_im, c2_re, c2_im, e1, e2;
    sigmd_cf32 prod1[542], prod2[482];
    int32_t prod1_pos, prod2_pos;
    float best;
    int32_t best_count;
    int32_t block_fill;  ///< p1_block_mode: samples of the current block
    sigmd::COwned<fft_context, &fft_end> fft1k;
    // lock
    int32_t p1_found;
    int32_t fft_idx, miso, s1, s2, lite;
    int32_t n, n_p2, c_p2;
    int32_t gi;  ///< -1 unknown
    int32_t g;
    float freq;  ///< cycles per sample
    float rate;
    float rate_applied;  ///< the rate offset the current piece of input is resampled with
    int rate_restarts;   ///< acquisitions in a row that set the clock offset from the guard
    int gi_cap;          ///< the guard search takes guards below this index (7: all)
    double best_c[4];    ///< the P1 correlations C-A and B-A (re, im) at the best metric
    t2_buf<sigmd_cf32> sym;
    int32_t sym_fill, cut;
    siso_cells_fn siso_cells;
    int32_t timing;  ///< correction of the next cut, samples
    int32_t fef_pos, fef_len;
    int32_t fef_p1_found, fef_p1_s1, fef_p1_s2;
    sigmd::COwned<fft_context, &fft_end> ifft;
    t2_buf<sigmd_cf32> taps;
    double phase;  ///< frequency correction at the buffer's first sample
    int32_t sym_idx;  ///< 0 first P2, -1 skipping the next P1
    sigmd::COwned<fft_context, &fft_end> fft;
    t2_buf<sigmd_cf32> bins;
    sigmd::COwned<dvbt2_mod_state, &dvbt2_mod_end> geo;  ///< carrier templates and interleavers of the current frame
    int32_t geo_pre;       ///< geo follows the L1-pre (else P2 only)
    sigmd::COwned<chan_interp, &chan_interp_end> interp_p2;
    sigmd::COwned<chan_interp, &chan_interp_end> interp_data;
    int32_t carriers;   ///< entries of held and chan
    t2_buf<sigmd_cf32> held;   ///< latest raw estimate per carrier (MISO: of H0 + H1)
    t2_buf<sigmd_cf32> held2;  ///< MISO: of H0 - H1
    t2_buf<sigmd_cf32> chan;   ///< interpolated estimate (MISO: of the first transmitter)
    t2_buf<sigmd_cf32> chan2;  ///< MISO: of the second transmitter
    int32_t ce_mode;    ///< effective time interpolation: 2 none, 3 held estimates, 4 linear
    t2_buf<sigmd_cf32> ph_vals;  ///< per phase, two entries of held and held2 values
    int32_t ph_idx[16][2];
    t2_buf<sigmd_cf32> delay_car;  ///< symbols waiting for their estimate, Dy of them
    int32_t delay_idx[16];
    int32_t delay_head, delay_count;
    t2_buf<sigmd_cf32> grid;   ///< pilots on the interpolation grid
    // Time averaging of the scattered pilots (one transmitter, pilot estimates): per
    // carrier the average and its phase's last two raw estimates; per phase the
    // average's error power in units of one pilot's noise.
    t2_buf<sigmd_cf32> ta_avg;
    t2_buf<sigmd_cf32> ta_hist;  ///< 2 x carriers: the newest raw estimates, then the one before
    float ta_var[17];  ///< per phase, then of the edge pilots
    int32_t ta_hist_n[16];  ///< raw estimates held per phase, 0 .. 2
    pilot_avg_stats ta_stats;
    int32_t ta_on;        ///< the averaging runs in this frame
    int32_t ta_held;      ///< mode 2: this symbol interpolates every phase's average
    sigmd::COwned<chan_interp, &chan_interp_end> interp_held;  ///< mode 2: grid Dx, one phase
    t2_buf<eq_cell> p2_cells;  ///< N_P2 x C_P2
    t2_buf<eq_cell> sym_cells;
    t2_buf<uint16_t> car_map;  ///< MER per carrier: carriers of the P2 cells, then of the symbol's
    t2_buf<int32_t> cp_list;
    int32_t cp_count;
    // C/N
    t2_buf<float> cn_sig;
    t2_buf<float> cn_noise;
    /// per continual pilot: running mean of the estimate's error, then per pilot and
    /// scattered-pilot phase the mean of its part that turns with the resampler's beat
    t2_buf<sigmd_cf32> cn_bias;
    double cn_beat;  ///< phase of that beat (rate offset x samples cut), radians
    int32_t cn_w, cn_pos, cn_count;
    double cn_sig_sum, cn_noise_sum;
    float sigma;
    /// the noise deviation a P2 symbol's pilots show while no data symbol has measured
    /// it (0: none), for a second try of a failed L1-post
    float p2_sigma;
    // L1
    sigmd::COwned<dvbs2_fec_dec, &dvbs2_fec_decode_end> l1_pre_dec;
    sigmd::COwned<dvbs2_fec_dec, &dvbs2_fec_decode_end> l1_post_dec;
    uint8_t scramble[7274];
    uint8_t* l1_post_bits;
    int32_t l1_pre_lock, l1_post_lock, l1_pre_fails, l1_post_fails;
    dvbt2_l1_pre pre;
    uint8_t pre_bytes[25];
    int32_t have_pre;
    dvbt2_l1_record post;  ///< L1-post part (plp and aux tables owned)
    int32_t frame_idx, sub_slice_interval, type_2_start, start_rf_idx;
    uint32_t reserved_2;  ///< of the configurable L1-post
    uint64_t reacq, pre_crc, pre_invalid, post_crc, post_invalid;
    // data
    t2_buf<t2_alloc> alloc;
    int32_t alloc_count, alloc_cap, alloc_idx;
    int32_t c_data, n_fc, c_fc;
    // outputs and decoders
    dvbt2_output* outputs;
    int32_t num_decs;  ///< of decs
    sigmd::COwned<dvbs2_fec_enc, &dvbs2_fec_encode_end> tp_enc;
    uint32_t tp_table[256];
    sigmd::COwned<mt_rng, &mt_rng_end> mer_rng;  ///< draws the measured blocks (seed 4321)
    // MER per carrier, while its plot is open: error sums and cell counts by carrier
    // in the extended numbering
    t2_buf<float> mer_sums;
    t2_buf<uint16_t> mer_counts;
    int32_t mer_cells, mer_ready;
    // transmitter signature: bins of (P + 1) x 3 sums, two buffers filled in turn
    int32_t txsig_on, txsig_target;
    float txsig_threshold;
    int32_t txsig_p, txsig_q;  ///< of the buffers
    t2_buf<float> txsig_buf[2];
    int32_t txsig_count[2], txsig_cur, txsig_done;
    int32_t txsig_start, txsig_index;  ///< this frame's stream: first cell, index bits
    // T2-MI output
    dvbt2_output* t2mi_out;
    sigmd::COwned<t2mi_encoder, &t2mi_encoder_end> t2mi;
    int32_t t2mi_no_rate;
    int64_t t2mi_rate_num, t2mi_rate_den;
    sigmd::MadeArray<t2mi_frame_entry> t2mi_fifo;
    int32_t t2mi_fifo_size, t2mi_fifo_count, t2mi_write, t2mi_read;
    int32_t t2mi_future, t2mi_first;
    int32_t superframe_idx;
    // reference-channel modes: streams 1 .. paths carry each transmitter path as
    // received without noise, streams paths + 1 .. 2 paths the path as sent
    int32_t ref_streams;  ///< 0, or 2 x paths
    sigmd::COwned<ofdm_input, &ofdm_input_end> ref_input[T2_REF_STREAMS_MAX];
    t2_buf<sigmd_cf32> ref_stage[T2_REF_STREAMS_MAX];  ///< input-stage output waiting for stream 0
    int32_t ref_stage_len[T2_REF_STREAMS_MAX];
    int32_t ref_stage_cap, ref_stage_pos, ref_cur;
    t2_buf<sigmd_cf32> ref_ring[T2_REF_STREAMS_MAX];  ///< beside the P1 ring
    t2_buf<sigmd_cf32> ref_sym[T2_REF_STREAMS_MAX];   ///< beside the symbol buffer
    const sigmd_cf32* ref_in[T2_REF_STREAMS_MAX];  ///< P1 search: the samples beside x
    t2_buf<sigmd_cf32> ref_bins[T2_REF_STREAMS_MAX];
    sigmd_cf32 ref_scale[2];  ///< per path: the sent signal's scale at the transform's centre
    int32_t ref_scaled;       ///< bit per path
    int32_t ref_measured;  ///< ref_chan_est beside the pilot estimates
    t2_buf<sigmd_cf32> ref_chan;  ///< ref_chan_est: reference channel per delay slot and path
    size_t ref_chan_cap;
    double ref_sig_sum, ref_err_sum;
    int32_t ce_manual;  ///< channel-estimation window set by the caller
    float ce_offset_us, ce_spread_us, ce_snr_db;
    int32_t config_changed;  ///< the last L1-post created, replaced or destroyed a decoder
    int32_t conf_bits;       ///< configurable L1-post bits of the last L1-post
    // the FEC-block workers: the queue ends (its threads join) before their contexts,
    // and the input stage beside this thread before the queue
    sigmd::MadeArray<t2_worker> workers;
    int32_t num_workers;
    sigmd::COwned<sigmd_job_queue, &sigmd_job_queue_end> queue;
    sigmd::COwned<ofdm_input_pipe, &ofdm_input_pipe_end> pipe;  ///< the input stage beside this thread, with workers
    /// the PLP decoders (their blocks run on the workers), num_decs of them in use
    sigmd::MadeArray<sigmd::COwned<t2_plp_decoder, &t2_plp_decoder_end>> decs;
};


void t2_log(const dvbt2_demod* s, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void t2_reacquire(dvbt2_demod* s);

// Acquisition
void t2_samples(void* opaque, const sigmd_cf32* const* channels, int count);
/// Input stages and buffers of the reference streams; 0, or -1 without memory.
int t2_ref_open(dvbt2_demod* s);
/// write with reference streams: samples is an array of 1 + ref_streams pointers.
int t2_ref_write(dvbt2_demod* s, const void* samples, int length);
void t2_p1_reset(dvbt2_demod* s);
/// The interpolator's window: from the guard interval, or as the caller set it.
void t2_chan_est_apply(const dvbt2_demod* s, chan_interp* ci);
/// Geometry of the frame from P1 (and L1-pre once known); 0, or -1.
int t2_geometry(dvbt2_demod* s, int with_pre);
void t2_frame_free(dvbt2_demod* s);

// L1
int t2_l1_pre_decode(dvbt2_demod* s);
int t2_l1_post_decode(dvbt2_demod* s);
void t2_l1_tables_free(dvbt2_demod* s);
/// Signature buffers for the announced stream (or none); after each L1-post.
void t2_txsig_configure(dvbt2_demod* s);
void t2_txsig_free(dvbt2_demod* s);
/// Adds the signature cells among a data symbol's count cells from frame cell address.
void t2_txsig_symbol(dvbt2_demod* s, const eq_cell* cells, int count, int address);

// Frequency correction
/// Multiplies x by e^(j (ph + 2 pi f i)) and, with alternate, by (-1)^i: T2_FREQ_LANES
/// oscillators side by side, each stepping T2_FREQ_LANES samples and set exactly
/// again every T2_FREQ_EXACT samples, so no chain of dependent products runs through
/// the symbol.
typedef void (*freq_correct_fn)(sigmd_cf32* x, int n, double f, double ph, bool alternate);
constexpr int T2_FREQ_LANES = 8;
constexpr int T2_FREQ_EXACT = 1024;
void freq_correct_plain(sigmd_cf32* x, int n, double f, double ph, bool alternate);
/// The same, two samples per register in double precision; the same operations.
void freq_correct_avx2(sigmd_cf32* x, int n, double f, double ph, bool alternate);
/// The oscillators' exact values at sample at (w = 2 pi f), shared by the kernels.
void freq_osc_set(double* c, double* s, double w, double ph, int at, bool alternate);

// Cells
/// Equalised cells of the data carriers data_k into out at index; the weights'
/// sum, added in cell order.
void siso_decode_cells(eq_cell* out, int n_data, const sigmd_cf32* carriers, const int32_t* data_k,
                       const uint16_t* index, const sigmd_cf32* chan, float* weight_sum);
/// The same, four cells a step.
void siso_decode_cells_sse2(eq_cell* out, int n_data, const sigmd_cf32* carriers, const int32_t* data_k,
                            const uint16_t* index, const sigmd_cf32* chan, float* weight_sum);
/// The same, eight cells a step.
void siso_decode_cells_avx2(eq_cell* out, int n_data, const sigmd_cf32* carriers, const int32_t* data_k,
                            const uint16_t* index, const sigmd_cf32* chan, float* weight_sum);
/// The widest of them the processor has.
siso_cells_fn siso_cells_kernel();
/// dst[i] = src[i] with its weight times w_scale.
typedef void (*cells_copy_fn)(eq_cell* dst, const eq_cell* src, int n, float w_scale);
void cells_copy_scaled(eq_cell* dst, const eq_cell* src, int n, float w_scale);
void cells_copy_scaled_avx2(eq_cell* dst, const eq_cell* src, int n, float w_scale);
/// The widest of them the processor has.
cells_copy_fn cells_copy_kernel();
/// Alamouti pairs of consecutive data carriers, solved exactly from both paths'
/// estimates; a singular pair gives zero cells and weights.
void miso_decode_cells(eq_cell* out, int n_data, const sigmd_cf32* carriers, const int32_t* data_k,
                       const uint16_t* index, const sigmd_cf32* h1, const sigmd_cf32* h2, float* weight_sum);
void demap_bpsk(int8_t* soft, const eq_cell* cells, int count);
/// Error power of count cells (2 floats each, 16384 scale) against the nearest points
/// of the modulation, in the 16384 scale; rotated cells are turned back first.
float cells_evm(const float* cells, int count, int modulation, int rotated);
/// cells_evm that also stores each cell's error power in err.
float cells_evm_per_carrier(float* err, const float* cells, int count, int modulation, int rotated);
void demap_qam(int8_t* soft, const float* cells, const float* w, int count, int modulation);
/// Closed-form soft bits of count cells with m bits per axis: x[i] with weight wx[i]
/// gives label bits 0, 2 ..., y[i] with wy[i] bits 1, 3 ..., 2 m per cell.
typedef void (*demap_axes_fn)(int8_t* soft, const float* x, const float* y, const float* wx, const float* wy,
                              int count, int m);
void demap_axes_plain(int8_t* soft, const float* x, const float* y, const float* wx, const float* wy, int count,
                      int m);
void demap_axes_sse2(int8_t* soft, const float* x, const float* y, const float* wx, const float* wy, int count, int m);
/// Exhaustive max-log, or with fast (64- and 256-QAM) turned back and sliced per axis.
void demap_rot(int8_t* soft, const float* cells, const float* w, int count, int modulation, int fast);
void ti_gather_cells(int ti, int n_cells, eq_cell* out, const eq_cell* block, int r, int fec_blocks);
/// Where cell x of FEC block r lies in its TI block (the order ti_gather_cells reads).
int ti_cell_index(int ti, int n_cells, int x, int r, int fec_blocks);
void l1_bit_deinterleave(int8_t* out, const int8_t* in, int n_bits, int l1_mod);

/// L1-pre bits (200, CRC included) into out; 0, or -1 for contents the receiver
/// refuses.
int t2_l1_pre_parse(const dvbt2_demod* s, const uint8_t* bits, dvbt2_l1_pre* out);
/// The configurable and dynamic L1-post (info_bits bits) under the current L1-pre:
/// record, decoders and dynamic values; 0, or -1 for invalid contents.
int t2_l1_post_parse(dvbt2_demod* s, const uint8_t* bits, int info_bits);

// In-band signalling
constexpr int T2_INBAND_B_BITS = 102;
/// Bits of the in-band field of a first frame of an interleaving frame, or -1 when
/// the frame's padding field cannot hold what the flags announce.
int t2_inband_length(const uint8_t* frame, int k_bch_bytes, int type_a, int type_b, int p_i);
/// The level-5 dump of a frame's in-band signalling; reads nothing past the field.
void t2_inband_dump(const dvbt2_demod* s, int plp_id, const uint8_t* frame, int k_bch_bytes, int type_a, int type_b,
                    int p_i);

// T2-MI output
void t2mi_write_frame_start(dvbt2_demod* s, const uint8_t* post_bits, int info_bits);
void t2mi_write_bbframe(t2_plp_decoder* d, uint8_t* frame, int first, int superframe_idx, int frame_idx);
void t2mi_write_frame_l1(dvbt2_demod* s);
void t2mi_frame_fifo_free(dvbt2_demod* s);
void t2mi_output_close(dvbt2_demod* s);

// PLPs
int t2_plp_match(dvbt2_demod* s);
void t2_plp_dynamic(t2_plp_decoder* d, int plp_start, int plp_num_blocks);
/// Hands count cells from frame cell address to the PLP decoders' TI blocks, their
/// weights times w_scale; carriers: the carrier of each cell for the MER per carrier,
/// or null.
void t2_plp_distribute_cells(dvbt2_demod* s, const eq_cell* cells, const uint16_t* carriers, int count,
                             int address, float w_scale);
/// Adds measured cells to the MER per carrier and delivers it when ready and due.
void t2_mer_carrier_accumulate(dvbt2_demod* s, const float* err, const uint16_t* carriers, int count);
/// Carriers of the extended numbering, the index range of the MER per carrier.
int t2_mer_carriers(const dvbt2_demod* s);
void t2_plp_decoders_destroy_all(dvbt2_demod* s);
/// Gives a PLP constellation channel to the first decoder of its PLP without one.
void t2_plot_attach(dvbt2_demod* s, plot_channel* pc);
void t2_plp_output_close(t2_plp_output* o);
void t2_build_alloc(dvbt2_demod* s);
int t2_workers_init(dvbt2_demod* s);

