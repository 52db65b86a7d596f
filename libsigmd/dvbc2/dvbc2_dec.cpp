// DVB-C2 demodulator: the class, acquisition and preamble synchronisation, L1 part 2,
// data symbols through the data-slice decoders, FECFrame jobs and PLP outputs.
#include "dvbc2/dvbc2_dec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "core/job.h"
#include "core/sigmd_assert.h"
#include "core/utils.h"
#include "demod/ofdm_front.h"
#include "demod/sigmd_plot.h"
#include "dsp/chan_est.h"
#include "dsp/corr_detect.h"
#include "dsp/iftobb.h"
#include "dsp/ofdm_est.h"
#include "dvbc2/dvbc2_common.h"
#include "fec/crc.h"
#include "fec/dvb_outer.h"
#include "fec/dvbs2fec_dec.h"
#include "fec/dvbs2fec_enc.h"
#include "stream/gse_bb.h"

// Declared ahead because C2Output and C2Job, defined before the class body, point back to their
// demodulator.
struct dvbc2_demod_impl;

namespace {

// Width of the tuning window, one L1 block. The window is used with both its edge carriers, so
// per-carrier arrays hold kC2RxWindow + 1 = 3409 entries and loops over pilots run up to and
// including 3408.
constexpr int kC2RxWindow = 3408;
// Cells of a PLP MER window; data symbols gathered before the per-carrier MER is plotted.
constexpr int64_t kC2RxMerCells = 100000;
constexpr int kC2RxMerSymbols = 400;
// Capacity of l1_cells and l1_w; c2_preamble_symbol restarts on a layout that needs more cells
// than this.
constexpr int kC2RxL1Cells = 28350;
constexpr int kC2RxPilots = 569;  // preamble pilots of the window, carriers 0, 6, .., 3408
// Lower bound of the measured noise deviation. The cell weights carry the factor 1 / (2 sigma^2),
// so the floor caps that factor: 0.00707 squared is 0.00005, which gives 10000.
constexpr float kC2RxSigmaFloor = 0.0070710676f;
// Deviation assumed until pilots have been measured; 1 / (2 sigma^2) is then 1000.
constexpr float kC2RxSigmaInit = 0.02236068f;
// Continual pilot positions within one 3408-carrier block. Each is a multiple of 6, so these
// carriers also hold pilots in the preamble symbols and c2_cp_track can run on both kinds of
// symbol without a break.
constexpr int kC2RxCpPositions[30] = {96,   216,  306,  390,  450,  486,  780,  804,  924,  1026,
                                      1224, 1422, 1554, 1620, 1680, 1902, 1956, 2016, 2142, 2220,
                                      2310, 2424, 2466, 2736, 3048, 3126, 3156, 3228, 3294, 3366};

float c2_wrap_phase(float p)
{
    return p - static_cast<float>(2.0 * M_PI) * std::nearbyint(p / static_cast<float>(2.0 * M_PI));
}

// The function objects from here to C2FreeDel let std::unique_ptr own handles of the C-style
// interfaces. A unique_ptr does not call its deleter on null, so members that were never set up
// need no check.
struct C2FftDel {
    void operator()(fft_context* f) const { fft_end(f); }
};
struct C2DetDel {
    void operator()(corr_detect* d) const { corr_detect_end(d); }
};
struct C2InputDel {
    void operator()(ofdm_input* d) const { ofdm_input_end(d); }
};
struct C2InterpDel {
    void operator()(chan_interp* d) const { chan_interp_end(d); }
};
struct C2EstDel {
    void operator()(dvbt_chan_estimator* d) const { dvbt_chan_est_end(d); }
};
struct C2FecDel {
    void operator()(dvbs2_fec_dec* d) const { dvbs2_fec_decode_end(d); }
};
struct C2QueueDel {
    void operator()(sigmd_job_queue* q) const { sigmd_job_queue_end(q); }
};
struct C2PlotDel {
    void operator()(plot_context* p) const { sigmd_plot_end(p); }
};
struct C2TsDel {
    void operator()(bbframe_ts* d) const { bbframe_ts_end(d); }
};
struct C2GseDel {
    void operator()(gse_bb* d) const { gse_bb_end(d); }
};
// For the pilot tables, which dvbc2_build_pilot_sequences allocates with sigmd_malloc and leaves
// to the caller to free.
struct C2FreeDel {
    void operator()(void* p) const { sigmd_free(p); }
};

struct C2Request;
struct C2PlpState;

// One sink of a PLP's decoded frames. Each output lives on the heap, as its address is given to
// the TS converter as the argument of c2_ts_rate_cb and must survive changes of the outputs
// vector. request, owner and state are borrowed.
struct C2Output {
    int type = 0;  // 0 TS, 1 TS of the common PLP, 2 GSE, 3 raw baseband frames
    C2Request* request = nullptr;
    dvbc2_demod_impl* owner = nullptr;
    C2PlpState* state = nullptr;
    std::unique_ptr<bbframe_ts, C2TsDel> ts;
    std::unique_ptr<gse_bb, C2GseDel> gse;
};

// What the application asked for through c2_plp_open; the object's address is the handle it gets
// back. Requests outlive restarts and L1 changes, while the PLP states and outputs are rebuilt
// from them.
struct C2Request {
    int output_id = 0;
    int plp_id = 0;
    // Bit 1 selects raw baseband frames and wins over bit 2, which selects GSE. With neither, the
    // output is a TS, and bit 0 adds the common PLP of the same group.
    int mode = 0;
};

// Reception state of one PLP. It exists while a request needs the PLP and the current L1 signals
// it in a data slice that fits the tuning window. FEC jobs point to it, so it must be ended
// through c2_plp_state_end.
struct C2PlpState {
    dvbc2_l1_plp entry{};
    int dslice_id = 0;
    int dslice_type = 0;
    int cells = 0;
    std::vector<std::unique_ptr<C2Output>> outputs;
    // Parameters from the latest FECFrame header of a type 1 data slice; -1 until one has arrived.
    // For a type 0 slice they stay -1 and the L1 entry is used instead.
    int32_t fec_type = -1, plp_mod = -1, plp_cod = -1, last_bit = -1;
    // Mark for c2_plp_update_all: cleared on all states, set on those still needed, and states
    // left at 0 are ended.
    int seen = 0;
    // counters in the order of the info record
    uint64_t decoded = 0, failed = 0, its_frames = 0, its_sum = 0;
    // -1 means that no frame has been counted yet, which c2_deliver tests before it takes a
    // minimum.
    int32_t its_min = -1, its_max = -1;
    uint64_t bits_checked = 0, bit_errors = 0, corrected_frames = 0, corrected_sum = 0;
    int32_t corrected_max = 0;
    // MER window of the FECFrame cells
    double mer_sum = 0;
    int64_t mer_cells = 0;
    int32_t mer_valid = 0;
    float mer = 0;
    plot_channel* constellation = nullptr;  // sub-channel 0 channel keyed by the PLP_ID
};

// A data-slice decoder, shared by the PLPs carried in that slice.
struct C2Slice {
    c2_dslice dec;
    // Mark for c2_dslice_update_all, which erases slices that no PLP state refers to.
    int used = 0;
    // Fed from the first symbol of a period on (of a frame for PLP_START), so that no
    // period is cut into FECFrames with rows it never received.
    int aligned = 0;
};

// A slot of the FEC ring. The cells and weights are copies, because the decoding may run on a
// worker after the slice decoder's callback has returned. The decoding code never reads state, so
// the caller's thread may clear it while a worker is busy.
struct C2Job {
    C2PlpState* state = nullptr;
    std::vector<sigmd_cf32> cells;
    std::vector<float> weights;
    int fec_type = 0, plp_mod = 0, plp_cod = 0;
    std::vector<uint8_t> frame;
    // Bytes delivered per frame, the BCH message length; the frame buffer itself is longer.
    int bytes = 0;
    int iterations = 0;
    // Above 0 the number of corrections, 0 for a frame without any, -1 for a failed frame that is
    // still delivered with the error flag, and below -1 for no usable frame, which leaves valid at
    // 0.
    int result = 0;
    int valid = 0;
    uint64_t bits = 0, bit_errors = 0;
    sigmd_job* job = nullptr;
    dvbc2_demod_impl* owner = nullptr;
};

// LDPC decoders and iteration budget of one thread. A job uses the set picked by its worker
// number, so decoders and credit need no lock.
struct C2DecoderSet {
    // Indexed by the FEC type, then by plp_cod - 1.
    std::unique_ptr<dvbs2_fec_dec, C2FecDel> dec[2][5];
    // The last 100 differences between the iterations allowed and used, with their sum. Slots
    // start at 0, so subtracting the overwritten slot is right before the window has filled as
    // well.
    int credit_fifo[100] = {};
    int credit_count = 0, credit_index = 0, credit_sum = 0;
};

}  // namespace

// The object behind the opaque sigmd_demod_instance. dc has to stay the first member, because
// c2_impl reads the class pointer through the instance type.
struct dvbc2_demod {
    const sigmd_demod_class* dc;
    dvbc2_demod_impl* impl;
};

