// The OFDM input stage beside the writing thread: on the job queue's workers in
// ranges of a write, or on a thread of its own.
#include <time.h>

#include <algorithm>
#include <cstring>

#include "core/job.h"
#include "core/utils.h"
#include "dsp/iftobb.h"
#include "dsp/resampler.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace {

// about 130000 samples at the working rate: the stage can convert a write of a few
// symbols while the symbol processing is busy with one
constexpr int kSlots = 64;
constexpr int kBatch = 4;

// input samples per range of a write on the workers: 16 to a write of 65536, each
// some 20 us of work
constexpr int kRange = 4096;
// input samples converted at a time: the outputs of a longer write are passed on in
// parts of whole pieces, so that their buffer stays within 1 MB a channel
constexpr int kMostSamples = 131072;
// how long the writer polls for a range a worker is converting before it sleeps
constexpr int kPollNs = 50000;

/// A slot of the piece FIFO: this header, then the samples of each channel.
struct piece_header {
    int32_t count;  ///< samples per channel; -1 ends the write
    int32_t taken;  ///< end of a write: what ofdm_input_push returned
    int32_t pad[2];  ///< the samples start 16-byte aligned
};

struct pipe_request {
    const void* channels[OFDM_INPUT_MAX_CHANNELS];
    int32_t length;
    uint32_t fp_mode;  ///< the writing thread's floating-point mode
};

uint32_t fp_mode()
{
#if defined(__x86_64__) || defined(__i386__)
    return _mm_getcsr();
#else
    return 0;
#endif
}

void set_fp_mode([[maybe_unused]] uint32_t mode)
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(mode);
#endif
}

}  // namespace

struct ofdm_input_pipe {
    ofdm_input* input;
    ofdm_input_cb callback;  ///< the stage's own, called on the writing thread
    void* opaque;
    int32_t channels;
    int32_t capacity;  ///< samples per channel in a slot
    size_t slot_bytes;
    sync_fifo* requests;
    sync_fifo* pieces;
    pthread_t thread;
    int32_t started;
    int32_t inline_stage;  ///< the stage only passes samples on: no thread
    // with a job queue, a write cut into ranges instead of the thread
    sigmd_job_queue* queue;
    int32_t slots;             ///< the queue's workers, then the writing thread
    interp_filter** filters;   ///< slots x channels: each thread's interpolators
    sigmd_cf32** scratch;      ///< slots x channels: each thread's input samples
    sigmd_cf32* out[OFDM_INPUT_MAX_CHANNELS];  ///< the write's outputs
    int32_t out_size;
    ofdm_input_split split;
    uint32_t write_mode;  ///< the writing thread's floating-point mode
    int32_t ranges;
    int32_t next_range;  ///< atomic: the first range nobody has taken
    int32_t* done;       ///< per range; atomic, set under the lock
    int32_t done_size;
    int32_t waiting;  ///< the writer sleeps on the condition
    pthread_mutex_t lock;
    pthread_cond_t cond;
};

