/*
 * Turns measurements of a demodulator into arrays of (x, y) points and hands them to one user
 * callback. Channels belong to the context, which keeps them in slots, linked lists or single
 * pointers. Most write functions find their channel there, return at once if none is open, build a
 * temporary array, deliver it and free it. Constellation cells and spectrum blocks instead build
 * up in the channel over several calls; sigmd_plot_flush sends the former, while a full set of
 * blocks sends the latter. Due times count input samples, but the frequency and delay axes use the
 * processing rate.
 */
#include "demod/sigmd_plot.h"

#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/utils.h"
#include "dsp/cf32_math.h"
#include "dsp/filter.h"

namespace {


// Channels start zeroed, so their first next_time is 0 and the first write at time 0 or later
// passes.
bool due(int64_t time, int64_t next)
{
    return time >= next;
}

// The record lives on this stack frame and data stays the caller's buffer, which is freed or
// refilled afterwards, so the callback has to copy what it wants to keep.
void deliver(plot_context* ctx, const plot_channel* pc, int kind, int64_t time, float* data, int count)
{
    plot_record rec{};
    rec.kind = kind;
    rec.time = time;
    rec.count = count;
    rec.data = data;
    ctx->callback(ctx->opaque, pc->request.id, &rec);
}

// The floor of -200 stands in for the infinite logarithm of zero; a power of 0.01 gives -20.
float power_db(double p)
{
    return p > 0 ? static_cast<float>(10.0 * std::log10(p)) : -200.0f;
}

// Does not unlink: the caller must first remove the channel from the context. Buffers that the
// channel's type does not use are still null from the zeroed allocation.
void free_channel(plot_channel* pc)
{
    sigmd_free(pc->cells);
    fft_end(pc->fft);
    sigmd_free(pc->in);
    sigmd_free(pc->out);
    sigmd_free(pc->power);
    sigmd_free(pc->window);
    sigmd_free(pc);
}

using channel_owner = sigmd::COwned<plot_channel, &free_channel>;

channel_owner new_channel(const plot_context* ctx, const plot_request* rq)
{
    channel_owner pc{static_cast<plot_channel*>(sigmd_mallocz(sizeof(plot_channel)))};
    if (!pc)
        return pc;
    pc->request = *rq;
    // With in_rate 2048000 and 100 ms this is 2048 * 100 = 204800 samples. The division comes
    // first, so a remainder below 1000 Hz is dropped.
    pc->period = static_cast<int64_t>(ctx->in_rate / 1000) * rq->period_ms;
    return pc;
}

plot_channel* open_spectrum(plot_context* ctx, const plot_request* rq)
{
    const int n = rq->sub, blocks = rq->key;
    // One spectrum channel at a time, with a power of two as size: 64 & 63 is 0, while 48 & 47 is
    // 32 and is refused.
    if (ctx->spectrum_plot || n < 32 || (n & (n - 1)) != 0 || blocks <= 0)
        return nullptr;
    channel_owner pc = new_channel(ctx, rq);
    if (!pc)
        return nullptr;
    pc->fft = fft_init(n, FFT_FLAG_OUT_OF_PLACE);
    pc->in = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * n));
    pc->out = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * n));
    pc->power = static_cast<float*>(sigmd_mallocz(sizeof(float) * n));
    pc->window = static_cast<float*>(sigmd_malloc(sizeof(float) * n));
    // The owner frees whatever was allocated when any one of the buffers is missing.
    if (!pc->fft || !pc->in || !pc->out || !pc->power || !pc->window)
        return nullptr;
    hamming_window(pc->window, n);
    // Spreads the blocks over the period by skipping samples between them. At 2048000 Hz, 100 ms,
    // 10 blocks and n = 1024 each block gets 20480 samples, so 19456 are skipped. A negative
    // result becomes 0 and the blocks follow each other directly.
    int64_t g = static_cast<int64_t>(ctx->proc_rate / 1000) * rq->period_ms / blocks - n;
    pc->gap = g > 0 ? g : 0;
    ctx->spectrum_plot = pc.get();
    return pc.release();
}

plot_channel* open_constellation(plot_context* ctx, const plot_request* rq)
{
    const int sub = rq->sub;
    if ((sub != 0 && sub != 1) || rq->capacity <= 0)
        return nullptr;
    // A key may occur once per list, so a second request for it is refused.
    for (plot_channel* c = ctx->constellations[sub]; c; c = c->next)
        if (c->request.key == rq->key)
            return nullptr;
    channel_owner pc = new_channel(ctx, rq);
    if (!pc)
        return nullptr;
    pc->cells = static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * static_cast<size_t>(rq->capacity)));
    if (!pc->cells)
        return nullptr;
    // Walking the address of the link lets one insertion serve the head, middle and end of the
    // list. With keys 2 and 5 present in list 1, key 4 stops at the link to 5 and goes before it.
    plot_channel** link = &ctx->constellations[sub];
    if (sub == 1) {
        while (*link && (*link)->request.key < rq->key)
            link = &(*link)->next;
    } else {
        while (*link)
            link = &(*link)->next;
    }
    pc->next = *link;
    *link = pc.get();
    return pc.release();
}

}  // namespace