// State of one receiver. Samples pass through input to c2_input_cb, det cuts them into symbols,
// and c2_symbol transforms each and treats it as preamble or data. The preamble yields the L1
// record that creates states and slices; data symbols feed the slices, whose FECFrames go through
// the job ring to the outputs. sym_sync, preamble_found and l1_decoded rise in that order, and
// c2_restart clears all three while keeping the requests.
struct dvbc2_demod_impl {
    dvbc2_demod* self = nullptr;
    dvbc2_demod_params p{};
    // OFDM sample rate in Hz, bandwidth_mhz times 1142857.14; 8 gives 9142857.
    float ofdm_rate = 0;
    // first_bin is the FFT bin that holds window carrier 0; window carrier i is in bin first_bin +
    // i.
    int n = 4096, first_bin = 344;
    // Absolute carrier numbers of the window's first carrier and of the carrier in bin n / 2.
    int window_start = 0, centre_carrier = 0;
    std::unique_ptr<ofdm_input, C2InputDel> input;
    std::unique_ptr<corr_detect, C2DetDel> det;
    std::unique_ptr<fft_context, C2FftDel> fft;
    std::unique_ptr<chan_interp, C2InterpDel> interp;
    std::unique_ptr<plot_context, C2PlotDel> plot;
    std::unique_ptr<dvbs2_fec_dec, C2FecDel> l1_dec;
    std::unique_ptr<sigmd_job_queue, C2QueueDel> queue;
    std::unique_ptr<dvbt_chan_estimator, C2EstDel> est;
    std::vector<C2DecoderSet> sets;
    std::vector<sigmd_cf32> work, spec, h, impulse, est_out, slice_cells;
    std::vector<float> hamming, slice_w;
    // pilot_s starts 72 carriers, so 12 pilots, below the window: the entry of window carrier i is
    // 12 + i / 6. pilot_w is indexed by the absolute carrier modulo 2047.
    std::unique_ptr<uint8_t, C2FreeDel> pilot_w, pilot_pn, pilot_s;
    uint16_t* fi2840[2] = {nullptr, nullptr};
    uint16_t* fi3408[2] = {nullptr, nullptr};
    std::vector<uint8_t> bb_prbs;
    // L1 collection
    std::vector<sigmd_cf32> l1_cells, sym_cells;
    std::vector<float> l1_w, sym_w;
    std::vector<uint8_t> l1_bits;
    // continual pilots
    std::vector<int> cp_pos;
    // Bit 0 leaves the pilot out of c2_cp_track, bit 1 out of c2_noise_update. A pilot inside a
    // notch gets both.
    std::vector<uint8_t> cp_flags;
    std::vector<sigmd_cf32> cp_prev;
    int cp_ref_valid = 0;
    // noise estimator
    moving_sum noise_sum{}, signal_sum{};
    int noise_est = 0, noise_w = 0;
    float sigma = kC2RxSigmaInit, sigma_init = kC2RxSigmaInit;
    // synchronisation
    int sym_sync = 0, guard_code = 0, gi = 0, dx = 24, centre_step = 0;
    // freq is in cycles per sample, so freq times ofdm_rate gives Hz; phase is in radians and
    // belongs to the first sample of the next block; rate_offset is a relative error held within
    // 1e-4.
    float freq = 0, phase = 0, rate_offset = 0;
    int vote_winner = -1, vote_count = 0;
    // Timing shift in samples. A shift asked of the detector during one symbol moves the following
    // block, so it waits in pending_step and becomes prev_step when that block arrives, where the
    // phases are corrected for it.
    int pending_step = 0, prev_step = 0;
    // data_index is -1 during the preamble and otherwise the number of the data symbol within the
    // frame.
    int preamble_found = 0, l1_decoded = 0, data_index = -1, preamble_count = 0;
    int l1_ti_mode = 0, k_l1 = 0;
    dvbc2_l1part2_layout lay{};
    // Owns its slice, PLP and notch arrays. The slice decoders borrow the PLP arrays, so replacing
    // the record must be followed by c2_relink_plps.
    dvbc2_l1_part2 stored{};
    // geometry_changed tells the frame's first data symbol that c2_accept has already rebuilt PLPs
    // and slices for this record.
    int stored_valid = 0, geometry_changed = 0;
    // Absolute carriers between which the signal is received without a break at the window edges,
    // narrowed by notches outside the window.
    int band_lo = 0, band_hi = 0;
    uint64_t restarts = 0, l1_header_failures = 0, l1_crc_failures = 0;
    // PLPs
    std::vector<std::unique_ptr<C2Request>> requests;
    std::vector<std::unique_ptr<C2PlpState>> states;  // newest first
    std::vector<std::unique_ptr<C2Slice>> slices;     // newest first
    // FIFO of jobs with a fixed size: running jobs hold the address of their slot, so the vector
    // must not be resized after c2_open.
    std::vector<C2Job> ring;
    int ring_write = 0, ring_read = 0, ring_pending = 0;
    std::vector<uint8_t> shift_buf;
    // MER: 0 off, 1 per PLP, 2 also per carrier (the MER plot is open)
    int mer_mode = 0;
    std::vector<float> car_sum;
    std::vector<uint16_t> car_count;
    int car_symbols = 0, car_ready = 0;

    ~dvbc2_demod_impl();
};

