// The OFDM input stage on a thread of its own.
#include <algorithm>
#include <cstring>

#include "core/job.h"
#include "core/utils.h"
#include "dsp/iftobb.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace {

// about 130000 samples at the working rate: the stage can convert a write of a few
// symbols while the symbol processing is busy with one
constexpr int kSlots = 64;
constexpr int kBatch = 4;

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

}  // namespace

ofdm_input_pipe* ofdm_input_pipe_init(ofdm_input* input)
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