namespace {

// A report of the MER accumulator: plotted when the MER channel is due.
void deliver_mer_report(mer_plot_sink* sink, const float* sums, const uint16_t* counts, int64_t time, int fft_size,
                        int n)
{
    // The downcast holds because sigmd_plot_init installs this function in a plot_context, which
    // derives from the sink.
    auto* ctx = static_cast<plot_context*>(sink);
    plot_channel* pc = ctx->mer_plot;
    // The due check sits here because sigmd_plot_write_mer delivers on every call.
    if (pc && time >= pc->next_time) {
        pc->next_time = time + pc->period;
        sigmd_plot_write_mer(ctx, sums, counts, time, fft_size, n, 1.0f);
    }
}

}  // namespace

plot_context* sigmd_plot_init(sigmd_plot_cb callback, void* opaque, int in_rate, int proc_rate)
{
    // Zeroed memory is the valid empty state: no channels, empty lists and all due times at 0.
    auto* ctx = static_cast<plot_context*>(sigmd_mallocz(sizeof(plot_context)));
    if (!ctx)
        return nullptr;
    ctx->deliver = deliver_mer_report;
    ctx->callback = callback;
    ctx->opaque = opaque;
    ctx->in_rate = in_rate;
    ctx->proc_rate = proc_rate;
    return ctx;
}

void sigmd_plot_end(plot_context* ctx)
{
    if (!ctx)
        return;
    for (auto& type : ctx->slots)
        for (plot_channel*& pc : type)
            if (pc)
                free_channel(pc);
    for (plot_channel* head : ctx->constellations) {
        while (head) {
            // The link must be read before the channel that holds it is freed.
            plot_channel* next = head->next;
            free_channel(head);
            head = next;
        }
    }
    if (ctx->mer_plot)
        free_channel(ctx->mer_plot);
    if (ctx->spectrum_plot)
        free_channel(ctx->spectrum_plot);
    sigmd_free(ctx);
}

plot_channel* sigmd_plot_chan_open(plot_context* ctx, const plot_request* rq)
{
    switch (rq->type) {
    case PLOT_IMPULSE:
    case PLOT_FREQ_AMPLITUDE:
    case PLOT_FREQ_PHASE:
    case PLOT_GROUP_DELAY: {
        const int sub = rq->sub;
        // Each type and sub-channel pair has one slot; an occupied one must be closed before it
        // can be opened again.
        if (rq->period_ms <= 0 || (sub != 0 && sub != 1) || ctx->slots[rq->type][sub])
            return nullptr;
        plot_channel* pc = new_channel(ctx, rq).release();
        if (!pc)
            return nullptr;
        ctx->slots[rq->type][sub] = pc;
        // Opening amplitude with 100 ms and then phase with 500 ms makes both go out every 500 ms.
        // freq_next is not touched, so the new period counts from the next delivery on.
        if (rq->type != PLOT_IMPULSE)
            ctx->freq_period[sub] = pc->period;  // the last opened of the three wins
        return pc;
    }
    case PLOT_MER: {
        if (ctx->mer_plot)
            return nullptr;
        plot_channel* pc = new_channel(ctx, rq).release();
        ctx->mer_plot = pc;
        return pc;
    }
    case PLOT_CONSTELLATION:
        return open_constellation(ctx, rq);
    case PLOT_SPECTRUM:
        return open_spectrum(ctx, rq);
    default:
        return nullptr;
    }
}

// Unlinks the channel before freeing it, so later writes no longer find it. The handle is dead
// afterwards. An unknown type returns without freeing anything.
void sigmd_plot_chan_close(plot_context* s, plot_channel* pc)
{
    const int type = pc->request.type;
    switch (type) {
    case PLOT_IMPULSE:
    case PLOT_FREQ_AMPLITUDE:
    case PLOT_FREQ_PHASE:
    case PLOT_GROUP_DELAY: {
        const int sub = pc->request.sub;
        if ((sub == 0 || sub == 1) && s->slots[type][sub] == pc)
            s->slots[type][sub] = nullptr;
        break;
    }
    case PLOT_MER:
        sigmd_assert(s->mer_plot == pc);
        s->mer_plot = nullptr;
        break;
    case PLOT_CONSTELLATION:
        for (plot_channel** link = &s->constellations[pc->request.sub & 1]; *link; link = &(*link)->next) {
            if (*link == pc) {
                *link = pc->next;
                break;
            }
        }
        break;
    case PLOT_SPECTRUM:
        sigmd_assert(s->spectrum_plot == pc);
        s->spectrum_plot = nullptr;
        break;
    default:
        return;
    }
    free_channel(pc);
}