namespace {

void c2_free_stored(dvbc2_demod_impl* s)
{
    c2_l1_free_arrays(&s->stored);
}

// --- FEC jobs and outputs -------------------------------------------------------

int c2_fec_job_run(void* arg, int worker, int)
{
    C2Job* j = static_cast<C2Job*>(arg);
    dvbc2_demod_impl* s = j->owner;
    C2DecoderSet& set = s->sets[static_cast<size_t>(std::min(worker, static_cast<int>(s->sets.size()) - 1))];
    dvbs2_fec_dec* dec = set.dec[j->fec_type][j->plp_cod - 1].get();
    int limit = s->p.ldpc_max_its;
    int g = 0;
    // With an allowance, the iteration limit is this frame's grant plus what earlier frames saved,
    // at least 1 and at most ldpc_max_its. The grant shrinks with a higher plp_mod or OFDM rate:
    // an allowance of 10 at 8 MHz gives 10 * 8 / 4 = 20 for plp_mod 1 and 10 * 8 / 10 = 8 for
    // plp_mod 4.
    if (s->p.ldpc_its_allowance != 0) {
        g = static_cast<int>(std::lround(s->p.ldpc_its_allowance * 8.0 / (2 * j->plp_mod + 2) * 9142857.142857144 /
                                         s->ofdm_rate));
        limit = std::min(limit, std::max(1, set.credit_sum + g));
    }
    int errors = 0;
    j->result = c2_fecframe_decode(j->frame.data(), &j->iterations, j->cells.data(), j->weights.data(), j->fec_type,
                                   j->plp_mod, j->plp_cod, dec, limit, s->bb_prbs.data(), &errors);
    // A negative error count is taken as 0, as the counters are unsigned.
    j->bit_errors = static_cast<uint64_t>(std::max(errors, 0));
    j->valid = j->result >= -1;
    if (s->p.ldpc_its_allowance != 0 && j->valid) {
        // A frame that needed fewer iterations than granted adds credit, one that needed more
        // takes it away. With a grant of 8 and 3 iterations, 5 are added for the next 100 frames
        // of this set.
        const int d = g - j->iterations;
        set.credit_sum += d - set.credit_fifo[set.credit_index];
        set.credit_fifo[set.credit_index] = d;
        set.credit_index = (set.credit_index + 1) % 100;
        set.credit_count = std::min(set.credit_count + 1, 100);
    }
    j->bits = static_cast<uint64_t>(8 * j->bytes);
    return 0;
}

// Hands a finished frame to the outputs of its PLP and updates the counters. It runs on the thread
// that retires the ring, oldest slot first, so frames leave in reception order and the counters
// need no lock. A failed frame is delivered too, with the error flag set, so that the converters
// see the gap.
void c2_deliver(dvbc2_demod_impl* s, C2Job& j)
{
    C2PlpState* st = j.state;
    const int f = j.result < 0 ? 1 : 0;
    for (const auto& o : st->outputs) {
        if (o->type == 2)
            gse_bb_decode(o->gse.get(), j.frame.data(), j.bytes, f);
        else if (o->type == 3 && s->p.h.write_cb)
            s->p.h.write_cb(s->p.h.opaque, o->request->output_id, j.frame.data(), j.bytes, f, nullptr);
        else if (o->ts)
            bbframe_ts_decode(o->ts.get(), j.frame.data(), j.bytes, f);
    }
    if (st->its_min < 0 || j.iterations < st->its_min)
        st->its_min = j.iterations;
    if (j.iterations > st->its_max)
        st->its_max = j.iterations;
    ++st->its_frames;
    st->its_sum += static_cast<uint64_t>(j.iterations);
    ++st->decoded;
    st->bits_checked += j.bits;
    st->bit_errors += j.bit_errors;
    if (j.result < 0) {
        ++st->failed;
    } else if (j.result > 0) {
        ++st->corrected_frames;
        st->corrected_sum += static_cast<uint64_t>(j.result);
        st->corrected_max = std::max(st->corrected_max, j.result);
    }
}

// While the oldest job runs, the caller decodes the newest one no worker has taken
// (decoder set worker_count), rather than wait idle.
void c2_fec_help(dvbc2_demod_impl* s, sigmd_job* oldest)
{
    const int size = static_cast<int>(s->ring.size());
    int at = (s->ring_write + size - 1) % size;
    // Visits ring_pending - 1 slots from the newest backwards, so the oldest job itself is never
    // picked, and stops as soon as that job is done.
    for (int k = s->ring_pending - 1; k > 0 && !sigmd_job_is_done(oldest); --k) {
        sigmd_job* job = s->ring[static_cast<size_t>(at)].job;
        if (job)
            sigmd_job_help(s->queue.get(), job);
        at = (at + size - 1) % size;
    }
}

// Retires the oldest slot of the ring. The caller must make sure that ring_pending is above 0.
void c2_fec_job_complete(dvbc2_demod_impl* s, bool deliver)
{
    C2Job& j = s->ring[static_cast<size_t>(s->ring_read)];
    if (deliver && j.job && s->queue->worker_count > 0)
        c2_fec_help(s, j.job);
    // The job has to be ended before its result fields are read and before the slot can be filled
    // again.
    sigmd_job_end(j.job);
    j.job = nullptr;
    // state is null when the PLP was ended while its frame was being decoded; that frame is then
    // dropped and not counted.
    if (deliver && j.state && j.valid)
        c2_deliver(s, j);
    j.state = nullptr;
    s->ring_read = (s->ring_read + 1) % static_cast<int>(s->ring.size());
    --s->ring_pending;
}

// Queues one FECFrame for decoding. Results are not collected when they are ready but when the
// ring is full or on a restart, so a frame is delivered one ring length later: with 41 slots the
// 42nd submission delivers the first frame.
void c2_fec_job_submit(dvbc2_demod_impl* s, C2PlpState* st, const sigmd_cf32* cells, const float* w, int fec_type,
                       int plp_mod, int plp_cod, int count)
{
    const ldpc_code* code = c2_plp_code(fec_type, plp_cod);
    // Refuses an unknown code, a constellation outside 1 to 7 and a cell count that does not fit
    // them, before the values are used as indices or sizes.
    if (!code || plp_mod < 1 || plp_mod > 7 || count != c2_fecframe_cells(fec_type, plp_mod))
        return;
    // Makes room first, since the slot at ring_write is still taken when the ring is full.
    if (s->ring_pending == static_cast<int>(s->ring.size()))
        c2_fec_job_complete(s, true);
    C2Job& j = s->ring[static_cast<size_t>(s->ring_write)];
    j.owner = s;
    j.state = st;
    j.cells.assign(cells, cells + count);
    j.weights.assign(w, w + count);
    j.fec_type = fec_type;
    j.plp_mod = plp_mod;
    j.plp_cod = plp_cod;
    int n_bytes;
    j.bytes = dvbs2_fec_get_sizes(&n_bytes, nullptr, code) / 8;
    j.frame.assign(static_cast<size_t>(n_bytes) + 16, 0);  // the decoder writes up to the codeword length
    j.iterations = 0;
    j.valid = 0;
    j.bit_errors = 0;
    if (st->constellation)
        sigmd_plot_write_constellation(st->constellation, cells, count);
    j.job = sigmd_job_start(s->queue.get(), c2_fec_job_run, &j, 1);
    if (!j.job)
        c2_fec_job_run(&j, 0, 0);
    s->ring_write = (s->ring_write + 1) % static_cast<int>(s->ring.size());
    ++s->ring_pending;
}

// Ends a PLP state and with it its outputs. Ring slots that refer to it are detached first,
// otherwise a later c2_fec_job_complete would deliver into freed memory. Those frames finish
// decoding and are then dropped.
void c2_plp_state_end(dvbc2_demod_impl* s, C2PlpState* st)
{
    for (C2Job& j : s->ring)
        if (j.state == st)
            j.state = nullptr;
    for (auto it = s->states.begin(); it != s->states.end(); ++it)
        if (it->get() == st) {
            s->states.erase(it);
            break;
        }
}

void c2_free_all(dvbc2_demod_impl* s)
{
    while (!s->states.empty())
        c2_plp_state_end(s, s->states.front().get());
    s->slices.clear();
}

// The data slice and PLP entry of plp_id in the record.
bool c2_find_plp(const dvbc2_l1_part2& r, int plp_id, int* slice, int* plp)
{
    for (int i = 0; i < r.num_dslice; ++i)
        for (int k = 0; k < r.dslices[i].num_plp; ++k)
            if (r.dslices[i].plps[k].plp_id == plp_id) {
                *slice = i;
                *plp = k;
                return true;
            }
    return false;
}

// Finds or creates the state of a PLP and marks it as seen. Null if the record does not list the
// PLP or if its data slice does not lie completely within the tuning window.
C2PlpState* c2_plp_state_get(dvbc2_demod_impl* s, const dvbc2_l1_part2& r, int plp_id)
{
    int si, pi;
    if (!c2_find_plp(r, plp_id, &si, &pi))
        return nullptr;
    const dvbc2_l1_dslice& d = r.dslices[si];
    // Slice edges are signalled in grid steps around tune_pos. With dx 24, tune_pos 50 and offsets
    // -20 and 20, the slice runs from start_frequency + 720 to start_frequency + 1680.
    const int left = r.start_frequency + s->dx * (d.tune_pos + d.offset_left);
    const int right = r.start_frequency + s->dx * (d.tune_pos + d.offset_right);
    if (!(left < right && left >= s->window_start && right <= s->window_start + kC2RxWindow))
        return nullptr;
    for (auto& st : s->states)
        if (st->entry.plp_id == plp_id) {
            // The same PLP in the same slice keeps its state, counters and outputs. If it moved to
            // another slice, the old state is ended and a new one starts from zero.
            if (st->dslice_id == d.dslice_id) {
                st->seen = 1;
                return st.get();
            }
            c2_plp_state_end(s, st.get());
            // Leaves the loop at once, as ending the state erased an element of the vector being
            // walked.
            break;
        }
    auto st = std::make_unique<C2PlpState>();
    st->entry = d.plps[pi];
    st->dslice_id = d.dslice_id;
    st->dslice_type = d.type;
    st->cells = c2_fecframe_cells(st->entry.plp_fec_type, st->entry.plp_mod);
    st->seen = 1;
    // A constellation plot may have been opened before the PLP was received; it is attached here.
    // The opposite order is handled in c2_plot_open.
    for (plot_channel* pc = s->plot->constellations[0]; pc; pc = pc->next)
        if (pc->request.key == plp_id) {
            st->constellation = pc;
            break;
        }
    s->states.insert(s->states.begin(), std::move(st));
    return s->states.front().get();
}

// TS rate of an output in bytes per second: from the ISSY ticks, else nominal from the
// signalled code and the slice's share of the frame.
void c2_ts_rate_cb(void* user, int has_rate, double packets_per_tick, int upl_bytes)
{
    auto* o = static_cast<C2Output*>(user);
    dvbc2_demod_impl* s = o->owner;
    if (!s->p.h.rate_cb)
        return;
    // Measured rate: packets per tick times 188 bytes times the tick rate, which is the OFDM
    // sample rate.
    if (has_rate) {
        s->p.h.rate_cb(s->p.h.opaque, o->request->output_id, packets_per_tick * 188.0 * s->ofdm_rate);
        return;
    }
    const C2PlpState* st = o->state;
    // In a type 1 slice the L1 entry does not decide modulation and code; those of the latest
    // FECFrame header are used.
    const bool header = st->dslice_type == 1;
    const int fec_type = header ? st->fec_type : st->entry.plp_fec_type;
    const int plp_mod = header ? st->plp_mod : st->entry.plp_mod;
    const int plp_cod = header ? st->plp_cod : st->entry.plp_cod;
    const ldpc_code* code = c2_plp_code(fec_type, plp_cod);
    const int c = c2_fecframe_cells(fec_type, plp_mod);
    const C2Slice* slice = nullptr;
    for (const auto& d : s->slices)
        if (d->dec.entry.dslice_id == st->dslice_id)
            slice = d.get();
    if (!code || c == 0 || !slice || upl_bytes <= 0 || slice->dec.period_symbols <= 0)
        return;
    int n_bytes;
    const int k_bch = dvbs2_fec_get_sizes(&n_bytes, nullptr, code);
    // Average cells per FECFrame. In a type 1 slice a header of 16 or 32 cells is shared by
    // last_bit + 1 frames: with 16 header cells, 4050 cells per frame and last_bit 1 it is (16 +
    // 8100) / 2 = 4058.
    double t = c;
    if (header) {
        const int h = slice->dec.entry.fec_header_type ? 16 : 32, n = std::max(st->last_bit, 0);
        t = static_cast<double>(h + c * (n + 1)) / (n + 1);
    }
    // The slice's map repeats after period_symbols symbols, so its data cells are scaled to the
    // 448 data symbols of a frame.
    const double cells_per_frame = 448.0 / slice->dec.period_symbols * slice->dec.period_cells;
    // Frame duration including guard intervals and preamble. With a guard of 32 and one preamble
    // symbol it is 4128 * 449 = 1853472 samples.
    const double samples_per_frame = static_cast<double>(s->n + s->gi) * (s->lay.nb_preamble_symbols + 448);
    // Each frame carries k_bch / 8 bytes less the 10-byte baseband header. The factor 188 /
    // upl_bytes converts from the length of the transmitted packets to 188-byte TS packets.
    const double rate = (k_bch / 8 - 10) * 188.0 / upl_bytes / t * cells_per_frame / samples_per_frame *
                        (s->p.bandwidth_mhz * 8000000.0 / 7.0);
    s->p.h.rate_cb(s->p.h.opaque, o->request->output_id, rate);
}

// Finds or creates the output of a request on a PLP. The key is the pair of request and type, so a
// common PLP can carry separate outputs for several requests. Null if the converter could not be
// created; nothing is added then.
C2Output* c2_plp_output_get(dvbc2_demod_impl* s, C2Request* rq, C2PlpState* st, int type)
{
    for (auto& o : st->outputs)
        if (o->request == rq && o->type == type)
            return o.get();
    auto o = std::make_unique<C2Output>();
    o->type = type;
    o->request = rq;
    o->owner = s;
    o->state = st;
    if (type == 2) {
        const gse_bb_params gp{s->p.h.opaque, rq->output_id, s->p.h.write_cb};
        o->gse.reset(gse_bb_init(&gp));
        if (!o->gse)
            return nullptr;
    } else if (type != 3) {
        const bbframe_ts_params tp{1, 1, st->entry.plp_id, s->p.h.opaque, rq->output_id, s->p.h.write_cb, o.get(),
                                   c2_ts_rate_cb};
        o->ts.reset(bbframe_ts_init(&tp));
        if (!o->ts)
            return nullptr;
    }
    st->outputs.push_back(std::move(o));
    return st->outputs.back().get();
}

// Matches states and outputs to the requests and the given record by marking and sweeping: all
// states are unmarked, those needed by a request are found or created, and the rest are ended.
// Calling it again with the same record keeps existing states and outputs.
void c2_plp_update_all(dvbc2_demod_impl* s, const dvbc2_l1_part2& r)
{
    for (auto& st : s->states)
        st->seen = 0;
    for (auto& rq : s->requests) {
        C2PlpState* st = c2_plp_state_get(s, r, rq->plp_id);
        if (!st)
            continue;
        if (rq->mode & 2) {
            c2_plp_output_get(s, rq.get(), st, 3);
        } else if (rq->mode & 4) {
            c2_plp_output_get(s, rq.get(), st, 2);
        } else {
            C2Output* main = c2_plp_output_get(s, rq.get(), st, 0);
            // A PLP of type 1 may need packets sent in the common PLP (type 0) of its group. The
            // first such PLP gets a state and a TS output of its own, which is linked to the main
            // one.
            if ((rq->mode & 1) && st->entry.plp_type == 1 && main) {
                for (int i = 0; i < r.num_dslice; ++i)
                    for (int k = 0; k < r.dslices[i].num_plp; ++k) {
                        const dvbc2_l1_plp& q = r.dslices[i].plps[k];
                        if (q.plp_type != 0 || q.plp_group_id != st->entry.plp_group_id)
                            continue;
                        // This can insert into the states vector, but states and outputs are
                        // separate heap objects, so st and main stay valid.
                        if (C2PlpState* cs = c2_plp_state_get(s, r, q.plp_id)) {
                            C2Output* common = c2_plp_output_get(s, rq.get(), cs, 1);
                            if (common)
                                bbframe_ts_link(main->ts.get(), common->ts.get());
                        }
                        // Ends the outer loop as well, so just one common PLP is linked.
                        i = r.num_dslice;
                        break;
                    }
            }
        }
    }
    // The index advances only past states that stay, since ending one moves the next into its
    // place.
    for (size_t i = 0; i < s->states.size();)
        if (!s->states[i]->seen)
            c2_plp_state_end(s, s->states[i].get());
        else
            ++i;
}

// Gives each PLP state a slice decoder that fits the record, then erases decoders without a user.
// It has to follow c2_plp_update_all. With rebuild set no decoder from before is kept; without it,
// one is kept if its tuning position and type still match.
void c2_dslice_update_all(dvbc2_demod_impl* s, const dvbc2_l1_part2& r, int rebuild)
{
    for (auto& d : s->slices)
        d->used = 0;
    for (size_t k = 0; k < s->states.size();) {
        C2PlpState* st = s->states[k].get();
        int si, pi;
        // The PLP is gone or has moved to another slice. Ending the state removes it from the
        // vector, so k stays where it is.
        if (!c2_find_plp(r, st->entry.plp_id, &si, &pi) || r.dslices[si].dslice_id != st->dslice_id) {
            c2_plp_state_end(s, st);
            continue;
        }
        const dvbc2_l1_dslice& e = r.dslices[si];
        C2Slice* found = nullptr;
        for (auto& d : s->slices)
            if (d->dec.entry.dslice_id == e.dslice_id) {
                found = d.get();
                break;
            }
        if (found) {
            const dvbc2_l1_dslice& o = found->dec.entry;
            bool keep = rebuild == 0 && o.tune_pos == e.tune_pos && o.type == e.type &&
                        (e.type == 0 || o.fec_header_type == e.fec_header_type);
            // Changed edges or time-interleaving depth need a new setup, but the decoder object
            // can stay. If that setup fails, the decoder is erased and a fresh one is tried below.
            if (keep && !(o.offset_left == e.offset_left && o.offset_right == e.offset_right &&
                          o.ti_depth == e.ti_depth))
                keep = c2_dslice_setup(&found->dec, &r, si, s->window_start, s->fi3408) == 0;
            if (!keep) {
                for (auto it = s->slices.begin(); it != s->slices.end(); ++it)
                    if (it->get() == found) {
                        s->slices.erase(it);
                        break;
                    }
                found = nullptr;
            }
        }
        if (!found) {
            auto d = std::make_unique<C2Slice>();
            // Without a decoder the PLP cannot be received, so its state is ended too.
            if (c2_dslice_setup(&d->dec, &r, si, s->window_start, s->fi3408) != 0) {
                c2_plp_state_end(s, st);
                continue;
            }
            s->slices.insert(s->slices.begin(), std::move(d));
            found = s->slices.front().get();
        }
        // Takes over the whole entry, including the pointer to the PLP array, which remains owned
        // by the record.
        found->dec.entry = e;
        found->used = 1;
        // Type 0 slices start afresh at each frame. This is skipped on a rebuild, which happens at
        // the end of the preamble and leaves decoders that have just been set up.
        if (e.type == 0 && rebuild == 0)
            c2_dslice_frame_start(&found->dec);
        ++k;
    }
    for (size_t i = 0; i < s->slices.size();)
        if (!s->slices[i]->used)
            s->slices.erase(s->slices.begin() + static_cast<std::ptrdiff_t>(i));
        else
            ++i;
}

// User argument of c2_fecframe. It lives on the stack of c2_data_symbol, for the duration of one
// c2_dslice_symbol call.
struct C2SliceCtx {
    dvbc2_demod_impl* s;
    C2Slice* slice;
};

// The cells of one FECFrame into the PLP's MER window; a full window gives the MER.
void c2_plp_mer_accumulate(int mode, C2PlpState* st, const sigmd_cf32* cells, int count, int plp_mod)
{
    if (mode == 0)
        return;
    st->mer_sum += qam_grid_error(cells, count, plp_mod);
    st->mer_cells += count;
    // Whole FECFrames are added, so a window can run over by up to one frame. A mean error of
    // 0.001 per cell gives 30 dB. The last value stays visible while the next window fills.
    if (st->mer_cells >= kC2RxMerCells) {
        st->mer = static_cast<float>(-10.0 * std::log10(st->mer_sum / static_cast<double>(st->mer_cells)));
        st->mer_valid = 1;
        st->mer_sum = 0;
        st->mer_cells = 0;
    }
}

// Called by the slice decoder for each complete FECFrame. Frames of PLPs that have no state are
// ignored, which is how the unwanted PLPs of a shared slice are dropped.
void c2_fecframe(void* user, int plp_id, int fec_type, int plp_mod, int plp_cod, const sigmd_cf32* cells,
                 const float* weights, int count)
{
    auto* c = static_cast<C2SliceCtx*>(user);
    for (auto& st : c->s->states)
        if (st->entry.plp_id == plp_id && st->dslice_id == c->slice->dec.entry.dslice_id) {
            c2_plp_mer_accumulate(c->s->mer_mode, st.get(), cells, count, plp_mod);
            // In a type 1 slice the parameters came with the frame's header; they are kept for the
            // info record and for c2_ts_rate_cb.
            if (st->dslice_type == 1) {
                st->fec_type = fec_type;
                st->plp_mod = plp_mod;
                st->plp_cod = plp_cod;
                st->last_bit = c->slice->dec.last;
            }
            c2_fec_job_submit(c->s, st.get(), cells, weights, fec_type, plp_mod, plp_cod, count);
            return;
        }
}

// --- acquisition -----------------------------------------------------------------

void c2_noise_reset(dvbc2_demod_impl* s)
{
    s->sigma = s->sigma_init;
    if (!s->noise_est)
        return;
    moving_sum_end(&s->noise_sum);
    moving_sum_end(&s->signal_sum);
    moving_sum_init(&s->noise_sum, s->noise_w);
    moving_sum_init(&s->signal_sum, s->noise_w);
}

// Drops all synchronisation and returns to the search for the guard interval. Requests and error
// counters are kept. Clearing stored_valid makes the next L1 record count as changed, so PLPs,
// slices and channel estimator are built again.
void c2_restart(dvbc2_demod_impl* s)
{
    ++s->restarts;
    corr_detect_reset(s->det.get());
    s->sym_sync = s->preamble_found = s->l1_decoded = 0;
    s->phase = 0;
    s->stored_valid = 0;
    s->freq = 0;
    s->rate_offset = 0;
    s->data_index = -1;
    ofdm_input_set_rate_offset(s->input.get(), 0);
    c2_noise_reset(s);
    s->est.reset();
    // Drained before the states go, so that frames received before the loss of sync are still
    // delivered.
    while (s->ring_pending > 0)
        c2_fec_job_complete(s, true);
    c2_free_all(s);
}

// Sequence bit of the pilot on an absolute carrier; 1 means that it is sent inverted. The carrier
// may lie up to 72 below the window, as the table starts there.
int c2_polarity(const dvbc2_demod_impl* s, int carrier)
{
    return s->pilot_s.get()[12 + (carrier - s->window_start) / 6];
}

// Frequency correction and forward FFT of one symbol into s->spec.
void c2_transform(dvbc2_demod_impl* s, const sigmd_cf32* sym)
{
    const int n = s->n, gi = s->gi, half = gi / 2;
    // The extra half cycle per sample moves the spectrum by n / 2 bins. The tuned centre then
    // falls in bin n / 2 and the carriers rise with the bin number, without a wrap in the middle.
    const float w = static_cast<float>(-2.0 * M_PI) * (s->freq + 0.5f);
    // The phase is that of the expected block start. If the detector moved the block by prev_step
    // samples, the offset is taken back here.
    const float start = c2_wrap_phase(s->phase + static_cast<float>(half - s->prev_step) * w);
    float ph[2] = {std::cos(start), std::sin(start)};
    vec_freq_shift(reinterpret_cast<float*>(s->work.data()), reinterpret_cast<const float*>(sym + half), n, w, ph);
    // Advances by the n + gi samples of the block. The first term adds the turn that the centre
    // carrier makes over the guard interval: with gi 32 and centre_step 32 it is a quarter turn
    // per symbol.
    s->phase = c2_wrap_phase(static_cast<float>(2.0 * M_PI / n) * static_cast<float>(s->centre_step * gi) + start +
                             static_cast<float>(gi - half + n) * w);
    // The samples began gi / 2 into the guard interval. Rotating puts the first sample after the
    // guard at index 0 and the guard samples, which repeat the symbol's end, at the back, so the
    // early start causes no phase slope over the carriers.
    std::rotate(s->work.begin(), s->work.begin() + (gi - half), s->work.end());
    fft_permute_in(s->fft.get(), s->spec.data(), s->work.data());
    fft_calc_inplace(s->fft.get(), s->spec.data());
}

// Checks the detector's timing before the preamble is found. The guard interval is correlated with
// its copy n samples later at offsets 0, 1 and 2, where 1 is the centred one. An outer offset must
// win ten symbols in a row before the detector is moved by one sample, so single noisy symbols
// have no effect.
void c2_timing_vote(dvbc2_demod_impl* s, const sigmd_cf32* r)
{
    int best = 0;
    float best_metric = 0;
    for (int m = 0; m < 3; ++m) {
        double cre = 0, cim = 0, e = 0;
        // Spans gi - 2 samples, so that even offset 2 ends on the last guard sample.
        for (int k = m; k <= m + s->gi - 3; ++k) {
            const sigmd_cf32 a = r[k], b = r[k + s->n];
            cre += double(a.re) * b.re + double(a.im) * b.im;
            cim += double(a.im) * b.re - double(a.re) * b.im;
            e += double(a.re) * a.re + double(a.im) * a.im + double(b.re) * b.re + double(b.im) * b.im;
        }
        // Half the energy of both parts is the largest value the correlation can reach, so the
        // metric is 0 for a perfect match and negative otherwise.
        const float metric = static_cast<float>(std::sqrt(cre * cre + cim * cim) - 0.5 * e);
        if (m == 0 || metric > best_metric) {
            best = m;
            best_metric = metric;
        }
    }
    if (best == s->vote_winner) {
        if (++s->vote_count > 9) {
            s->vote_count = 1;
            if (best == 0)
                corr_detect_set_param(s->det.get(), 1);
            else if (best == 2)
                corr_detect_set_param(s->det.get(), -1);
        }
    } else {
        s->vote_winner = best;
        s->vote_count = 1;
    }
}

// Looks for the preamble pilots and measures the frequency error in whole carriers. Each carrier
// is compared with the one 6 above it: only the change of sign counts, so an unknown phase, which
// is nearly equal on both, does not matter. On success freq is corrected, and the caller must
// transform the symbol again.
bool c2_preamble_search(dvbc2_demod_impl* s)
{
    const sigmd_cf32* x = s->spec.data();
    // Sign changes for every shift are computed once: 121 shifts plus 6 * 567 carriers make 3523
    // entries, and the highest index used is 60 + 60 + 3402 = 3522.
    std::vector<uint8_t> b(3523);
    for (int i = 0; i < 3523; ++i) {
        const int c = s->first_bin - 60 + i;
        const sigmd_cf32 u = x[c], v = x[c + 6];
        b[static_cast<size_t>(i)] = (u.re * v.re + u.im * v.im) < 0 ? 1 : 0;
    }
    uint8_t e[kC2RxPilots];
    for (int j = 1; j < kC2RxPilots; ++j)
        e[j] = static_cast<uint8_t>(s->pilot_s.get()[12 + j - 1] ^ s->pilot_s.get()[12 + j]);
    int best_o = 0, best = 1 << 30;
    for (int o = -60; o <= 60; ++o) {
        int mism = 0;
        for (int j = 1; j < kC2RxPilots; ++j)
            mism += b[static_cast<size_t>(60 + o + 6 * (j - 1))] != e[j];
        if (mism < best) {
            best = mism;
            best_o = o;
        }
    }
    // 568 signs are compared. A wrong shift or a data symbol gives about half of them wrong, near
    // 284, so 20 mismatches leave a wide margin for noise.
    if (best > 20)
        return false;
    s->preamble_found = 1;
    s->l1_decoded = 0;
    s->data_index = -1;
    s->preamble_count = 0;
    s->cp_ref_valid = 0;
    // A shift of best_o carriers is best_o / n cycles per sample; 3 carriers are 3 / 4096.
    s->freq += static_cast<float>(best_o) / static_cast<float>(s->n);
    // Where the notches are is unknown until L1 has been decoded, so all continual pilots count
    // for now.
    std::fill(s->cp_flags.begin(), s->cp_flags.end(), 0);
    s->pending_step = s->prev_step = 0;
    return true;
}

// Tracks carrier frequency and sampling rate by the phase each continual pilot has turned since
// the last symbol. The turn common to all pilots is a frequency error, and its slope over the
// carriers is a sampling rate error. The first symbol after the preamble search just stores the
// reference.
void c2_cp_track(dvbc2_demod_impl* s)
{
    double wsum = 0, psum = 0, ksum = 0, kpsum = 0, k2sum = 0;
    for (size_t i = 0; i < s->cp_pos.size(); ++i) {
        if (s->cp_flags[i] & 1)
            continue;
        const int b = s->first_bin + s->cp_pos[i];
        sigmd_cf32 y = s->spec[static_cast<size_t>(b)];
        // Removes the pilot's sign, so that preamble and data pilots can be compared with each
        // other.
        if (s->pilot_s.get()[12 + s->cp_pos[i] / 6])
            y = {-y.re, -y.im};
        if (s->cp_ref_valid) {
            const sigmd_cf32 q = s->cp_prev[i];
            const double cre = double(y.re) * q.re + double(y.im) * q.im;
            const double cim = double(y.im) * q.re - double(y.re) * q.im;
            const double wgt = cre * cre + cim * cim;
            double ph = std::atan2(cim, cre);
            // A moved block start turns bin b by 2 pi b / n for each sample. Without this
            // correction the shift would look like a large rate error.
            if (s->prev_step != 0)
                ph = c2_wrap_phase(static_cast<float>(ph + 2.0 * M_PI * b * s->prev_step / s->n));
            const double k = b - s->n / 2;
            wsum += wgt;
            psum += wgt * ph;
            ksum += k;
            kpsum += k * ph;
            k2sum += k * k;
        }
        s->cp_prev[i] = y;
    }
    if (!s->cp_ref_valid) {
        s->cp_ref_valid = 1;
        return;
    }
    if (wsum <= 0)
        return;
    // Phase turn per symbol for an offset of one cycle per sample. With a guard of 32, a common
    // turn of 0.1 rad is 0.1 / 25937, about 3.9e-6 cycles per sample or 35 Hz at 8 MHz.
    const double t = 2.0 * M_PI * (s->gi + s->n);
    if (!s->p.freq_track_disable)
        s->freq += static_cast<float>((psum / wsum) / t);
    if (!s->p.rate_track_disable && k2sum > 0) {
        // Slope of a line fitted through the phases after their weighted mean is taken off.
        const double slope = (kpsum - ksum * psum / wsum) / k2sum;
        // Half of the measured error is corrected at each symbol, which damps the loop, and the
        // total is held within 1e-4.
        s->rate_offset = std::clamp(static_cast<float>(s->rate_offset - slope / t * s->n * 0.5), -1e-4f, 1e-4f);
        ofdm_input_set_rate_offset(s->input.get(), s->rate_offset);
    }
}

// The decoders borrow the stored record's PLP arrays: point them into the new one
// (the rest of a decoder's entry changes at the frame's first data symbol).
void c2_relink_plps(dvbc2_demod_impl* s)
{
    for (auto& d : s->slices) {
        dvbc2_l1_dslice& e = d->dec.entry;
        // Cleared first, so a slice missing from the new record keeps no pointer into the freed
        // arrays.
        e.plps = nullptr;
        e.num_plp = 0;
        for (int i = 0; i < s->stored.num_dslice; ++i)
            if (s->stored.dslices[i].dslice_id == e.dslice_id) {
                e.plps = s->stored.dslices[i].plps;
                e.num_plp = s->stored.dslices[i].num_plp;
                break;
            }
    }
}

// Acceptance of a parsed record; r's arrays move into the stored record.
void c2_accept(dvbc2_demod_impl* s, dvbc2_l1_part2& r)
{
    dvbc2_l1_part2& st = s->stored;
    // Must be compared before the stored record is freed.
    bool changed = !s->stored_valid || r.start_frequency != st.start_frequency || r.c2_bandwidth != st.c2_bandwidth ||
                   r.reserved_tone != st.reserved_tone || r.num_notch != st.num_notch;
    for (int i = 0; !changed && i < r.num_notch; ++i)
        changed = r.notches[i].start != st.notches[i].start || r.notches[i].width != st.notches[i].width;
    c2_free_stored(s);
    // A plain struct copy that takes over the arrays. The pointers in r are cleared after it, so
    // the caller's c2_l1_free_arrays does not free what is now stored.
    st = r;
    r.dslices = nullptr;
    r.notches = nullptr;
    s->stored_valid = 1;
    c2_relink_plps(s);
    if (!changed) {
        s->geometry_changed = 0;
        return;
    }
    c2_plp_update_all(s, st);
    c2_dslice_update_all(s, st, 1);
    s->geometry_changed = 1;
    for (size_t i = 0; i < s->cp_pos.size(); ++i) {
        const int k = s->window_start + s->cp_pos[i];
        uint8_t f = 0;
        for (int j = 0; j < st.num_notch; ++j) {
            const int a = st.start_frequency + s->dx * st.notches[j].start;
            const int b = st.start_frequency + s->dx * (st.notches[j].start + st.notches[j].width);
            // The edge carriers are not part of the notch. With dx 24, start 10 and width 2, the
            // pilots on carriers 241 to 287 above start_frequency are flagged, those on 240 and
            // 288 are not.
            if (a < k && k < b)
                f = 3;
        }
        s->cp_flags[i] = f;
    }
    // The band starts as the whole signalled system and is cut by notches that lie fully outside
    // the window. If a band edge then coincides with a window edge, there is an edge pilot, and
    // both the estimator and c2_data_symbol are told so by the same comparison.
    int lo = st.start_frequency, hi = st.start_frequency + s->dx * st.c2_bandwidth;
    for (int j = 0; j < st.num_notch; ++j) {
        if (st.notches[j].width == 0)
            continue;
        const int a = st.start_frequency + s->dx * st.notches[j].start;
        const int b = a + s->dx * st.notches[j].width;
        if (b <= s->window_start)
            lo = std::max(lo, b);
        if (a >= s->window_start + kC2RxWindow)
            hi = std::min(hi, a);
    }
    s->band_lo = lo;
    s->band_hi = hi;
    const dvbt_chan_est_setup es{s->dx,
                                 4,
                                 kC2RxWindow,
                                 lo == s->window_start ? 1 : 0,
                                 hi == s->window_start + kC2RxWindow ? 1 : 0,
                                 s->n,
                                 s->first_bin};
    s->est.reset(dvbt_chan_est_init(&es));
}

// Decodes and parses L1 part 2 once its last preamble symbol is in. Any failure goes through
// c2_restart; on success the next symbol is data symbol 0.
void c2_l1_part2_decode(dvbc2_demod_impl* s)
{
    std::fill(s->l1_bits.begin(), s->l1_bits.end(), 0);
    if (c2_l1_decode_cells(s->l1_bits.data(), s->l1_cells.data(), s->l1_w.data(), s->lay, s->l1_ti_mode, s->k_l1,
                           s->l1_dec.get(), s->p.ldpc_max_its) != 0) {
        ++s->l1_crc_failures;
        c2_restart(s);
        return;
    }
    if (s->k_l1 <= 103) {
        c2_restart(s);
        return;
    }
    dvbc2_l1_part2 r{};
    if (c2_l1_parse(&r, s->l1_bits.data(), s->k_l1) != 0) {
        c2_restart(s);
        return;
    }
    c2_accept(s, r);
    c2_l1_free_arrays(&r);
    s->l1_decoded = 1;
    s->data_index = 0;
}

// Estimates the channel from the preamble pilots, equalises the 2840 data cells and collects the
// L1 cells. The first preamble symbol also corrects the timing and carries the header that tells
// how many preamble symbols follow; the last one starts the L1 decoding.
void c2_preamble_symbol(dvbc2_demod_impl* s)
{
    const sigmd_cf32* x = s->spec.data();
    // Amplitude of the preamble pilots, which depends on the guard interval. Dividing by it gives
    // the channel as seen by a data cell.
    const float a = s->guard_code == 0 ? 1.2f : 1.3333334f;
    sigmd_cf32 p[kC2RxPilots];
    for (int i = 0; i < kC2RxPilots; ++i) {
        const sigmd_cf32 v = x[s->first_bin + 6 * i];
        const float f = (s->pilot_s.get()[12 + i] ? -1.0f : 1.0f) / a;
        p[i] = {v.re * f, v.im * f};
    }
    chan_interp_freq(s->interp.get(), s->h.data(), p, 0, kC2RxWindow);
    const bool first = s->preamble_count == 0;
    // Timing check: the channel is turned into an impulse response and its strongest path within
    // 10 samples is moved to 0. The Hamming window keeps side lobes from passing for a path.
    // Placing the carriers from bin 0 instead of first_bin only turns the phases, and just the
    // energy is compared.
    if (first) {
        std::fill(s->impulse.begin(), s->impulse.end(), sigmd_cf32{0, 0});
        for (int i = 0; i <= kC2RxWindow; ++i)
            s->impulse[static_cast<size_t>(i)] = {s->h[static_cast<size_t>(i)].re * s->hamming[static_cast<size_t>(i)],
                                                  s->h[static_cast<size_t>(i)].im * s->hamming[static_cast<size_t>(i)]};
        fft_calc_inplace_reverse(s->fft.get(), s->impulse.data());
        fft_permute_out(s->fft.get(), s->work.data(), s->impulse.data());
        int best_n = 0;
        float best = -1;
        for (int k = -10; k <= 10; ++k) {
            // Negative delays are at the end of the transform: k = -3 reads index 4093.
            const sigmd_cf32 v = s->work[static_cast<size_t>((k + s->n) % s->n)];
            const float e = v.re * v.re + v.im * v.im;
            if (e > best) {
                best = e;
                best_n = k;
            }
        }
        if (best_n != 0) {
            corr_detect_set_param(s->det.get(), -best_n);
            // The detector moves the next block, so the shift is noted for c2_transform and
            // c2_cp_track to correct then.
            s->pending_step = -best_n;
        }
    }
    // data cells, de-interleaved
    const int ws = s->window_start;
    // Number of the window's first data cell within the L1 block, counting the carriers before it
    // less the pilots among them. A start 120 carriers into a block gives 120 - 20 = 100. The
    // count wraps at 2840, so a window over two blocks still fills each position once, as the L1
    // signal repeats with every block.
    int idx = (ws % kC2RxWindow) - (ws % kC2RxWindow) / 6;
    // Even and odd preamble symbols use different interleavers.
    const uint16_t* fi = s->fi2840[s->preamble_count & 1];
    double sum = 0;
    for (int i = 1; i < kC2RxWindow; ++i) {
        if (i % 6 == 0)
            continue;
        const sigmd_cf32 hh = s->h[static_cast<size_t>(i)];
        const float e = hh.re * hh.re + hh.im * hh.im;
        sum += e;
        const sigmd_cf32 y = x[s->first_bin + i];
        // Undoes the scrambling, whose sign depends on the absolute carrier.
        const float sg = s->pilot_w.get()[(ws + i) % 2047] ? -1.0f : 1.0f;
        // A carrier without any estimated channel gives a zero cell with zero weight instead of a
        // division by zero.
        const float inv = e > 0 ? sg / e : 0.0f;
        const int pos = fi[idx];
        s->sym_cells[static_cast<size_t>(pos)] = {(y.re * hh.re + y.im * hh.im) * inv,
                                                  (y.im * hh.re - y.re * hh.im) * inv};
        s->sym_w[static_cast<size_t>(pos)] = e;
        idx = (idx + 1) % 2840;
    }
    // Each weight becomes the cell's power relative to the mean of the symbol, times 1 / (2
    // sigma^2) and a constant, so the receive level cancels out.
    const float scale = sum > 0 ? static_cast<float>(1.0 / (2.0 * s->sigma * s->sigma) * (2840.0 / sum) * 2.5833333)
                                : 0.0f;
    for (float& w : s->sym_w)
        w *= scale;
    if (first) {
        int header;
        if (c2_header_decode(&header, s->sym_cells.data(), s->sym_w.data(), 0) != 0) {
            ++s->l1_header_failures;
            c2_restart(s);
            return;
        }
        // The low two bits are the time-interleaving mode, the rest is the length in steps of 2
        // bits from 32 on. A header of 401 gives mode 1 and 2 * 100 + 32 = 232 bits.
        s->l1_ti_mode = header & 3;
        s->k_l1 = 2 * (header >> 2) + 32;
        // Refuses a layout that the cell buffers cannot hold before anything is copied into them.
        if (dvbc2_dslice_layout(&s->lay, s->k_l1, s->l1_ti_mode) != 0 || s->lay.total_cells > kC2RxL1Cells) {
            ++s->l1_header_failures;
            c2_restart(s);
            return;
        }
    }
    // The first 32 cells of each preamble symbol belong to the header; L1 part 2 follows them.
    const int cps = s->lay.cells_per_symbol;
    std::copy_n(s->sym_cells.begin() + 32, cps, s->l1_cells.begin() + s->preamble_count * cps);
    std::copy_n(s->sym_w.begin() + 32, cps, s->l1_w.begin() + s->preamble_count * cps);
    if (++s->preamble_count == s->lay.nb_preamble_symbols)
        c2_l1_part2_decode(s);
}

// Measures the noise on the continual pilots of data symbol m as the distance between the received
// cell and the estimated channel times the pilot's known value.
void c2_noise_update(dvbc2_demod_impl* s, const sigmd_cf32* cells, int m)
{
    double noise = 0, signal = 0;
    const int sp = (m % 4) * s->dx;
    for (size_t i = 0; i < s->cp_pos.size(); ++i) {
        if (s->cp_flags[i] & 2)
            continue;
        const int k = s->window_start + s->cp_pos[i];
        // In this symbol a scattered pilot falls on the carrier. The channel estimate was made
        // from that same cell, so the difference would show too little noise.
        if (((k % (4 * s->dx)) + 4 * s->dx) % (4 * s->dx) == sp)
            continue;
        const float sg = s->pilot_s.get()[12 + s->cp_pos[i] / 6] ? -2.3333333f : 2.3333333f;
        const sigmd_cf32 y = cells[s->cp_pos[i]], hh = s->est_out[static_cast<size_t>(s->cp_pos[i])];
        const float dr = y.re - sg * hh.re, di = y.im - sg * hh.im;
        noise += double(dr) * dr + double(di) * di;
        signal += double(hh.re) * hh.re + double(hh.im) * hh.im;
    }
    noise /= 1.6666666;
    auto push = [](moving_sum& ms, float v) {
        ms.sum = ms.sum - ms.slots[ms.pos] + v;
        ms.slots[ms.pos] = v;
        ms.pos = (ms.pos + 1) % ms.size;
        ms.fill = std::min(ms.fill + 1, ms.size);
        // A running float sum gathers rounding errors, so moving_sum_reset is called when the
        // counter passes 999999.
        if (++ms.counter > 999999)
            moving_sum_reset(&ms);
    };
    push(s->noise_sum, static_cast<float>(noise));
    push(s->signal_sum, static_cast<float>(signal));
    // Half the noise-to-signal ratio is the variance per real dimension. A ratio of 0.001 gives a
    // deviation of 0.02236, the initial value. With no signal the ratio is 0 and the floor
    // applies.
    const double ratio = s->signal_sum.sum > 0 ? s->noise_sum.sum / s->signal_sum.sum * 0.5 : 0.0;
    s->sigma = std::max(kC2RxSigmaFloor, static_cast<float>(std::sqrt(std::max(ratio, 0.0))));
}

// Per-carrier MER: after 400 data symbols the slices' per-position sums go to their
// window carriers; the plot takes them when it is due.
void c2_mer_carriers(dvbc2_demod_impl* s, const dvbc2_l1_part2& r)
{
    // Counting stops while a finished result waits for the plot; the slices go on summing in the
    // meantime.
    if (!s->car_ready && ++s->car_symbols >= kC2RxMerSymbols) {
        std::fill(s->car_sum.begin(), s->car_sum.end(), 0.0f);
        std::fill(s->car_count.begin(), s->car_count.end(), uint16_t{0});
        for (auto& d : s->slices) {
            c2_dslice& ds = d->dec;
            if (!ds.map || !ds.err_sum)
                continue;
            const int from = s->dx * (ds.entry.tune_pos + ds.entry.offset_left) + r.start_frequency - s->window_start;
            for (int row = 0; row < ds.period_symbols; ++row)
                for (int j = 1; j < ds.n; ++j) {
                    const uint16_t e = ds.map[static_cast<size_t>(row) * static_cast<size_t>(ds.n) + static_cast<size_t>(j)];
                    const int k = from + j;
                    // Pilot and null entries have no cell number and must not be used as an index
                    // into err_sum.
                    if (e >= DVBC2_CELL_PILOT || k < 0 || k > kC2RxWindow)
                        continue;
                    s->car_sum[static_cast<size_t>(k)] += ds.err_sum[e];
                    // The counter is 16 bits wide and stops at 65535 instead of wrapping.
                    const int n = s->car_count[static_cast<size_t>(k)] + ds.err_count[e];
                    s->car_count[static_cast<size_t>(k)] = static_cast<uint16_t>(std::min(n, 65535));
                }
            std::fill(ds.err_sum, ds.err_sum + ds.period_cells, 0.0f);
            std::fill(ds.err_count, ds.err_count + ds.period_cells, uint16_t{0});
        }
        s->car_symbols = 0;
        s->car_ready = 1;
    }
    plot_channel* pc = s->plot->mer_plot;
    const int64_t now = s->input->count;
    if (!s->car_ready || !pc || now < pc->next_time)
        return;
    sigmd_plot_write_mer(s->plot.get(), s->car_sum.data(), s->car_count.data(), now, s->n, kC2RxWindow + 1, 1.0f);
    pc->next_time = now + pc->period;
    s->car_ready = 0;
}

// Collects the pilots of data symbol l for the channel estimator and passes the symbol it gives
// back through the slice decoders. That symbol may be an earlier one, as the estimator works
// across symbols.
void c2_data_symbol(dvbc2_demod_impl* s)
{
    const int l = s->data_index;
    const dvbc2_l1_part2& r = s->stored;
    const int ws = s->window_start;
    sigmd_cf32* x = s->spec.data();
    sigmd_cf32* win = x + s->first_bin;
    const int p4 = 4 * s->dx;
    const int phase_carrier = (l % 4) * s->dx;
    // narrow notches: the scattered pilot inside takes the nearer edge's value
    for (int i = 0; i < r.num_notch; ++i) {
        const int wd = s->dx * r.notches[i].width;
        if (wd < 1 || wd > 48)
            continue;
        const int a = r.start_frequency + s->dx * r.notches[i].start, b = a + wd;
        // First carrier above a that is a scattered pilot in this symbol. With dx 24, l = 1 and a
        // = 4800 the pilots are at 24 modulo 96, so it is 4824. For b = 4848 both edges are
        // equally near and a is taken.
        int pc = a + 1 + ((phase_carrier - (a + 1)) % p4 + p4) % p4;
        const int edge = pc - a <= b - pc ? a : b;
        if (pc < b && pc >= ws && pc <= ws + kC2RxWindow && edge >= ws && edge <= ws + kC2RxWindow) {
            sigmd_cf32 v = win[edge - ws];
            // The copied value must carry the sign expected at its new place, because the pilot
            // collection below removes that sign again.
            if (c2_polarity(s, edge) != c2_polarity(s, pc))
                v = {-v.re, -v.im};
            win[pc - ws] = v;
        }
    }
    if (!s->est)
        return;
    // The estimator's own pilot buffer. It is filled in rising carrier order: the left edge pilot,
    // the scattered pilots, the right edge pilot.
    sigmd_cf32* slot = dvbt_chan_est_pilots(s->est.get());
    int count = 0;
    const int first_sp = ws + ((phase_carrier - ws) % p4 + p4) % p4;
    auto pilot = [&](int k) {
        // The factor is 3 / 7, as pilots in data symbols are sent at 7 / 3 of the cell amplitude.
        const float f = c2_polarity(s, k) ? -0.42857143f : 0.42857143f;
        slot[count++] = {win[k - ws].re * f, win[k - ws].im * f};
    };
    // Edge pilots are added just where the signal ends exactly at the window edge and no scattered
    // pilot is there already, otherwise the carrier would be counted twice.
    if (s->band_lo == ws && first_sp > ws)
        pilot(ws);
    int last_sp = first_sp;
    for (int k = first_sp; k <= ws + kC2RxWindow; k += p4) {
        pilot(k);
        last_sp = k;
    }
    if (s->band_hi == ws + kC2RxWindow && last_sp < ws + kC2RxWindow)
        pilot(ws + kC2RxWindow);
    int m = 0, shift = 0;
    // Pilot phase relative to the window, in grid steps. With dx 12, window start 9660 and l = 2
    // it is (2 - 805) modulo 4 = 1, so the first scattered pilot is 12 carriers into the window.
    // The added 4 keeps the result from being negative.
    const int y = ((l - ws / s->dx) % 4 + 4) % 4;
    const sigmd_cf32* cells =
        dvbt_chan_est(s->est.get(), s->est_out.data(), &m, &shift, win, y, count, l, s->prev_step);
    // No symbol may be ready yet. From here on m, the index of the symbol that came out, counts
    // and not l.
    if (cells) {
        if (s->noise_est)
            c2_noise_update(s, cells, m);
        // The first data symbol of a frame is where slice and PLP changes take effect, unless
        // c2_accept has already applied them.
        if (m == 0 && !s->geometry_changed) {
            c2_plp_update_all(s, r);
            c2_dslice_update_all(s, r, 0);
        }
        for (auto& d : s->slices)
            if (m == 0 || (d->dec.entry.type == 1 && d->dec.period_symbols > 0 && m % d->dec.period_symbols == 0))
                d->aligned = 1;
        for (auto& d : s->slices) {
            c2_dslice& ds = d->dec;
            if (!d->aligned)
                continue;
            // First window carrier of the slice. c2_plp_state_get has checked that the slice lies
            // within the window, so the indices below stay in range.
            const int from = s->dx * (ds.entry.tune_pos + ds.entry.offset_left) + r.start_frequency - ws;
            const int nn = ds.n;
            double sum = 0;
            for (int j = 0; j < nn; ++j) {
                const sigmd_cf32 hh = s->est_out[static_cast<size_t>(from + j)], yy = cells[from + j];
                const float e = hh.re * hh.re + hh.im * hh.im;
                const float inv = e > 0 ? 1.0f / e : 0.0f;
                s->slice_cells[static_cast<size_t>(j)] = {(yy.re * hh.re + yy.im * hh.im) * inv,
                                                          (yy.im * hh.re - yy.re * hh.im) * inv};
                s->slice_w[static_cast<size_t>(j)] = e;
                sum += e;
            }
            // Same rule as for the preamble weights, but relative to the mean power of this slice.
            const float sc = sum > 0 ? static_cast<float>(nn / sum / (2.0 * s->sigma * s->sigma) * 2.5833333) : 0.0f;
            for (int j = 0; j < nn; ++j)
                s->slice_w[static_cast<size_t>(j)] *= sc;
            C2SliceCtx ctx{s, d.get()};
            ds.mer_mode = s->mer_mode;
            c2_dslice_symbol(&ds, s->slice_cells.data(), s->slice_w.data(), m, c2_fecframe, &ctx);
        }
        if (s->mer_mode == 2)
            c2_mer_carriers(s, r);
    }
}

// Handles one symbol block of guard interval and useful part, in acquisition as well as in
// reception.
void c2_symbol(dvbc2_demod_impl* s, const sigmd_cf32* sym)
{
    // A shift requested during the last symbol has moved this very block.
    s->prev_step = s->pending_step;
    s->pending_step = 0;
    if (!s->preamble_found)
        c2_timing_vote(s, sym);
    c2_transform(s, sym);
    if (!s->preamble_found) {
        if (!c2_preamble_search(s))
            return;
        // The search corrected freq by whole carriers, so the spectrum has to be computed again
        // before its pilots can be used.
        c2_transform(s, sym);
    }
    c2_cp_track(s);
    if (s->data_index != -1) {
        c2_data_symbol(s);
        // After the last data symbol of the signalled frame length, the next symbol is taken as
        // the first of a new preamble, without a new search.
        if (s->data_index != -1 && ++s->data_index >= s->stored.c2_frame_length) {
            s->data_index = -1;
            s->preamble_count = 0;
        }
    } else {
        c2_preamble_symbol(s);
    }
    if (s->plot)
        sigmd_plot_flush(s->plot.get(), s->input->count);
}

// Receives resampled input of any length. The detector keeps partial symbols between calls and
// returns a block whenever one is complete.
void c2_input_cb(void* opaque, const sigmd_cf32* const* channels, int count)
{
    auto* s = static_cast<dvbc2_demod_impl*>(opaque);
    const sigmd_cf32* x = channels[0];
    if (s->plot)
        sigmd_plot_write_spectrum(s->plot.get(), x, count, s->input->count);
    while (count > 0) {
        const sigmd_cf32* block = nullptr;
        const int used = corr_detect_process(s->det.get(), &block, x, count);
        x += used;
        count -= used;
        if (!block) {
            // Neither input taken nor a block returned: leaving here prevents an endless loop.
            if (used == 0)
                break;
            continue;
        }
        // The first block after a start or restart fixes what depends on the guard interval: code
        // 0 gives 4096 / 128 = 32 samples and pilot step 24, code 1 gives 64 samples and step 12.
        if (!s->sym_sync) {
            s->guard_code = corr_detect_get_position(s->det.get());
            s->gi = s->n >> (7 - s->guard_code);
            // Just the centre carrier's remainder modulo n / gi matters for the turn over a guard
            // interval; the small number keeps the float phase exact.
            s->centre_step = s->p.centre_phase ? s->centre_carrier % (1 << (7 - s->guard_code)) : 0;
            s->preamble_found = 0;
            s->dx = s->guard_code == 0 ? 24 : 12;
            s->freq = s->p.freq_track_disable ? 0.0f : corr_detect_get_value(s->det.get());
            s->phase = 0;
            s->sym_sync = 1;
        }
        c2_symbol(s, block);
    }
}

// Used by the public functions, which could be handed an instance of another demodulator class.
dvbc2_demod_impl* c2_impl(sigmd_demod_instance* inst, const char* fn)
{
    if (inst->dc != dvbc2_demodulator)
        sigmd_assert_fail("s1->dc == dvbc2_demodulator", __FILE__, __LINE__, fn);
    return reinterpret_cast<dvbc2_demod*>(inst)->impl;
}

}  // namespace