namespace {

sigmd_cf32* slot_samples(const ofdm_input_pipe* p, void* slot, int channel)
{
    return reinterpret_cast<sigmd_cf32*>(static_cast<uint8_t*>(slot) + sizeof(piece_header)) +
           static_cast<size_t>(channel) * static_cast<size_t>(p->capacity);
}

bool put_slot(ofdm_input_pipe* p, const piece_header& h, const sigmd_cf32* const* channels, int from)
{
    void* slot = nullptr;
    if (sync_fifo_get_write_ptr(p->pieces, &slot, true) < 1)
        return false;
    std::memcpy(slot, &h, sizeof h);
    for (int c = 0; c < p->channels && h.count > 0; ++c)
        std::memcpy(slot_samples(p, slot, c), channels[c] + from, sizeof(sigmd_cf32) * static_cast<size_t>(h.count));
    sync_fifo_write_done(p->pieces, 1);
    return true;
}

// The stage's callback on the pipe's thread: the piece goes into a slot. The stages
// the pipe runs give pieces that fit one; a longer one would go on in parts.
void pipe_piece(void* opaque, const sigmd_cf32* const* channels, int count)
{
    auto* p = static_cast<ofdm_input_pipe*>(opaque);
    for (int from = 0; from < count;) {
        const int n = std::min(count - from, p->capacity);
        const piece_header h{n, 0, {}};
        if (!put_slot(p, h, channels, from))
            return;
        from += n;
    }
}

void* pipe_thread(void* arg)
{
    auto* p = static_cast<ofdm_input_pipe*>(arg);
    for (;;) {
        void* e = nullptr;
        if (sync_fifo_get_read_ptr(p->requests, &e, true) < 1)
            break;
        const pipe_request r = *static_cast<const pipe_request*>(e);
        sync_fifo_read_done(p->requests, 1);
        // the stage converts as it would on the writing thread
        set_fp_mode(r.fp_mode);
        const int taken = ofdm_input_push(p->input, r.channels, r.length);
        if (!put_slot(p, piece_header{-1, taken, {}}, nullptr, 0))
            break;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// A write in ranges on the job queue

int take_range(ofdm_input_pipe* p)
{
    const int r = __atomic_fetch_add(&p->next_range, 1, __ATOMIC_RELAXED);
    return r < p->ranges ? r : -1;
}

void run_range(ofdm_input_pipe* p, int slot, int r)
{
    const int from = r * kRange, to = std::min(from + kRange, p->split.samples);
    // a worker converts as the writing thread would, then goes back to its own mode
    const uint32_t mode = fp_mode();
    set_fp_mode(p->write_mode);
    const size_t at = static_cast<size_t>(slot) * static_cast<size_t>(p->channels);
    ofdm_input_split_run(p->input, &p->split, from, to, p->filters + at, p->scratch + at, p->out);
    set_fp_mode(mode);
    pthread_mutex_lock(&p->lock);
    __atomic_store_n(&p->done[r], 1, __ATOMIC_RELEASE);
    if (p->waiting)
        pthread_cond_broadcast(&p->cond);
    pthread_mutex_unlock(&p->lock);
}

// A part of the write's job: whichever range is next, if the writer has left one.
int range_job(void* arg, int worker, int)
{
    auto* p = static_cast<ofdm_input_pipe*>(arg);
    const int r = take_range(p);
    if (r >= 0)
        run_range(p, worker, r);
    return 0;
}

bool range_done(ofdm_input_pipe* p, int r)
{
    return __atomic_load_n(&p->done[r], __ATOMIC_ACQUIRE) != 0;
}

int64_t iftobb_pipe_now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Waits for a range a worker has taken: it is due within microseconds.
void wait_range(ofdm_input_pipe* p, int r)
{
    const int64_t end = iftobb_pipe_now_ns() + kPollNs;
    do {
        for (int i = 0; i < 16; ++i) {
            if (range_done(p, r))
                return;
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#endif
        }
    } while (iftobb_pipe_now_ns() < end);
    pthread_mutex_lock(&p->lock);
    p->waiting = 1;
    while (!range_done(p, r))
        pthread_cond_wait(&p->cond, &p->lock);
    p->waiting = 0;
    pthread_mutex_unlock(&p->lock);
}

bool grow(ofdm_input_pipe* p, int outputs, int ranges)
{
    if (outputs > p->out_size) {
        for (int c = 0; c < p->channels; ++c) {
            sigmd_free(p->out[c]);
            p->out[c] = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(outputs)));
            if (!p->out[c]) {
                p->out_size = 0;
                return false;
            }
        }
        p->out_size = outputs;
    }
    if (ranges > p->done_size) {
        sigmd_free(p->done);
        p->done = static_cast<int32_t*>(sigmd_malloc(sizeof(int32_t) * static_cast<size_t>(ranges)));
        p->done_size = p->done ? ranges : 0;
        if (!p->done)
            return false;
    }
    return true;
}

// The write's ranges convert on the workers, which take them before pending jobs,
// and on this thread whenever the next piece's are not done and some are left, so
// that the pieces are ready well before the callback wants them.
int write_ranges(ofdm_input_pipe* p, const void* const* channels, int length)
{
    ofdm_input_split& w = p->split;
    ofdm_input_split_begin(p->input, &w, channels, length);
    const int ranges = (w.samples + kRange - 1) / kRange;
    if (ranges <= 1 || !grow(p, w.outputs, ranges)) {
        // nothing to share (or no memory for it): all on this thread
        return ofdm_input_push(p->input, channels, length);
    }
    p->ranges = ranges;
    p->next_range = 0;
    std::fill(p->done, p->done + ranges, 0);
    p->write_mode = fp_mode();
    // the writer takes the first range itself; without the job it takes them all
    sigmd_job* job = sigmd_job_start_first(p->queue, range_job, p, ranges - 1);
    const int self = p->slots - 1;
    const sigmd_cf32* out[OFDM_INPUT_MAX_CHANNELS] = {};
    int ready = 0;  // ranges known done, in order
    for (int start = 0; start < w.samples; start += w.piece) {
        const int end = std::min(start + w.piece, w.samples);
        const int need = (end - 1) / kRange;
        while (ready <= need) {
            if (range_done(p, ready)) {
                ++ready;
                continue;
            }
            const int r = take_range(p);
            if (r >= 0)
                run_range(p, self, r);
            else
                wait_range(p, ready);
        }
        const int first = ofdm_input_split_outputs_at(&w, start), last = ofdm_input_split_outputs_at(&w, end);
        if (last <= first)
            continue;
        for (int c = 0; c < p->channels; ++c)
            out[c] = p->out[c] + first;
        p->callback(p->opaque, out, last - first);
    }
    if (job) {
        // parts no worker has woken for find nothing left: end them here
        sigmd_job_help(p->queue, job);
        sigmd_job_end(job);
    }
    ofdm_input_split_end(p->input, &w);
    return w.samples;
}

void end_ranges(ofdm_input_pipe* p)
{
    const int n = p->slots * p->channels;
    for (int i = 0; i < n && p->filters; ++i)
        interp_filter_end(p->filters[i]);
    for (int i = 0; i < n && p->scratch; ++i)
        sigmd_free(p->scratch[i]);
    sigmd_free(p->filters);
    sigmd_free(p->scratch);
    for (auto* o : p->out)
        sigmd_free(o);
    sigmd_free(p->done);
    pthread_mutex_destroy(&p->lock);
    pthread_cond_destroy(&p->cond);
}

bool init_ranges(ofdm_input_pipe* p, sigmd_job_queue* queue)
{
    p->queue = queue;
    p->slots = queue->worker_count + 1;
    pthread_mutex_init(&p->lock, nullptr);
    pthread_cond_init(&p->cond, nullptr);
    const size_t n = static_cast<size_t>(p->slots) * static_cast<size_t>(p->channels);
    p->filters = static_cast<interp_filter**>(sigmd_mallocz(sizeof(interp_filter*) * n));
    p->scratch = static_cast<sigmd_cf32**>(sigmd_mallocz(sizeof(sigmd_cf32*) * n));
    if (!p->filters || !p->scratch)
        return false;
    for (size_t i = 0; i < n; ++i) {
        p->filters[i] = interp_filter_copy(p->input->interp[i % static_cast<size_t>(p->channels)]);
        p->scratch[i] = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * (kRange + OFDM_INPUT_SPLIT_HISTORY)));
        if (!p->filters[i] || !p->scratch[i])
            return false;
    }
    return true;
}

}  // namespace