void sigmd_plot_write_impulse(plot_context* ctx, int sub, const sigmd_cf32* h, int64_t time, int n)
{
    if ((sub != 0 && sub != 1) || n <= 0)
        return;
    plot_channel* pc = ctx->slots[PLOT_IMPULSE][sub];
    if (!pc || !due(time, pc->next_time))
        return;
    // The next due time counts from this write, not from the missed due time, so a late write
    // causes no burst of catch-up plots.
    pc->next_time = time + pc->period;
    auto* pts = static_cast<float*>(sigmd_malloc(sizeof(float) * 2 * static_cast<size_t>(n)));
    if (!pts)
        return;
    const double us = 1e6 / ctx->proc_rate;
    const double norm = static_cast<double>(n) * n;
    for (int p = 0; p < n; ++p) {
        // Rotates the response so that negative delays come first: with n = 8, point 0 is delay -4
        // read from h[4], and point 4 is delay 0 read from h[0]. Dividing by n squared puts a
        // sample of magnitude n at 0 dB.
        const int i = p - n / 2;
        const int k = ((i % n) + n) % n;
        const double pw = (static_cast<double>(h[k].re) * h[k].re + static_cast<double>(h[k].im) * h[k].im) / norm;
        pts[2 * p] = static_cast<float>(i * us);
        pts[2 * p + 1] = power_db(pw);
    }
    deliver(ctx, pc, PLOT_IMPULSE, time, pts, n);
    sigmd_free(pts);
}

void sigmd_plot_write_freq_response(plot_context* ctx, int sub, const sigmd_cf32* h, int64_t time, int n, int count)
{
    if ((sub != 0 && sub != 1) || count <= 0 || n <= 0)
        return;
    plot_channel* amp = ctx->slots[PLOT_FREQ_AMPLITUDE][sub];
    plot_channel* phase = ctx->slots[PLOT_FREQ_PHASE][sub];
    plot_channel* delay = ctx->slots[PLOT_GROUP_DELAY][sub];
    // The three plots share one due time, so they show the same estimate.
    if ((!amp && !phase && !delay) || !due(time, ctx->freq_next[sub]))
        return;
    ctx->freq_next[sub] = time + ctx->freq_period[sub];
    auto* pts = static_cast<float*>(sigmd_malloc(sizeof(float) * 2 * static_cast<size_t>(count)));
    if (!pts)
        return;
    const double f = static_cast<double>(ctx->proc_rate) / (static_cast<double>(n) * 1e6);
    // The x values are filled once and serve all three plots; each plot overwrites just the y
    // values before its own delivery.
    for (int i = 0; i < count; ++i)
        pts[2 * i] = static_cast<float>((i - count / 2) * f);
    if (amp) {
        for (int i = 0; i < count; ++i) {
            const double p = static_cast<double>(h[i].re) * h[i].re + static_cast<double>(h[i].im) * h[i].im;
            pts[2 * i + 1] = power_db(p / n);
        }
        deliver(ctx, amp, PLOT_FREQ_AMPLITUDE, time, pts, count);
    }
    if (phase) {
        for (int i = 0; i < count; ++i)
            pts[2 * i + 1] = static_cast<float>(std::atan2(h[i].im, h[i].re) * 57.29578f);
        deliver(ctx, phase, PLOT_FREQ_PHASE, time, pts, count);
    }
    if (delay) {
        for (int i = 1; i < count; ++i) {
            // The phase step between neighbours is wrapped into (-pi, pi]: from 3 to -3 radians
            // gives -6, which becomes about 0.283. With f in MHz the quotient is in microseconds;
            // a step of pi/2 at 0.001 MHz gives 250.
            double d = std::atan2(h[i].im, h[i].re) - std::atan2(h[i - 1].im, h[i - 1].re);
            if (d <= -kSigmdPi)
                d += 2 * kSigmdPi;
            else if (d > kSigmdPi)
                d -= 2 * kSigmdPi;
            pts[2 * i + 1] = static_cast<float>(d / (2 * kSigmdPi * f));
        }
        // The first carrier has no left neighbour and borrows the value of the second.
        pts[1] = count > 1 ? pts[3] : 0.0f;
        deliver(ctx, delay, PLOT_GROUP_DELAY, time, pts, count);
    }
    sigmd_free(pts);
}