// Jobs are ended before anything else, as workers still use the ring slots, decoder sets and
// tables. Their frames are not delivered.
dvbc2_demod_impl::~dvbc2_demod_impl()
{
    while (ring_pending > 0) {
        C2Job& j = ring[static_cast<size_t>(ring_read)];
        sigmd_job_end(j.job);
        ring_read = (ring_read + 1) % static_cast<int>(ring.size());
        --ring_pending;
    }
    states.clear();
    slices.clear();
    c2_l1_free_arrays(&stored);
    for (uint16_t* t : {fi2840[0], fi2840[1], fi3408[0], fi3408[1]})
        sigmd_free(t);
    moving_sum_end(&noise_sum);
    moving_sum_end(&signal_sum);
}

void dvbc2_demod_default_params(void* params)
{
    auto* p = static_cast<dvbc2_demod_params*>(params);
    p->h.threads = 1;
    p->h.sample_rate = 9142857.0f;
    p->h.sample_format = SIGMD_SAMPLE_CF32;
    p->h.mer_enable = 1;
    p->bandwidth_mhz = 8;
    p->centre_frequency = 490017856.0f;
    p->centre_phase = 1;
    p->ldpc_max_its = 30;
    p->fft_size = 4096;
    p->first_bin = 344;
    p->noise_sigma = kC2RxSigmaFloor;
}

