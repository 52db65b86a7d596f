// FEC blocks of the ATSC 3.0 receiver's PLPs on the job queue: each worker decodes with
// its own decoders, the caller delivers the blocks of each PLP in the order they came.
#include <algorithm>
#include <cstring>

#include "atsc3/atsc3_dec_internal.h"
#include "core/utils.h"
#include "fec/bch.h"
#include "fec/dvbs2fec_dec.h"
#include "fec/dvbs2fec_enc.h"

namespace {

constexpr int kAtsc3MaxWorkers = 63;
constexpr int kAtsc3MaxBits = 64800;

int atsc3_fec_job(void* arg, int worker, int)
{
    auto* e = static_cast<atsc3_fec_entry*>(arg);
    if (e->p->streams == 2)
        atsc3_mimo_undo(e->p, e->cells.get());
    e->result = atsc3_fec_decode(e->s, e->p, &e->s->sets[worker], e->cells.get(), e->info.get(), &e->iterations,
                                 &e->bit_errors);
    return 0;
}

// The head block's counters and packet to the output.
void atsc3_fec_deliver(atsc3_demod_ctx* s, atsc3_plp_output* o, atsc3_rx_plp* p, const atsc3_fec_entry& e)
{
    std::memcpy(p->info.get(), e.info.get(), static_cast<size_t>(p->n / 8));
    const int failed = atsc3_plp_account(s, p, e.cells.get(), e.result, e.iterations, e.bit_errors);
    const time_stamp ts{s->input->count, s->input_rate};
    if (!o->raw)
        atsc3_alp_packet(p->alp.get(), p->info.get(), p->kbch_bytes, failed, &ts);
    else if (s->write_cb)
        s->write_cb(s->opaque, o->stream_id, p->info.get(), p->kbch_bytes, failed, &ts);
}

}  // namespace

int atsc3_fec_jobs_init(atsc3_demod_ctx* s, int threads)
{
    const int workers = std::clamp(threads - 1, 0, kAtsc3MaxWorkers);
    s->sets = sigmd::MakeArray<atsc3_fec_set>(static_cast<size_t>(workers + 1));
    if (!s->sets)
        return -1;
    s->n_sets = workers + 1;
    for (int i = 0; i < s->n_sets; ++i) {
        atsc3_fec_set& w = s->sets[i];
        w.reenc = atsc3_alloc<uint8_t>(kAtsc3MaxBits / 8);
        w.soft = atsc3_alloc<int8_t>(2 * kAtsc3MaxBits);
        if (!w.reenc || !w.soft)
            return -1;
    }
    s->queue.reset(sigmd_job_queue_init(workers));
    return s->queue ? 0 : -1;
}

bool atsc3_fec_fifo_init(const atsc3_demod_ctx* s, atsc3_rx_plp* p)
{
    // Twice as many blocks as workers keep them busy while the caller demodulates.
    const int size = 2 * std::max(s->n_sets - 1, 1);
    p->fifo = sigmd::MakeArray<atsc3_fec_entry>(static_cast<size_t>(size));
    if (!p->fifo)
        return false;
    p->fifo_size = size;
    for (int i = 0; i < size; ++i) {
        atsc3_fec_entry& e = p->fifo[i];
        e.s = s;
        e.p = p;
        e.cells = atsc3_alloc<atsc3_soft_cell>(static_cast<size_t>(p->block_cells));
        e.info = atsc3_alloc<uint8_t>(static_cast<size_t>(p->n / 8 + 3));
        if (!e.cells || !e.info)
            return false;
    }
    return true;
}

void atsc3_fec_drain(atsc3_demod_ctx* s, atsc3_plp_output* o, atsc3_rx_plp* p, bool all)
{
    while (p->fifo_count > 0) {
        atsc3_fec_entry& e = p->fifo[p->fifo_read];
        if (!all && p->fifo_count < p->fifo_size && e.job && !sigmd_job_is_done(e.job.get()))
            break;
        e.job.reset();
        p->fifo_read = (p->fifo_read + 1) % p->fifo_size;
        --p->fifo_count;
        atsc3_fec_deliver(s, o, p, e);
    }
}

void atsc3_fec_drain_all(atsc3_demod_ctx* s)
{
    for (atsc3_plp_output* o = s->plps; o; o = o->next)
        if (o->state)
            atsc3_fec_drain(s, o, o->state.get(), true);
}

void atsc3_plp_block(atsc3_demod_ctx* s, atsc3_plp_output* o, atsc3_rx_plp* p)
{
    if (p->fifo_count == p->fifo_size)
        atsc3_fec_drain(s, o, p, false);  // waits for the oldest
    atsc3_plot_cells(s, o->plp_id, p->block.get(), p->block_cells);
    atsc3_fec_entry& e = p->fifo[(p->fifo_read + p->fifo_count) % p->fifo_size];
    std::memcpy(e.cells.get(), p->block.get(), sizeof(atsc3_soft_cell) * static_cast<size_t>(p->block_cells));
    e.job.reset(sigmd_job_start(s->queue.get(), atsc3_fec_job, &e, 1));
    if (!e.job && p->streams == 2)
        atsc3_mimo_undo(p, e.cells.get());
    if (!e.job)  // no memory for the job: decoded here
        e.result = atsc3_fec_decode(s, p, &s->sets[s->n_sets - 1], e.cells.get(), e.info.get(), &e.iterations,
                                    &e.bit_errors);
    ++p->fifo_count;
    // A core carrying an enhanced layer needs its block decoded before the layer's cells
    // can be taken off.
    atsc3_fec_drain(s, o, p, p->ldm != 0);
}