void sigmd_plot_write_mer(plot_context* ctx, const float* sums, const uint16_t* counts, int64_t time, int n, int count,
                          float scale)
{
    plot_channel* pc = ctx->mer_plot;
    if (!pc || count <= 0 || n <= 0)
        return;
    auto* pts = static_cast<float*>(sigmd_malloc(sizeof(float) * 2 * static_cast<size_t>(count)));
    if (!pts)
        return;
    // Puts x = 0 at index (count - 1) / 2: five carriers run from -2 to 2, four from -1 to 2.
    const int half = (count - 1) / 2;
    const double f = static_cast<double>(ctx->proc_rate) / (static_cast<double>(n) * 1e6);
    int made = 0;
    for (int j = -half; j < count - half; ++j) {
        const int k = j + half;
        // Carriers without cells are left out, which also avoids a division by zero, so fewer than
        // count points may be delivered.
        if (counts[k] == 0)
            continue;
        // Mean error per cell; 0.01 plots as 20 dB and zero error as the ceiling of 200.
        const double arg = static_cast<double>(sums[k]) / counts[k] * scale;
        pts[2 * made] = static_cast<float>(j * f);
        pts[2 * made + 1] = arg > 0 ? static_cast<float>(-10.0 * std::log10(arg)) : 200.0f;
        ++made;
    }
    deliver(ctx, pc, PLOT_MER, time, pts, made);
    sigmd_free(pts);
}

// Keeps fill within capacity: cells beyond the free room are dropped until a flush empties the
// channel.
void sigmd_plot_write_constellation(plot_channel* pc, const sigmd_cf32* cells, int n)
{
    int room = pc->request.capacity - pc->fill;
    if (n > room)
        n = room;
    if (n <= 0)
        return;
    std::memcpy(pc->cells + pc->fill, cells, sizeof(sigmd_cf32) * n);
    pc->fill += n;
}

void sigmd_plot_flush(plot_context* ctx, int64_t time)
{
    for (plot_channel* head : ctx->constellations) {
        for (plot_channel* pc = head; pc; pc = pc->next) {
            // An empty channel keeps its due time, so its first cells go out at the next flush.
            if (pc->fill < 1 || !due(time, pc->next_time))
                continue;
            pc->next_time = time + pc->period;
            // Passes the cells as consecutive re, im floats, so the count is in cells.
            deliver(ctx, pc, PLOT_CONSTELLATION, time, &pc->cells[0].re, pc->fill);
            pc->fill = 0;
            pc->counter = 0;
        }
    }
}

void sigmd_plot_write_spectrum(plot_context* ctx, const sigmd_cf32* x, int count, int64_t time)
{
    plot_channel* pc = ctx->spectrum_plot;
    if (!pc)
        return;
    const int n = pc->request.sub;
    const int blocks = pc->request.key;
    // Alternates between skipping the gap and collecting a block. Both states live in the channel,
    // so a block or gap may span several calls.
    while (count > 0) {
        if (pc->gap_left > 0) {
            const int64_t k = pc->gap_left < count ? pc->gap_left : count;
            pc->gap_left -= k;
            x += k;
            count -= static_cast<int>(k);
            continue;
        }
        int k = n - pc->in_fill;
        if (k > count)
            k = count;
        std::memcpy(pc->in + pc->in_fill, x, sizeof(sigmd_cf32) * k);
        pc->in_fill += k;
        x += k;
        count -= k;
        // A block still short here means that the input is used up.
        if (pc->in_fill < n)
            break;
        pc->in_fill = 0;
        pc->gap_left = pc->gap;
        for (int i = 0; i < n; ++i) {
            pc->in[i].re *= pc->window[i];
            pc->in[i].im *= pc->window[i];
        }
        fft_calc(pc->fft, pc->out, pc->in, nullptr);
        for (int i = 0; i < n; ++i)
            pc->power[i] += pc->out[i].re * pc->out[i].re + pc->out[i].im * pc->out[i].im;
        if (++pc->blocks < blocks)
            continue;
        auto* pts = static_cast<float*>(sigmd_malloc(sizeof(float) * 2 * static_cast<size_t>(n)));
        if (pts) {
            const double f = static_cast<double>(ctx->proc_rate) / (static_cast<double>(n) * 1e6);
            const double norm = static_cast<double>(n) * blocks * 0.397;
            for (int p = 0; p < n; ++p) {
                const int i = p - n / 2;
                // Negative frequencies sit in the upper half of the transform: with n = 1024,
                // point 0 reads bin 512 and point 512 reads bin 0.
                const int bin = (i + n) % n;
                pts[2 * p] = static_cast<float>(i * f);
                pts[2 * p + 1] = power_db(pc->power[bin] / norm);
            }
            // The time is that of the call, so several outputs from one long input carry the same
            // value.
            deliver(ctx, pc, PLOT_SPECTRUM, time, pts, n);
            sigmd_free(pts);
        }
        // Runs even when the point array could not be allocated: that plot is lost, but the next
        // average starts from zero.
        std::memset(pc->power, 0, sizeof(float) * n);
        pc->blocks = 0;
    }
}