namespace {

// d->impl is read before either object is freed; both go when the function returns.
void c2_close(sigmd_demod_instance* inst)
{
    auto* d = reinterpret_cast<dvbc2_demod*>(inst);
    std::unique_ptr<dvbc2_demod_impl> owner(d->impl);
    std::unique_ptr<dvbc2_demod> self(d);
}

// Checks the parameters, then builds the receiver. The object is held by a unique_ptr until the
// end, so each early return frees what has been set up so far.
sigmd_demod_instance* c2_open(const sigmd_demod_class* dc, void* params)
{
    const auto* p = static_cast<const dvbc2_demod_params*>(params);
    if (p->fft_size != 4096)
        return sigmd_fail_null(SIGMD_E_PARAM, "fft_size", "FFT size %d: 4096", p->fft_size);
    // The preamble search reads from 60 bins below first_bin, so the window needs room on both
    // sides. With 4096 bins the range is 72 to 543.
    if (p->first_bin < 72 || p->first_bin + 3552 >= p->fft_size)
        return sigmd_fail_null(SIGMD_E_PARAM, "first_bin", "first bin %d: 72 .. fft_size - 3553", p->first_bin);
    if (p->bandwidth_mhz <= 0)
        return sigmd_fail_null(SIGMD_E_PARAM, "bandwidth_mhz", "bandwidth %d MHz: 1 or more", p->bandwidth_mhz);
    if (p->guard_fixed && (p->guard_code < 0 || p->guard_code > 1))
        return sigmd_fail_null(SIGMD_E_PARAM, "guard_code", "guard code %d: 0 or 1 with guard_fixed", p->guard_code);
    if (p->ldpc_max_its < 1)
        return sigmd_fail_null(SIGMD_E_PARAM, "ldpc_max_its", "%d LDPC iterations: 1 or more", p->ldpc_max_its);
    if (p->ldpc_its_allowance < 0)
        return sigmd_fail_null(SIGMD_E_PARAM, "ldpc_its_allowance", "iteration allowance %d: 0 or more",
                               p->ldpc_its_allowance);
    auto s = std::make_unique<dvbc2_demod_impl>();
    s->p = *p;
    s->mer_mode = p->h.mer_enable ? 1 : 0;
    s->n = p->fft_size;
    s->first_bin = p->first_bin;
    s->ofdm_rate = static_cast<float>(p->bandwidth_mhz * 1142857.142857143);
    // Absolute number of the tuned carrier. 490017856 Hz divided by a spacing of 2232.14 Hz gives
    // 219528.
    const long carrier = std::lround(double(p->centre_frequency) / (double(s->ofdm_rate) / 4096.0));
    // Rounded to the nearest multiple of 12, so that window carrier 0 is a preamble pilot. For
    // carrier 219528 and first bin 344 it is 217830 / 12 * 12 = 217824, which puts the centre back
    // on 219528.
    s->window_start = static_cast<int>((s->first_bin + carrier - s->n / 2 + 6) / 12 * 12);
    s->centre_carrier = s->window_start - s->first_bin + s->n / 2;
    // The pilot table starts 72 carriers below the window, and a negative carrier has no sequence.
    if (s->window_start < 72)
        return sigmd_fail_null(SIGMD_E_PARAM, "centre_frequency", "the tuning window starts below carrier 72");

    const ofdm_input_config ic{p->h.sample_rate, p->h.sample_format, 1, p->h.if_freq, s->ofdm_rate,
                               p->rate_track_disable ? 0 : 1, 0, 0, s.get(), c2_input_cb};
    s->input.reset(ofdm_input_init(&ic));
    corr_detect_config cc{};
    cc.count = 1;
    cc.candidate[0].fft_size = s->n;
    cc.candidate[0].guard_count = 2;
    cc.candidate[0].guard[0] = s->n / 128;
    cc.candidate[0].guard[1] = s->n / 64;
    cc.candidate[0].code[0] = 0;
    cc.candidate[0].code[1] = 1;
    cc.period = 1000000;
    cc.window = 250000;
    if (p->guard_fixed) {
        cc.preset = 1;
        cc.preset_candidate = 0;
        cc.preset_guard = p->guard_code;
    }
    s->det.reset(corr_detect_init(&cc));
    s->fft.reset(fft_init(s->n, 0));
    s->interp.reset(chan_interp_init(0, 6, 1));
    if (!s->input)
        return ofdm_front_input_refused(&p->h, s->ofdm_rate);
    if (!s->det || !s->fft || !s->interp)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C2 receiver's detector and FFT");
    s->work.assign(static_cast<size_t>(s->n), sigmd_cf32{0, 0});
    s->spec.assign(static_cast<size_t>(s->n), sigmd_cf32{0, 0});
    s->impulse.assign(static_cast<size_t>(s->n), sigmd_cf32{0, 0});
    s->h.assign(kC2RxWindow + 1, sigmd_cf32{0, 0});
    s->est_out.assign(kC2RxWindow + 1, sigmd_cf32{0, 0});
    s->slice_cells.assign(kC2RxWindow + 1, sigmd_cf32{0, 0});
    s->slice_w.assign(kC2RxWindow + 1, 0.0f);
    s->hamming.resize(kC2RxWindow + 1);
    for (int i = 0; i <= kC2RxWindow; ++i)
        s->hamming[static_cast<size_t>(i)] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * M_PI * i / kC2RxWindow));
    uint8_t *w, *pn, *seq;
    // 593 pilots: the 569 of the window and 12 more on either side.
    if (dvbc2_build_pilot_sequences(&w, &pn, &seq, s->window_start - 72, 593) != 0)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C2 receiver's tables and decoders");
    s->pilot_w.reset(w);
    s->pilot_pn.reset(pn);
    s->pilot_s.reset(seq);
    if (dvbc2_build_freq_interleaver(s->fi2840, 2840) != 0 || dvbc2_build_freq_interleaver(s->fi3408, 3408) != 0)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C2 receiver's tables and decoders");
    s->l1_cells.assign(kC2RxL1Cells, sigmd_cf32{0, 0});
    s->l1_w.assign(kC2RxL1Cells, 0.0f);
    s->sym_cells.assign(2840, sigmd_cf32{0, 0});
    s->sym_w.assign(2840, 0.0f);
    s->l1_bits.assign(32802 / 8 + 16, 0);
    dvbs2_crc8_once();
    s->bb_prbs.resize(7274);
    bb_prbs_generate(s->bb_prbs.data(), 7274);
    s->l1_dec.reset(dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &dvbs2_ldpc_codes[DVBS2_RATE_1_2_SHORT]));
    if (!s->l1_dec)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C2 receiver's tables and decoders");
    // The window may lie across two L1 blocks, so positions of the block it starts in and of the
    // next are tried. A window starting 3120 into a block takes 5 pilots from the first and 25
    // from the second.
    for (int o = 0; o <= kC2RxWindow; o += kC2RxWindow)
        for (int pos : kC2RxCpPositions) {
            const int k = (s->window_start / kC2RxWindow) * kC2RxWindow + pos + o;
            if (k >= s->window_start && k <= s->window_start + kC2RxWindow)
                s->cp_pos.push_back(k - s->window_start);
        }
    s->cp_flags.assign(s->cp_pos.size(), 0);
    s->cp_prev.assign(s->cp_pos.size(), sigmd_cf32{0, 0});
    const int ncp = std::max<int>(1, static_cast<int>(s->cp_pos.size()));
    // Symbols in the moving sums, chosen so that about 1000 pilots are averaged: 30 pilots give 34
    // symbols.
    s->noise_w = (ncp + 999) / ncp;
    s->noise_est = p->noise_fixed ? 0 : 1;
    s->sigma_init = p->noise_fixed ? p->noise_sigma : kC2RxSigmaInit;
    s->sigma = s->sigma_init;
    if (s->noise_est &&
        (moving_sum_init(&s->noise_sum, s->noise_w) != 0 || moving_sum_init(&s->signal_sum, s->noise_w) != 0))
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C2 receiver's tables and decoders");
    const int threads = std::max(p->h.threads, 1);
    // The caller's thread counts as one of the threads, so one worker fewer is started; with 1
    // there are none.
    s->queue.reset(sigmd_job_queue_init(threads - 1));
    if (!s->queue)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C2 receiver's tables and decoders");
    // one set per worker and one for the caller's thread, which decodes while it waits
    s->sets.resize(static_cast<size_t>(threads));
    for (C2DecoderSet& set : s->sets)
        for (int f = 0; f < 2; ++f)
            for (int c = 0; c < 5; ++c) {
                // All decoders are created here, so a PLP that changes its code needs no
                // allocation during reception.
                set.dec[f][c].reset(dvbs2_fec_decode_init(DVBS2_FEC_SIMD, c2_plp_code(f, c + 1)));
                if (!set.dec[f][c])
                    return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C2 receiver's tables and decoders");
            }
    s->ring.resize(static_cast<size_t>(std::max(threads, 41)));
    s->plot.reset(sigmd_plot_init(p->h.plot_cb, p->h.opaque, static_cast<int>(p->h.sample_rate),
                                  static_cast<int>(s->ofdm_rate)));
    if (!s->plot)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C2 receiver's tables and decoders");
    auto d = std::make_unique<dvbc2_demod>();
    d->dc = dc;
    d->impl = s.release();
    // d is released only after the last step that can fail.
    d->impl->self = d.get();
    return reinterpret_cast<sigmd_demod_instance*>(d.release());
}

