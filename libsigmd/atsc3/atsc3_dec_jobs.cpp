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
        atsc3_mimo_undo(e->p, e->cells);
    e->result = atsc3_fec_decode(e->s, e->p, &e->s->sets[worker], e->cells, e->info, &e->iterations, &e->bit_errors);
    return 0;
}

// The head block's counters and packet to the output.
void atsc3_fec_deliver(atsc3_demod_ctx* s, atsc3_plp_output* o, atsc3_rx_plp* p, const atsc3_fec_entry& e)
{
    std::memcpy(p->info, e.info, static_cast<size_t>(p->n / 8));
    const int failed = atsc3_plp_account(s, p, e.cells, e.result, e.iterations, e.bit_errors);
    const time_stamp ts{s->input->count, s->input_rate};
    if (!o->raw)
        atsc3_alp_packet(p->alp, p->info, p->kbch_bytes, failed, &ts);
    else if (s->write_cb)
        s->write_cb(s->opaque, o->stream_id, p->info, p->kbch_bytes, failed, &ts);
}

}  // namespace

int atsc3_fec_jobs_init(atsc3_demod_ctx* s, int threads)
{
    const int workers = std::clamp(threads - 1, 0, kAtsc3MaxWorkers);
    s->queue = sigmd_job_queue_init(workers);
    s->sets = static_cast<atsc3_fec_set*>(sigmd_mallocz(sizeof(atsc3_fec_set) * static_cast<size_t>(workers + 1)));
    if (!s->queue || !s->sets)
        return -1;
    s->n_sets = workers + 1;
    for (int i = 0; i < s->n_sets; ++i) {
        atsc3_fec_set& w = s->sets[i];
        w.reenc = static_cast<uint8_t*>(sigmd_malloc(kAtsc3MaxBits / 8));
        w.soft = static_cast<int8_t*>(sigmd_malloc(2 * kAtsc3MaxBits));
        if (!w.reenc || !w.soft)
            return -1;
    }
    return 0;
}

void atsc3_fec_jobs_end(atsc3_demod_ctx* s)
{
    if (s->queue)
        sigmd_job_queue_end(s->queue);
    s->queue = nullptr;
    for (int i = 0; s->sets && i < s->n_sets; ++i) {
        atsc3_fec_set& w = s->sets[i];
        for (auto& by_rate : w.dec)
            for (dvbs2_fec_dec* d : by_rate)
                if (d)
                    dvbs2_fec_decode_end(d);
        for (bch_dec* b : w.bch)
            if (b)
                bch_dec_end(b);
        if (w.enc)
            dvbs2_fec_encode_end(w.enc);
        sigmd_free(w.reenc);
        sigmd_free(w.soft);
    }
    sigmd_free(s->sets);
    s->sets = nullptr;
    s->n_sets = 0;
}

bool atsc3_fec_fifo_init(const atsc3_demod_ctx* s, atsc3_rx_plp* p)
{
    // Twice as many blocks as workers keep them busy while the caller demodulates.
    const int size = 2 * std::max(s->n_sets - 1, 1);
    p->fifo = static_cast<atsc3_fec_entry*>(sigmd_mallocz(sizeof(atsc3_fec_entry) * static_cast<size_t>(size)));
    if (!p->fifo)
        return false;
    p->fifo_size = size;
    for (int i = 0; i < size; ++i) {
        atsc3_fec_entry& e = p->fifo[i];
        e.s = s;
        e.p = p;
        e.cells = static_cast<atsc3_soft_cell*>(sigmd_malloc(sizeof(atsc3_soft_cell) * static_cast<size_t>(p->block_cells)));
        e.info = static_cast<uint8_t*>(sigmd_malloc(static_cast<size_t>(p->n / 8 + 3)));
        if (!e.cells || !e.info)
            return false;
    }
    return true;
}

void atsc3_fec_fifo_end(atsc3_rx_plp* p)
{
    for (int i = 0; p->fifo && i < p->fifo_size; ++i) {
        atsc3_fec_entry& e = p->fifo[i];
        sigmd_job_end(e.job);
        sigmd_free(e.cells);
        sigmd_free(e.info);
    }
    sigmd_free(p->fifo);
    p->fifo = nullptr;
    p->fifo_size = p->fifo_count = p->fifo_read = 0;
}

void atsc3_fec_drain(atsc3_demod_ctx* s, atsc3_plp_output* o, atsc3_rx_plp* p, bool all)
{
    while (p->fifo_count > 0) {
        atsc3_fec_entry& e = p->fifo[p->fifo_read];
        if (!all && p->fifo_count < p->fifo_size && e.job && !sigmd_job_is_done(e.job))
            break;
        sigmd_job_end(e.job);
        e.job = nullptr;
        p->fifo_read = (p->fifo_read + 1) % p->fifo_size;
        --p->fifo_count;
        atsc3_fec_deliver(s, o, p, e);
    }
}

void atsc3_fec_drain_all(atsc3_demod_ctx* s)
{
    for (atsc3_plp_output* o = s->plps; o; o = o->next)
        if (o->state)
            atsc3_fec_drain(s, o, o->state, true);
}

void atsc3_plp_block(atsc3_demod_ctx* s, atsc3_plp_output* o, atsc3_rx_plp* p)
{
    if (p->fifo_count == p->fifo_size)
        atsc3_fec_drain(s, o, p, false);  // waits for the oldest
    atsc3_plot_cells(s, o->plp_id, p->block, p->block_cells);
    atsc3_fec_entry& e = p->fifo[(p->fifo_read + p->fifo_count) % p->fifo_size];
    std::memcpy(e.cells, p->block, sizeof(atsc3_soft_cell) * static_cast<size_t>(p->block_cells));
    e.job = sigmd_job_start(s->queue, atsc3_fec_job, &e, 1);
    if (!e.job && p->streams == 2)
        atsc3_mimo_undo(p, e.cells);
    if (!e.job)  // no memory for the job: decoded here
        e.result = atsc3_fec_decode(s, p, &s->sets[s->n_sets - 1], e.cells, e.info, &e.iterations, &e.bit_errors);
    ++p->fifo_count;
    // A core carrying an enhanced layer needs its block decoded before the layer's cells
    // can be taken off.
    atsc3_fec_drain(s, o, p, p->ldm != 0);
}