ofdm_input_pipe* ofdm_input_pipe_init(ofdm_input* input, sigmd_job_queue* queue)
{
    auto* p = static_cast<ofdm_input_pipe*>(sigmd_mallocz(sizeof(ofdm_input_pipe)));
    if (!p)
        return nullptr;
    p->input = input;
    p->callback = input->config.callback;
    p->opaque = input->config.opaque;
    p->channels = input->config.n_channels;
    // nothing to convert: the stage hands the writer's own samples on, uncopied
    p->inline_stage = ofdm_input_passes_through(input);
    if (p->inline_stage)
        return p;
    // a stage that only interpolates converts any range of a write on its own
    ofdm_input_split probe;
    const void* none[OFDM_INPUT_MAX_CHANNELS] = {};
    if (queue && queue->worker_count > 0 && ofdm_input_split_begin(input, &probe, none, 0)) {
        if (!init_ranges(p, queue)) {
            ofdm_input_pipe_end(p);
            return nullptr;
        }
        return p;
    }
    p->capacity = std::max(input->work_size, 1024);
    p->slot_bytes = sizeof(piece_header) + sizeof(sigmd_cf32) * static_cast<size_t>(p->capacity) * p->channels;
    p->requests = sync_fifo_alloc(1, sizeof(pipe_request));
    p->pieces = sync_fifo_alloc(kSlots, static_cast<int>(p->slot_bytes));
    if (!p->requests || !p->pieces || sigmd_thread_create(&p->thread, pipe_thread, p) != 0) {
        ofdm_input_pipe_end(p);
        return nullptr;
    }
    p->started = 1;
    input->config.callback = pipe_piece;
    input->config.opaque = p;
    return p;
}