int c2_write(sigmd_demod_instance* inst, const void* samples, int length)
{
    dvbc2_demod_impl* s = reinterpret_cast<dvbc2_demod*>(inst)->impl;
    ofdm_input_write(s->input.get(), samples, length);
    return sigmd_demod_bytes_taken(length, s->p.h.sample_format);
}

int c2_reserved(sigmd_demod_instance*)
{
    return 0;
}

// Registers a request and returns it as the handle. Decoding starts when c2_plp_update_all next
// runs, at a frame's first data symbol or on a changed L1. Null for an id outside 0 to 255 (the
// cast turns negative ids into large ones) or if the PLP is already open.
void* c2_plp_open(sigmd_demod_instance* inst, int output_id, int plp_id, int mode)
{
    dvbc2_demod_impl* s = reinterpret_cast<dvbc2_demod*>(inst)->impl;
    if (static_cast<unsigned>(plp_id) > 255)
        return nullptr;
    for (const auto& r : s->requests)
        if (r->plp_id == plp_id)
            return nullptr;
    auto r = std::make_unique<C2Request>();
    r->output_id = output_id;
    r->plp_id = plp_id;
    r->mode = mode;
    s->requests.push_back(std::move(r));
    return s->requests.back().get();
}

// Outputs point to their request, so they are removed first, on each PLP, since a common PLP may
// carry one too. A state left without a request stays until the next c2_plp_update_all ends it.
void c2_plp_close(sigmd_demod_instance* inst, void* request)
{
    dvbc2_demod_impl* s = reinterpret_cast<dvbc2_demod*>(inst)->impl;
    for (auto& st : s->states)
        for (size_t i = 0; i < st->outputs.size();)
            if (st->outputs[i]->request == request)
                st->outputs.erase(st->outputs.begin() + static_cast<std::ptrdiff_t>(i));
            else
                ++i;
    for (auto it = s->requests.begin(); it != s->requests.end(); ++it)
        if (it->get() == request) {
            s->requests.erase(it);
            return;
        }
}

plot_channel* c2_plot_open(sigmd_demod_instance* inst, const plot_request* rq)
{
    dvbc2_demod_impl* s = reinterpret_cast<dvbc2_demod*>(inst)->impl;
    // Type 5 is the constellation plot, keyed by PLP id. Type 4 is the MER per carrier, which is
    // refused when MER measurement is off.
    if (rq->type > 6 || rq->type < 0 || (rq->type == 5 && rq->sub == 1) || (rq->type == 4 && s->mer_mode == 0))
        return nullptr;
    plot_channel* pc = sigmd_plot_chan_open(s->plot.get(), rq);
    if (pc && rq->type == 5)
        for (auto& st : s->states)
            if (st->entry.plp_id == rq->key && !st->constellation)
                st->constellation = pc;
    if (pc && rq->type == 4) {
        // The arrays must be allocated before mer_mode becomes 2, the value that makes
        // c2_data_symbol fill them.
        s->car_sum.assign(kC2RxWindow + 1, 0.0f);
        s->car_count.assign(kC2RxWindow + 1, 0);
        s->car_symbols = 0;
        s->car_ready = 0;
        s->mer_mode = 2;
    }
    return pc;
}

// Undoes c2_plot_open. All pointers to the channel are cleared before it is closed, since
// c2_fec_job_submit writes to the constellation channel it finds in the state.
void c2_plot_close(sigmd_demod_instance* inst, plot_channel* pc)
{
    dvbc2_demod_impl* s = reinterpret_cast<dvbc2_demod*>(inst)->impl;
    if (pc && pc->request.type == 5)
        for (auto& st : s->states)
            if (st->constellation == pc)
                st->constellation = nullptr;
    if (pc && pc->request.type == 4) {
        // Back to 1 and not 0: a MER plot can be opened only when MER measurement is on.
        s->mer_mode = 1;
        s->car_sum.clear();
        s->car_sum.shrink_to_fit();
        s->car_count.clear();
        s->car_count.shrink_to_fit();
    }
    sigmd_plot_chan_close(s->plot.get(), pc);
}