int ofdm_input_pipe_write(ofdm_input_pipe* p, const void* const* channels, int length)
{
    if (length <= 0)
        return 0;
    if (p->inline_stage)
        return ofdm_input_push(p->input, channels, length);
    if (p->queue) {
        // pieces count from the start of the write: a part ends on a piece's end
        ofdm_input_split w;
        ofdm_input_split_begin(p->input, &w, channels, 0);
        const int most = std::max(kMostSamples / w.piece, 1) * w.piece;
        const int shift = p->input->interp_shift;
        int taken = 0;
        for (;;) {
            const void* at[OFDM_INPUT_MAX_CHANNELS] = {};
            for (int c = 0; c < p->channels; ++c)
                at[c] = static_cast<const uint8_t*>(channels[c]) + (static_cast<size_t>(taken) << shift);
            const int rest = length - (taken << shift);
            if (rest >> shift <= most)
                return taken + write_ranges(p, at, rest);
            taken += write_ranges(p, at, most << shift);
        }
    }
    void* e = nullptr;
    if (sync_fifo_get_write_ptr(p->requests, &e, true) < 1)
        return 0;
    pipe_request r{};
    for (int c = 0; c < p->channels; ++c)
        r.channels[c] = channels[c];
    r.length = length;
    r.fp_mode = fp_mode();
    std::memcpy(e, &r, sizeof r);
    sync_fifo_write_done(p->requests, 1);
    for (;;) {
        // a few slots at a time are given back together: the stage's thread wakes once
        // for them rather than once a slot, yet always finds room to go on
        void* first = nullptr;
        const int held = std::min(sync_fifo_get_read_ptr(p->pieces, &first, true), kBatch);
        if (held < 1)
            return 0;
        for (int i = 0; i < held; ++i) {
            void* slot = static_cast<uint8_t*>(first) + static_cast<size_t>(i) * p->slot_bytes;
            piece_header h;
            std::memcpy(&h, slot, sizeof h);
            if (h.count < 0) {
                sync_fifo_read_done(p->pieces, i + 1);
                return h.taken;
            }
            const sigmd_cf32* out[OFDM_INPUT_MAX_CHANNELS] = {};
            for (int c = 0; c < p->channels; ++c)
                out[c] = slot_samples(p, slot, c);
            p->callback(p->opaque, out, h.count);
        }
        sync_fifo_read_done(p->pieces, held);
    }
}

void ofdm_input_pipe_end(ofdm_input_pipe* p)
{
    if (!p)
        return;
    if (p->queue)
        end_ranges(p);
    if (p->started) {
        sync_fifo_abort(p->requests);
        sync_fifo_abort(p->pieces);
        sigmd_thread_join(p->thread, nullptr);
        p->input->config.callback = p->callback;
        p->input->config.opaque = p->opaque;
    }
    sync_fifo_end(p->requests);
    sync_fifo_end(p->pieces);
    sigmd_free(p);
}