const sigmd_demod_class dvbc2_class = {
    sizeof(dvbc2_demod_params), dvbc2_demod_default_params, c2_open,      c2_write,     nullptr,       c2_close,
    c2_reserved,                c2_plp_open,                c2_plp_close, c2_plot_open, c2_plot_close,
};

}  // namespace

const sigmd_demod_class* const dvbc2_demodulator = &dvbc2_class;

// Fills in a snapshot. Fields after the state check are set only in state 3 and stay zero
// otherwise.
void dvbc2_demod_get_info(sigmd_demod_instance* inst, dvbc2_demod_info* info)
{
    dvbc2_demod_impl* s = c2_impl(inst, "dvbc2_demod_get_info");
    std::memset(info, 0, sizeof *info);
    // 0 searching for symbols, 1 searching for the preamble, 2 waiting for L1, 3 receiving.
    info->state = !s->sym_sync ? 0 : !s->preamble_found ? 1 : !s->l1_decoded ? 2 : 3;
    info->restarts = s->restarts;
    info->l1_header_failures = s->l1_header_failures;
    info->l1_crc_failures = s->l1_crc_failures;
    info->rate_offset = s->rate_offset;
    info->freq_offset_hz = s->freq * s->ofdm_rate;
    info->guard_code = s->guard_code;
    if (info->state != 3)
        return;
    if (s->noise_est && s->signal_sum.fill > 0 && s->noise_sum.sum > 0) {
        info->mer = static_cast<float>(10.0 * std::log10(s->signal_sum.sum / s->noise_sum.sum));
        info->mer_valid = 1;
    }
    // Position in the whole frame, with the preamble symbols counted before the data symbols.
    info->symbol_index = s->data_index < 0 ? s->preamble_count : s->lay.nb_preamble_symbols + s->data_index;
    info->frame_symbols = s->lay.nb_preamble_symbols + s->stored.c2_frame_length;
    if (!s->slices.empty())
        info->header_errors = s->slices.front()->dec.header_errors;
    const size_t n = s->states.size();
    // A new array for each call; the demodulator keeps no pointer to it. If there is no memory,
    // nb_plps stays 0.
    auto* recs = static_cast<dvbc2_plp_info*>(sigmd_mallocz(sizeof(dvbc2_plp_info) * std::max<size_t>(n, 1)));
    if (!recs)
        return;
    for (size_t i = 0; i < n; ++i) {
        const C2PlpState& st = *s->states[i];
        dvbc2_plp_info& r = recs[i];
        r.plp_id = st.entry.plp_id;
        if (st.dslice_type == 0) {
            r.fec_type = st.entry.plp_fec_type;
            r.plp_mod = st.entry.plp_mod;
            r.plp_cod = st.entry.plp_cod;
            r.last_bit = -1;
        } else if (st.decoded > 0) {
            r.fec_type = st.fec_type;
            r.plp_mod = st.plp_mod;
            r.plp_cod = st.plp_cod;
            r.last_bit = st.last_bit;
        } else {
            r.fec_type = r.plp_mod = r.plp_cod = r.last_bit = -1;
        }
        r.decoded = st.decoded;
        r.failed = st.failed;
        r.its_frames = st.its_frames;
        r.its_sum = st.its_sum;
        r.its_min = st.its_min;
        r.its_max = st.its_max;
        r.bits_checked = st.bits_checked;
        r.bit_errors = st.bit_errors;
        r.corrected_frames = st.corrected_frames;
        r.corrected_sum = st.corrected_sum;
        r.corrected_max = st.corrected_max;
        r.mer_valid = st.mer_valid;
        r.mer = st.mer;
        if (!st.outputs.empty() && st.outputs.front()->ts) {
            bbframe_ts_stats ts;
            bbframe_ts_get_stats(st.outputs.front()->ts.get(), &ts);
            std::memcpy(&r.ts, &ts, sizeof ts);
        }
    }
    info->nb_plps = static_cast<int32_t>(n);
    info->plps = recs;
}

// Gives a copy, so the result does not change when the next preamble replaces the stored record.
// Null until an L1 record has been accepted since the last restart.
dvbc2_l1_part2* dvbc2_demod_get_L1(sigmd_demod_instance* inst)
{
    dvbc2_demod_impl* s = c2_impl(inst, "dvbc2_demod_get_L1");
    if (!s->stored_valid || !s->l1_decoded)
        return nullptr;
    return c2_l1_copy(&s->stored);
}

// Bit 0 of flags clears the receiver's counters, bit 1 the frame and error counters, bit 2 the
// iteration counters and bit 3 the TS statistics. The last three apply to one PLP, or to all with
// plp_id -1.
void dvbc2_demod_reset_info(sigmd_demod_instance* inst, int flags, int plp_id)
{
    dvbc2_demod_impl* s = c2_impl(inst, "dvbc2_demod_reset_info");
    if (flags & 1) {
        s->restarts = s->l1_header_failures = s->l1_crc_failures = 0;
        for (auto& d : s->slices)
            d->dec.header_errors = 0;
    }
    for (auto& st : s->states) {
        if (plp_id != -1 && st->entry.plp_id != plp_id)
            continue;
        if (flags & 2) {
            st->decoded = st->failed = st->bits_checked = st->bit_errors = 0;
            st->corrected_frames = st->corrected_sum = 0;
            st->corrected_max = 0;
        }
        if (flags & 4) {
            st->its_frames = st->its_sum = 0;
            // -1 and not 0, as c2_deliver takes a negative minimum as none yet.
            st->its_min = st->its_max = -1;
        }
        if (flags & 8)
            for (auto& o : st->outputs)
                if (o->ts)
                    bbframe_ts_reset_stats(o->ts.get());
    }
}
