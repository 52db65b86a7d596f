/*
 * Turns transport-stream packets and pulled GSE data into the FEC frames of DVB-C2 data slices,
 * and answers rate and stream-count queries from a parameter block alone. A written packet passes
 * through its PLP's writer and frame builder; a finished baseband frame is either modulated into
 * its slice at once or queued with a time stamp. A scheduler then compares each slice's own clock
 * with the input times, picks PLPs in turn and pads when nothing is ready. Slices, queues,
 * interleavers and buffers hang off one modulator object. Parameters must be checked before that
 * object is built, and the interleaver and pilot tables must exist before a slice is laid out.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/sigmd_assert.h"
#include "dvbc2/dvbc2_enc_internal.h"
#include "fec/crc.h"
#include "fec/dvb_outer.h"
#include "mod/t2_bit_interleave.h"

namespace {

// Limit on finished frames waiting in one transport-stream PLP; c2_ts_packet refuses packets at
// this level, which is what keeps the assertion in c2_bbframe true.
constexpr int kC2FifoSize = 32;
// Carrier count used as the band when c2_bandwidth is 0, and as the widest piece c2_fill_gaps
// makes.
constexpr int kC2L1Blk = 3408;
// Rows are fec_type and columns are code_rate - 1, so code_rate starts at 1; a code_rate of 0 must
// never be looked up here.
constexpr int kC2CodeOf[2][5] = {{16, 17, 18, 19, 20}, {22, 6, 7, 8, 10}};

int c2_dx(const dvbc2_params* p)
{
    return p->guard_interval == 0 ? 24 : 12;
}

// A nonzero c2_bandwidth is counted in steps of c2_dx carriers: 284 with guard_interval 0 gives 24
// * 284 = 6816 carriers.
int c2_band(const dvbc2_params* p)
{
    return p->c2_bandwidth ? c2_dx(p) * p->c2_bandwidth : kC2L1Blk;
}

// Finds the smallest size, doubling from 4096, that exceeds the generated width by more than 543
// carriers. A width of 3408 needs 3951 and stays at 4096; a width of 3553 reaches 4096 exactly,
// fails the strict test and moves to 8192. A window only counts when it is narrower than the band.
int c2_fft_size(const dvbc2_params* p)
{
    const int w = c2_band(p);
    const int width = p->window_width && p->window_width < w ? p->window_width : w;
    int f = 4096;
    while (f <= width + 543)
        f *= 2;
    return f;
}

int c2_kbch_bytes(const dvbc2_modcod_entry& m)
{
    return dvbs2_fec_get_sizes(nullptr, nullptr, &dvbs2_ldpc_codes[kC2CodeOf[m.fec_type][m.code_rate - 1]]) / 8;
}

// Equal offsets describe a slice of zero width. Such a slice is legal but can carry no data, so
// c2_slice_setup and c2_find_ts_stream treat it apart.
bool c2_slice_has_carriers(const dvbc2_dslice_params& d)
{
    return d.offset_left != d.offset_right;
}

bool c2_slice_has_data(const dvbc2_dslice_params& d)
{
    for (int j = 0; j < d.nb_plps; ++j)
        if (!d.plps[j].plp_no_data)
            return true;
    return false;
}

// Stream n's PLP (n = -1: none) as slice and PLP indexes; returns the stream count.
int c2_find_ts_stream(const dvbc2_params* p, int n, int* slice, int* plp)
{
    // Numbering follows slice order, then PLP order. With bundled id 5 in slices 0 and 2 and plain
    // id 7 in slice 1, stream 0 is id 5, stream 1 is id 7 and the count is 2. c2_open_plps must
    // number streams the same way.
    bool seen[256] = {};
    int count = 0;
    for (int i = 0; i < p->nb_dslices; ++i) {
        const dvbc2_dslice_params& d = p->dslices[i];
        if (!c2_slice_has_carriers(d))
            continue;
        for (int j = 0; j < d.nb_plps; ++j) {
            const dvbc2_plp_params& q = d.plps[j];
            // The id range test also guards the index into seen.
            if (q.plp_no_data || q.payload_type != 3 || q.plp_id < 0 || q.plp_id > 255)
                continue;
            // A bundled PLP whose id was met before is another carrier of the same stream, so it
            // gets no number of its own.
            if (q.plp_bundled && seen[q.plp_id])
                continue;
            seen[q.plp_id] = true;
            // With n = -1 this never matches and the caller's slice and plp stay unwritten.
            if (count == n) {
                *slice = i;
                *plp = j;
            }
            ++count;
        }
    }
    return count;
}

// Output samples per input byte of a 188-byte-packet stream (no format factor); <= 0
// when there is no such stream.
double c2_stream_ratio188(int n, const dvbc2_params* p)
{
    int si = -1, pi = -1;
    c2_find_ts_stream(p, n, &si, &pi);
    if (si < 0)
        return -1;
    // Output samples per second: the elementary clock, bandwidth * 8e6 / 7, scaled by how much
    // larger the FFT is than 4096.
    const double c = p->bandwidth_mhz * 8e6 / 7.0 * c2_fft_size(p) / 4096.0;
    const dvbc2_plp_params& first = p->dslices[si].plps[pi];
    // A configured rate, in bytes per second, settles the answer without looking at the slice
    // capacity.
    if (first.ts_rate.num != 0) {
        if (first.ts_rate.den <= 0 || first.ts_rate.num < 0)
            return -1;
        return c / (double(first.ts_rate.num) / double(first.ts_rate.den));
    }
    // Without a configured rate the stream is taken to fill its slices, so the ratio follows from
    // their capacity.
    const double frame = static_cast<double>(dvbc2_frame_samples(p));
    double sum = 0;
    for (int i = 0; i < p->nb_dslices; ++i) {
        const dvbc2_dslice_params& d = p->dslices[i];
        for (int j = 0; j < d.nb_plps; ++j) {
            const dvbc2_plp_params& q = d.plps[j];
            if (q.plp_id != first.plp_id || q.payload_type != 3 || q.plp_no_data || !c2_slice_has_carriers(d))
                continue;
            // Other PLPs with this id add capacity only when both sides are bundled; equal ids
            // without bundling are separate streams.
            if (!(i == si && j == pi) && !(q.plp_bundled && first.plp_bundled))
                continue;
            double cells = 0, bytes = 0;
            if (q.nb_modcods == 0) {
                const dvbc2_modcod_entry e{q.fec_type, q.modulation, q.code_rate, q.extra_frames, 1};
                int c1, b1;
                if (dvbc2_fecframe_sizes(&c1, &b1, &e, d.dslice_type, d.fec_header_type) != 0)
                    return -1;
                cells = c1;
                bytes = b1;
            } else {
                // A modcod list is averaged by summing cells and bytes over one full cycle, each
                // entry weighted by its repeat count.
                for (int k = 0; k < q.nb_modcods; ++k) {
                    int c1, b1;
                    if (dvbc2_fecframe_sizes(&c1, &b1, &q.modcods[k], d.dslice_type, d.fec_header_type) != 0)
                        return -1;
                    cells += double(q.modcods[k].repeat) * c1;
                    bytes += double(q.modcods[k].repeat) * b1;
                }
            }
            int symbols;
            const int period = dvbc2_dslice_capacity(p, i, &symbols);
            if (period <= 0 || bytes <= 0 || frame <= 0)
                return -1;
            // Bytes one 188-byte packet takes up in the baseband frames. High-efficiency mode
            // sends 187 and adds nothing for ISSY; normal mode sends 188, or 190 or 191 with short
            // or long ISSY. Null-packet deletion adds one more byte in either mode.
            const double qb = (q.hem ? 187 : q.issyi ? 190 + q.issy_long : 188) + (q.npd ? 1 : 0);
            // Cells per input byte times samples per cell. The divisor is the slice's cells in one
            // frame: its cells per symbol times 448 symbols.
            const double r = qb / (188.0 * bytes) * cells * frame / (double(period) * 448.0 / symbols);
            // Bundled slices add their byte rates, and a rate is the reciprocal of samples per
            // byte: two slices at 4 samples per byte give 1/4 + 1/4, hence 2 for the stream.
            sum += 1.0 / r;
        }
    }
    return sum > 0 ? 1.0 / sum : -1;
}

// Rounds x to a multiple of 2^-32, then reduces. The numerator must fit 64 signed bits, so x has
// to stay below 2^31.
void c2_to_frac(frac64* out, double x)
{
    constexpr int64_t kDen = int64_t(1) << 32;
    out->num = std::llround(x * double(kDen));
    out->den = kDen;
    frac64_reduce(out);
}

// Lays out a slice from its current offsets; used at start, for gap slices and again when an L1
// update moves a slice. Returns -1 if the table cannot be built, or if a slice with data ends up
// with no data cells.
int c2_slice_setup(dvbc2_mod* s, dvbc2_slice* ds)
{
    ds->table.reset();
    // Bank the time already sent at the old cell duration before the counter and the duration
    // change; otherwise the slice clock would jump back and queued frames would be judged against
    // a wrong time.
    ds->time_base += double(ds->cells_written) * ds->time_per_cell;
    ds->cells_written = 0;
    if (!c2_slice_has_carriers(ds->p)) {
        ds->nb_carriers = 0;
        ds->nb_symbols = 1;
        ds->period_cells = 0;
        ds->time_per_cell = 0;
        ds->cells.clear();
        return ds->no_data ? 0 : -1;
    }
    dvbc2_dslice_map m{};
    m.dx = s->dx;
    m.start_frequency = s->start_frequency;
    m.tune_pos = ds->p.tune_pos;
    m.offset_left = ds->p.offset_left;
    m.offset_right = ds->p.offset_right;
    m.ti_depth = ds->p.ti_depth;
    m.nb_notches = static_cast<int32_t>(s->notches.size());
    m.notches = s->notches.data();
    m.reserved_tones = s->reserved_tones;
    m.pilot_seq = s->pilot_seq.get();
    m.build_table = 1;
    m.freq_interleaver[0] = s->fi_data[0];
    m.freq_interleaver[1] = s->fi_data[1];
    if (dvbc2_build_dslice_interleave_table(&m) != 0)
        return -1;
    // The slice takes ownership of the table here; the map itself is only a local request block.
    ds->table.reset(m.table);
    ds->nb_carriers = m.nb_carriers;
    ds->nb_symbols = m.nb_symbols;
    ds->period_cells = m.nb_data_cells;
    if (ds->period_cells <= 0) {
        // every carrier a pilot or notched: only a slice without data can have that
        ds->time_per_cell = 0;
        return ds->no_data ? 0 : -1;
    }
    // One interleaving period lasts nb_symbols symbols whatever the slice width, so a narrow slice
    // has longer cells. The unit is the elementary clock period, as in packet_period, which lets
    // the two be compared.
    ds->time_per_cell = s->symbol_time * ds->nb_symbols / ds->period_cells;
    if (ds->no_data)
        std::vector<sigmd_cf32>().swap(ds->cells);
    else
        ds->cells.reserve(static_cast<size_t>(ds->period_cells) + 32624);
    return 0;
}

// Covers the units no active slice occupies with dataless slices, so the whole band is described.
// It runs again after each L1 update, since slices may have moved or gone off.
int c2_fill_gaps(dvbc2_mod* s)
{
    // Configured slices come first in the vector, so cutting back to nb_dslices drops just the gap
    // slices of the previous call.
    s->slices.resize(static_cast<size_t>(s->nb_dslices));
    const int units = s->w / s->dx;
    std::vector<uint8_t> used(static_cast<size_t>(units), 0);
    for (const auto& ds : s->slices) {
        if (!ds->active || !c2_slice_has_carriers(ds->p))
            continue;
        for (int u = ds->p.tune_pos + ds->p.offset_left; u < ds->p.tune_pos + ds->p.offset_right; ++u)
            if (u >= 0 && u < units)
                used[static_cast<size_t>(u)] = 1;
    }
    // Gaps are cut into pieces of at most 142 units at a spacing of 24, or 284 at 12. In a band of
    // 284 units of 24 carriers with units 0..99 in use, the pieces are 100..241 and 242..283.
    const int piece = kC2L1Blk / s->dx;
    for (int u = 0; u < units;) {
        if (used[static_cast<size_t>(u)]) {
            ++u;
            continue;
        }
        int end = u;
        while (end < units && !used[static_cast<size_t>(end)] && end - u < piece)
            ++end;
        auto gap = std::make_unique<dvbc2_slice>();
        gap->mod = s;
        // With a tuning position of 0 the offsets are absolute unit numbers, matching the index
        // into used.
        gap->p.tune_pos = 0;
        gap->p.offset_left = u;
        gap->p.offset_right = end;
        gap->p.ti_depth = 1;
        gap->p.dslice_type = 0;
        gap->no_data = 1;
        gap->gap = 1;
        gap->index = static_cast<int32_t>(s->slices.size());
        if (c2_slice_setup(s, gap.get()) != 0)
            return -1;
        s->slices.push_back(std::move(gap));
        u = end;
    }
    return 0;
}

// Models the receiver's buffer at slice time t: what the builder had counted when this frame was
// finished, less 1528 for each sent packet that has been played out since ts_delay. It keeps the
// fill statistics and writes the value into the first frame headers.
void c2_issy_step(dvbc2_mod* s, dvbc2_plp* q, dvbc2_queued_frame& f, double t)
{
    const double dt = t - q->p.ts_delay;
    const int64_t packets = dt > 0 ? static_cast<int64_t>(dt / q->packet_period) : 0;
    int64_t sent = bbframe_builder_lookup(q->builder.get(), packets);
    if (sent < 0)
        sent = 0;
    int64_t value = f.counts - 1528 * sent;
    // The value is later narrowed to int, so it is held within 32 bits first.
    value = std::clamp<int64_t>(value, -2147483647, 2147483647);
    // The extremes record the unclipped value, so they show how far the buffer strayed beyond
    // 1..bufs.
    q->bufstat_min = std::min(q->bufstat_min, value);
    q->bufstat_max = std::max(q->bufstat_max, value);
    // Before ts_delay the receiver has not started to play out, so a low or high level is not yet
    // counted as an error.
    if (t >= q->p.ts_delay) {
        if (value <= 0) {
            ++s->underflows;
            value = 1;
        } else if (value > q->p.bufs) {
            ++s->overflows;
            value = q->p.bufs;
        }
    }
    // Only the opening frames get their header rebuilt: in high-efficiency mode the first with -1
    // and the second with the buffer value, otherwise the first with the value.
    const int limit = q->p.hem ? 2 : 1;
    if (q->issy_state < limit) {
        bbheader_build(q->builder.get(), f.bytes.data(), q->p.hem && q->issy_state == 0 ? -1 : static_cast<int>(value));
        ++q->issy_state;
    }
}

// Gives one slice its next frame or group. PLPs are tried in turn starting after the last one
// served, so that one is tried last and cannot starve the others. If no PLP has anything due, a
// padding frame goes out, so a call always adds to the slice.
void c2_serve(dvbc2_mod* s, dvbc2_slice* ds)
{
    const int n = static_cast<int>(ds->plps.size());
    const double t = ds->time();
    for (int k = 1; k <= n; ++k) {
        const int j = (ds->last_served + k) % n;
        dvbc2_plp* q = ds->plps[static_cast<size_t>(j)].get();
        if (q->no_data || !q->active)
            continue;
        // Bundled PLPs draw from the queue of their owner, so one stream's frames are spread over
        // several slices in the order the slices ask for them.
        dvbc2_plp* o = q->owner;
        if (o->is_ts()) {
            if (o->fifo.empty() || o->fifo.front().time > t)
                continue;
            // A modcod with extra_frames is sent as a pair, so the pair is started only when both
            // frames are queued and due; starting with one would leave the group open.
            const size_t need = o->fifo.front().modcod.extra_frames ? 2 : 1;
            if (o->fifo.size() < need || o->fifo[need - 1].time > t)
                continue;
            for (size_t f = 0; f < need; ++f) {
                dvbc2_queued_frame fr = std::move(o->fifo.front());
                o->fifo.pop_front();
                // Only the owner's own slice updates the buffer model; frames sent through other
                // bundled slices leave it alone.
                if (o->p.issyi && o == q)
                    c2_issy_step(s, o, fr, t);
                dvbc2_modulate_fecframe(ds, fr.bytes.data(), q->p.plp_id, fr.modcod);
            }
            ds->last_served = j;
            return;
        }
        // One entry is read for the whole group, as advance_modcod may step to the next entry
        // after the group's last frame.
        const dvbc2_modcod_entry m = q->current_modcod();
        const int bytes = c2_kbch_bytes(m);
        int sent = 0;
        for (int f = 0; f <= m.extra_frames; ++f) {
            if (gs_framer_write(q->framer.get(), q->gse_frame.data(), 8 * bytes, 1) != 0)
                break;
            dvbc2_modulate_fecframe(ds, q->gse_frame.data(), q->p.plp_id, m);
            q->advance_modcod();
            ++sent;
        }
        if (sent > 0) {
            ds->header_skip = 0;  // a group cut short leaves no header owed
            ds->last_served = j;
            return;
        }
    }
    // Nothing was due: send padding under id 0 with no frame data, and let the next round begin at
    // PLP 0.
    ds->header_skip = 0;
    dvbc2_modulate_fecframe(ds, nullptr, 0, dvbc2_modcod_entry{1, 0, 0, 0, 1});
    ds->last_served = n - 1;
}

// Serves the slices that hold less than one interleaving period until a full pass changes nothing.
// Slices filled directly by their packets are left to c2_ts_packet. A nonzero stop ends the loop
// after the pass in which output_flag was raised.
void c2_schedule(dvbc2_mod* s, int stop)
{
    s->output_flag = 0;
    for (bool progress = true; progress;) {
        progress = false;
        for (int i = 0; i < s->nb_dslices; ++i) {
            dvbc2_slice* ds = s->slices[static_cast<size_t>(i)].get();
            if (!ds->active || ds->no_data || static_cast<int64_t>(ds->cells.size()) >= ds->period_cells)
                continue;
            bool fill = false, due = true;
            const double t = ds->time();
            for (const auto& q : ds->plps) {
                if (q->no_data || !q->active)
                    continue;
                if (q->owner->fill_mode)
                    fill = true;
                // A choice made at time t is final only if the stream's input has passed t. A
                // later frame is stamped with at least the present input_time, so once that
                // exceeds t no frame due by t can still arrive; until then the slice waits instead
                // of padding too early.
                if (q->owner->is_ts() && !(q->owner->input_time > t))
                    due = false;
            }
            if (fill || !due)
                continue;
            c2_serve(s, ds);
            progress = true;
        }
        // With GSE alone no input time ever holds a slice back, so this is what returns control to
        // the caller.
        if (stop && s->output_flag)
            break;
    }
}

// Takes one packet from the stream's writer and returns -1 to refuse it when there is no room.
// Refusing before the builder sees the packet means it can be offered again without being counted
// twice.
int c2_ts_packet(void* opaque, int, const uint8_t* packet)
{
    auto* q = static_cast<dvbc2_plp*>(opaque);
    dvbc2_mod* s = q->mod;
    if (q->fill_mode) {
        // A full slice waits for the others; slices no packet drives (GSE) are served
        // here, or nothing would ever be emitted.
        if (static_cast<int64_t>(q->slice->cells.size()) >= q->slice->period_cells)
            c2_schedule(s, 0);
        if (static_cast<int64_t>(q->slice->cells.size()) >= q->slice->period_cells)
            return -1;
        bbframe_builder_write_packet(q->builder.get(), packet);
        return 0;
    }
    // Drain the queue as far as the present input time allows before judging whether it is full.
    c2_schedule(s, 0);
    if (static_cast<int>(q->fifo.size()) >= kC2FifoSize)
        return -1;
    // The builder may call c2_bbframe from inside this call, so a frame finished by this packet is
    // stamped with the input time before the packet was added.
    bbframe_builder_write_packet(q->builder.get(), packet);
    ++q->packets;
    // Computed from the packet count instead of summed up, so rounding errors do not pile up over
    // a long run.
    q->input_time = double(q->packets) * q->packet_period;
    return 0;
}

// Receives a finished frame from the builder. In fill mode it is modulated at once; otherwise it
// is queued with its time, modcod and counter snapshot, since the PLP's own state will have moved
// on when c2_serve takes it.
void c2_bbframe(void* opaque, const uint8_t* frame, int length)
{
    auto* q = static_cast<dvbc2_plp*>(opaque);
    dvbc2_mod* s = q->mod;
    if (q->fill_mode) {
        // The builder's frame is read-only here, so the modulator works on a copy; length must not
        // exceed the 7312 bytes of frame_buf.
        std::memcpy(s->frame_buf.data(), frame, static_cast<size_t>(length));
        dvbc2_modulate_fecframe(q->slice, s->frame_buf.data(), q->p.plp_id, q->current_modcod());
        return;
    }
    sigmd_assert(q->fifo.size() < kC2FifoSize);  // packets are refused while the queue is full
    dvbc2_queued_frame f;
    f.time = q->input_time;
    f.modcod = q->current_modcod();
    bbframe_builder_get_counts(q->builder.get(), &f.counts);
    f.bytes.assign(frame, frame + length);
    q->fifo.push_back(std::move(f));
    // On a change of modcod the builder must learn the new frame length before it fills the next
    // frame.
    if (q->advance_modcod())
        bbframe_builder_set_length(q->builder.get(), c2_kbch_bytes(q->current_modcod()));
}

int c2_gse_read(void* opaque, uint8_t* buffer, int capacity)
{
    auto* q = static_cast<dvbc2_plp*>(opaque);
    const dvbc2_mod* s = q->mod;
    if (!s->gse_read_cb)
        return -1;
    // The slice time as a fraction of seconds, since one clock period is 7 / (bandwidth * 8000000)
    // s. At 8 MHz, time 4128 becomes 28896 / 64000000, about 0.45 ms.
    const int64_t time[2] = {std::llround(q->slice->time()) * 7, int64_t(s->bandwidth_mhz) * 8000000};
    return s->gse_read_cb(s->gse_opaque, q->p.gse_stream_tag, buffer, capacity, time);
}

// Links each PLP that carries data to its owner and opens the input side: a framer for GSE, a
// writer and a builder for transport streams. ratio_clock is the output sample rate, while
// s->clock is the elementary clock.
int c2_open_plps(dvbc2_mod* s, const dvbc2_params* p, double ratio_clock)
{
    dvbc2_plp* owners[256] = {};
    for (int i = 0; i < s->nb_dslices; ++i) {
        dvbc2_slice* ds = s->slices[static_cast<size_t>(i)].get();
        if (ds->no_data)
            continue;
        for (auto& qp : ds->plps) {
            dvbc2_plp* q = qp.get();
            if (q->no_data)
                continue;
            // The first PLP met with an id owns the input; later bundled ones with that id share
            // it and open nothing themselves.
            if (q->p.plp_bundled && owners[q->p.plp_id]) {
                q->owner = owners[q->p.plp_id];
                continue;
            }
            owners[q->p.plp_id] = q;
            q->owner = q;
            if (q->is_ts()) {
                q->stream = static_cast<int32_t>(s->streams.size());
                s->streams.push_back(q);
            } else {
                gs_framer_settings g{};
                g.sis = ds->plps.size() == 1 ? 1 : 0;
                g.isi = static_cast<uint8_t>(q->p.plp_id);
                g.ccm = static_cast<uint8_t>(q->p.ccm);
                g.gse_lite = 1;
                g.label_type = static_cast<uint8_t>(q->p.label_type);
                g.opaque = q;
                g.read_cb = c2_gse_read;
                q->framer.reset(gs_framer_init(&g));
                if (!q->framer)
                    return -1;
                q->gse_frame.assign(7312, 0);
                s->gse_plps.push_back(q);
            }
        }
    }
    int dummy_slice, dummy_plp;
    // Stream numbers given to dvbc2_modulate_write must mean the same PLPs as those in
    // dvbc2_get_stream_ratio, which only sees the parameters.
    sigmd_assert(static_cast<int>(s->streams.size()) == c2_find_ts_stream(p, -1, &dummy_slice, &dummy_plp));
    for (dvbc2_plp* q : s->streams) {
        const dvbc2_dslice_params& d = q->slice->p;
        q->writer.reset(ts_writer_init(p->h.input_format, c2_ts_packet, q, q->stream));
        if (!q->writer)
            return -1;
        // Fill mode lets packets drive the slice directly, with no queue and no time stamps. It
        // needs a slice with a single PLP that just fills the capacity; an own rate, ISSY,
        // null-packet deletion, bundling or a modcod list rules it out.
        q->fill_mode = d.nb_plps == 1 && !q->p.npd && !q->p.issyi && q->p.ts_rate.num == 0 && !q->p.plp_bundled &&
                       q->p.nb_modcods == 0;
        double rate;  // bytes per second
        if (q->p.ts_rate.num != 0) {
            rate = double(q->p.ts_rate.num) / double(q->p.ts_rate.den);
        } else {
            const double r = c2_stream_ratio188(q->stream, p);
            if (r <= 0)
                return -1;
            // Samples per second divided by samples per byte gives bytes per second.
            rate = ratio_clock / r;
        }
        // Written as a negated test so that a NaN is rejected as well.
        if (!(rate > 0))
            return -1;
        bbframe_builder_settings b{};
        b.hem = q->p.hem;
        b.npd = q->p.npd;
        b.issyi = q->p.issyi;
        b.issy_long = q->p.issy_long;
        b.bufs = q->p.bufs;
        if (q->p.issyi) {
            // The clock periods one 188-byte packet lasts, the same quantity as packet_period but
            // as a fraction.
            c2_to_frac(&b.iscr_step, s->clock / rate * 188.0);
            b.lookup_len = 32768;
        }
        b.bbframe_bytes = c2_kbch_bytes(q->current_modcod());
        b.sis = s->streams.size() == 1 ? 1 : 0;
        b.isi = static_cast<uint8_t>(q->p.plp_id);
        b.ccm = static_cast<uint8_t>(q->p.ccm);
        b.opaque = q;
        b.frame_cb = c2_bbframe;
        q->builder.reset(bbframe_builder_init(&b));
        if (!q->builder)
            return -1;
        if (!q->fill_mode)
            q->packet_period = s->clock / rate * 188.0;
    }
    return 0;
}

}  // namespace

// Applies the next entry of the update list, which is used in a circle. The list must not be
// empty. Slices and PLPs that carry data stay on; only dataless ones may be switched off.
int dvbc2_apply_l1_update(dvbc2_mod* s)
{
    const dvbc2_update_copy& u = s->updates[static_cast<size_t>(s->next_update)];
    s->next_update = (s->next_update + 1) % static_cast<int>(s->updates.size());
    s->l1_tail_flag = u.flag;
    s->change_counter = u.frames;
    for (int i = 0; i < s->nb_dslices; ++i) {
        dvbc2_slice* ds = s->slices[static_cast<size_t>(i)].get();
        const dvbc2_update_copy::slice_entry& e = u.slices[static_cast<size_t>(i)];
        if (!e.on) {
            if (ds->active) {
                sigmd_assert(ds->no_data);  // the check keeps slices with data on
                ds->active = 0;
            }
            continue;
        }
        ds->active = 1;
        // The layout is rebuilt only when the offsets differ, as a rebuild resets the cell count
        // and the table.
        if (e.offset_left != ds->p.offset_left || e.offset_right != ds->p.offset_right) {
            ds->p.offset_left = e.offset_left;
            ds->p.offset_right = e.offset_right;
            if (c2_slice_setup(s, ds) != 0)
                return -1;
        }
        for (size_t j = 0; j < ds->plps.size(); ++j) {
            dvbc2_plp* q = ds->plps[j].get();
            const bool on = j < e.plp_on.size() && e.plp_on[j] != 0;
            if (!on)
                sigmd_assert(q->p.plp_no_data);  // the check keeps PLPs with data on
            q->active = on ? 1 : 0;
        }
    }
    // Gap slices must follow even if no offset changed, because switching a slice on or off also
    // changes which units are free.
    return c2_fill_gaps(s);
}

dvbc2_modcod_entry dvbc2_plp::current_modcod() const
{
    if (p.nb_modcods > 0)
        return p.modcods[modcod_pos];
    return {p.fec_type, p.modulation, p.code_rate, p.extra_frames, 1};
}

// Counts one frame and returns 1 when it completes the current entry, 0 otherwise. An entry lasts
// (extra_frames + 1) * repeat frames: with extra_frames 1 and repeat 3, that is 6 frames, so a
// pair is not split between entries.
int dvbc2_plp::advance_modcod()
{
    if (p.nb_modcods == 0)
        return 0;
    const dvbc2_modcod_entry& e = p.modcods[modcod_pos];
    if (++modcod_used < (e.extra_frames + 1) * e.repeat)
        return 0;
    modcod_used = 0;
    modcod_pos = (modcod_pos + 1) % p.nb_modcods;
    return 1;
}

// The interleaver tables are raw pointers from the library's allocator, so they are released by
// hand.
dvbc2_mod::~dvbc2_mod()
{
    for (int i = 0; i < 2; ++i) {
        sigmd_free(fi_preamble[i]);
        sigmd_free(fi_data[i]);
    }
}

// Checks the parameters, builds the modulator and returns it to the caller, who ends it with
// dvbc2_modulate_end. Until the final release a unique_ptr holds it, so each early return frees
// what was built so far.
dvbc2_mod* dvbc2_modulate_init(const dvbc2_params* p)
{
    dvbc2_check_info info;
    if (!p)
        return sigmd_fail_null(SIGMD_E_NULL, "", "null parameter block");
    if (dvbc2_check_params(&info, p) != 0)
        return nullptr;  // the check said why
    if (!p->h.write_cb)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.write_cb", "no output callback");
    // Not built: reserved tones (their positions are missing).
    if (p->reserved_tones)
        return sigmd_fail_null(SIGMD_E_NOT_BUILT, "reserved_tones",
                               "the library lacks the reserved-tone positions: reserved_tones 0 only");
    auto s = std::make_unique<dvbc2_mod>();
    s->output_format = p->h.output_format;
    s->level = p->h.level;
    s->out_opaque = p->h.opaque;
    s->write_cb = p->h.write_cb;
    s->trace_opaque = p->trace_opaque;
    s->trace_cb = p->trace_cb;
    s->gse_opaque = p->gse_read_opaque;
    s->gse_read_cb = p->gse_read_cb;
    s->bandwidth_mhz = p->bandwidth_mhz;
    s->network_id = p->network_id;
    s->c2_system_id = p->c2_system_id;
    s->start_frequency = p->start_frequency;
    s->guard_interval = p->guard_interval;
    s->dx = c2_dx(p);
    s->w = c2_band(p);
    s->width = p->window_width && p->window_width < s->w ? p->window_width : s->w;
    s->u = p->start_frequency + p->window_offset;
    s->nb_dslices = p->nb_dslices;
    s->notches.assign(p->notches, p->notches + p->nb_notches);
    s->reserved_tones = p->reserved_tones;
    s->l1_tail_flag = p->l1_tail_flag;
    s->l1_tail_value = p->l1_tail_value;
    s->l1_ti_mode = p->l1_ti_mode;
    s->change_counter = p->change_counter_init;
    s->fft = info.fft_size;
    // The guard is 1/128 of the FFT for guard_interval 0 and 1/64 for 1: 32 or 64 samples at size
    // 4096.
    s->guard_len = info.fft_size >> (7 - p->guard_interval);
    s->first_fft_carrier = info.first_carrier;
    s->centre = info.centre_carrier;
    s->clock = p->bandwidth_mhz * 8e6 / 7.0;
    // Counted in elementary clock periods, so it uses 4096 even when the FFT is larger: 4128 or
    // 4160.
    s->symbol_time = 4096.0 + (4096 >> (7 - p->guard_interval));
    if (p->h.output_format != 1 && p->h.output_format != 2)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.output_format", "output format %d: 1 or 2", p->h.output_format);
    if (p->h.input_format != SIGMD_FMT_TS188 && p->h.input_format != SIGMD_FMT_TS204)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.input_format", "input format %d: 8 or 9", p->h.input_format);
    // Carriers 0..width are generated, one more than width, so the last index must still lie
    // inside the FFT.
    if (s->first_fft_carrier < 0 || s->first_fft_carrier + s->width >= s->fft)
        return sigmd_fail_null(SIGMD_E_PARAM, "window_offset", "the generated carriers do not fit the FFT");
    const ofdm_output_config oc{p->h.output_format, 1, p->spectral_inversion ? 1 : 0,
                                std::min(s->guard_len, p->guard_window)};
    s->output.reset(ofdm_output_init(&oc));
    if (!s->output)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C2 modulator's stages");
    // closing edge pilot, unless a notch reaches over it
    for (const dvbc2_notch_params& n : s->notches)
        if (p->notch_edge_mode && s->dx * n.start < s->w && s->dx * (n.start + n.width) > s->w)
            s->closing_pilot = 0;

    for (int i = 0; i < p->nb_dslices; ++i) {
        auto ds = std::make_unique<dvbc2_slice>();
        // Slices and PLPs keep plain pointers to each other and to the modulator. They are
        // allocated one by one, so these stay valid while the vectors grow or are moved.
        ds->mod = s.get();
        ds->p = p->dslices[i];
        ds->index = i;
        ds->no_data = !c2_slice_has_carriers(ds->p) || !c2_slice_has_data(ds->p);
        for (int j = 0; j < ds->p.nb_plps; ++j) {
            auto q = std::make_unique<dvbc2_plp>();
            q->slice = ds.get();
            q->mod = s.get();
            q->p = ds->p.plps[j];
            q->no_data = ds->no_data || q->p.plp_no_data;
            ds->plps.push_back(std::move(q));
        }
        // Makes c2_serve begin its first round at PLP 0.
        ds->last_served = ds->p.nb_plps - 1;
        s->slices.push_back(std::move(ds));
    }
    dvbs2_crc8_once();
    if (c2_open_plps(s.get(), p, s->clock * s->fft / 4096.0) != 0)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C2 modulator's stages");

    bb_prbs_generate(s->bb_prbs, static_cast<int>(sizeof s->bb_prbs));
    s->enc.reset(dvbs2_fec_encode_init_default());
    s->ifft.reset(fft_init(s->fft, FFT_FLAG_INVERSE));
    if (!s->enc || !s->ifft)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C2 modulator's stages");
    if (p->centre_mode == 1) {
        // The guard is 1/rot_period of the FFT, so over one guard the centre carrier turns by
        // centre / rot_period of a circle. Whole turns drop out: centre 300 with period 128 leaves
        // a step of 44.
        s->rot_period = 1 << (7 - p->guard_interval);
        s->rot_step = s->centre % s->rot_period;
    }
    // Splits the power evenly over the width + 1 carriers, so the level does not depend on the
    // band's width.
    s->a = static_cast<float>(p->h.level * std::sqrt(1.0 / (s->width + 1)));
    dvbc2_build_tables(s.get());
    uint8_t *w, *pn, *seq;
    if (dvbc2_build_pilot_sequences(&w, &pn, &seq, p->start_frequency, s->w / 6 + 1) != 0)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C2 modulator's stages");
    s->pilot_w.reset(w);
    s->pilot_pn.reset(pn);
    s->pilot_seq.reset(seq);
    if (dvbc2_build_freq_interleaver(s->fi_preamble, 2840) != 0 || dvbc2_build_freq_interleaver(s->fi_data, 3408) != 0)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C2 modulator's stages");
    s->codeword.assign(64800 / 8 + 32, 0);
    s->planes.assign(static_cast<size_t>(24 * dvbt2_plane_words(8)), 0);
    s->words.assign(16200 + 64, 0);
    s->carriers.assign(static_cast<size_t>(s->width + 1), sigmd_cf32{0, 0});
    s->work.assign(static_cast<size_t>(s->fft), sigmd_cf32{0, 0});
    s->fft_buf.assign(static_cast<size_t>(s->fft), sigmd_cf32{0, 0});
    s->samples.assign(static_cast<size_t>(s->fft + s->guard_len) * 8, 0);
    s->frame_buf.assign(7312, 0);

    // The layout reads the pilot sequence and the data interleaver, so it has to follow their
    // construction.
    for (int i = 0; i < s->nb_dslices; ++i)
        if (c2_slice_setup(s.get(), s->slices[static_cast<size_t>(i)].get()) != 0)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C2 modulator's stages");
    if (c2_fill_gaps(s.get()) != 0)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C2 modulator's stages");
    // Updates are copied with their PLP flags, because they are applied long after this call. A
    // null plp_on means that all PLPs of the slice are on.
    for (int i = 0; i < p->nb_l1_updates; ++i) {
        const dvbc2_l1_update& u = p->l1_updates[i];
        dvbc2_update_copy c;
        c.frames = u.frames;
        c.flag = u.flag;
        for (int j = 0; j < p->nb_dslices; ++j) {
            dvbc2_update_copy::slice_entry e;
            e.on = u.dslices[j].on;
            e.offset_left = u.dslices[j].offset_left;
            e.offset_right = u.dslices[j].offset_right;
            if (u.dslices[j].plp_on)
                e.plp_on.assign(u.dslices[j].plp_on, u.dslices[j].plp_on + p->dslices[j].nb_plps);
            else
                e.plp_on.assign(static_cast<size_t>(p->dslices[j].nb_plps), 1);
            c.slices.push_back(std::move(e));
        }
        s->updates.push_back(std::move(c));
    }
    s->symbol_index = 0;
    // The first update takes effect at once and replaces the initial counter and tail flag set
    // above.
    if (!s->updates.empty() && dvbc2_apply_l1_update(s.get()) != 0)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C2 modulator's stages");
    return s.release();
}

// With transport streams, feeds bytes to the chosen stream's writer and returns its result. With
// GSE alone, stream and data are ignored and the call runs the scheduler until output appears, so
// the caller just calls it repeatedly.
int dvbc2_modulate_write(dvbc2_mod* s, int stream, const uint8_t* data, int length)
{
    if (s->streams.empty()) {
        c2_schedule(s, 1);
        return 0;
    }
    if (stream < 0 || stream >= static_cast<int>(s->streams.size()) || length < 0 || (length > 0 && !data))
        return -1;
    return ts_writer_write(s->streams[static_cast<size_t>(stream)]->writer.get(), data, length);
}

// Takes the object back and destroys it; frames still queued are not modulated first.
void dvbc2_modulate_end(dvbc2_mod* s)
{
    std::unique_ptr<dvbc2_mod> owned(s);
}

// Gives an exact fraction: 8 MHz with a 4096 FFT is 64000000/7 samples per second. The FFT size is
// a multiple of 4096, so the integer division loses nothing.
int dvbc2_get_sample_rate(frac64* out, const dvbc2_params* p)
{
    if (p->bandwidth_mhz < 5 || p->bandwidth_mhz > 8)
        return sigmd_fail(SIGMD_E_PARAM, "bandwidth_mhz", "bandwidth %d MHz: 5..8", p->bandwidth_mhz);
    out->num = int64_t(p->bandwidth_mhz) * 8000000 * (c2_fft_size(p) / 4096);
    out->den = 7;
    frac64_reduce(out);
    return 0;
}

int dvbc2_get_stream_ratio(frac64* out, int n, const dvbc2_params* p)
{
    if (p->bandwidth_mhz < 5 || p->bandwidth_mhz > 8 || p->guard_interval < 0 || p->guard_interval > 1)
        return -1;
    const double r = c2_stream_ratio188(n, p);
    if (!(r > 0))
        return -1;
    // 204-byte packets carry the same 188 bytes: the ratio per input byte applies 188/204 once.
    c2_to_frac(out, p->h.input_format == SIGMD_FMT_TS204 ? r * 188.0 / 204.0 : r);
    return 0;
}

// Returns 0 for a stream number out of range, which looks the same as a stream with nothing
// skipped.
uint64_t dvbc2_get_skipped_count(dvbc2_mod* s, int n)
{
    if (n < 0 || n >= static_cast<int>(s->streams.size()))
        return 0;
    return ts_writer_get_count(s->streams[static_cast<size_t>(n)]->writer.get());
}

// Can be called before the full parameter check, so it verifies the nested arrays before anything
// walks them. An id outside 0..255 is reported here, whereas c2_find_ts_stream would silently
// leave that PLP out.
int dvbc2_get_stream_count(const dvbc2_params* p)
{
    if (p->nb_dslices > 0 && !p->dslices)
        return sigmd_fail(SIGMD_E_PARAM, "dslices", "no array of the %d data slices", p->nb_dslices);
    for (int i = 0; i < p->nb_dslices; ++i)
        if (p->dslices[i].nb_plps > 0 && !p->dslices[i].plps) {
            char field[32];
            std::snprintf(field, sizeof field, "dslices[%d].plps", i);
            return sigmd_fail(SIGMD_E_PARAM, field, "no array of the slice's %d PLPs", p->dslices[i].nb_plps);
        }
    for (int i = 0; i < p->nb_dslices; ++i)
        for (int j = 0; j < p->dslices[i].nb_plps; ++j)
            if (p->dslices[i].plps[j].plp_id < 0 || p->dslices[i].plps[j].plp_id > 255) {
                char field[48];
                std::snprintf(field, sizeof field, "dslices[%d].plps[%d].plp_id", i, j);
                return sigmd_fail(SIGMD_E_PARAM, field, "plp_id %d: 0..255", p->dslices[i].plps[j].plp_id);
            }
    int si, pi;
    return c2_find_ts_stream(p, -1, &si, &pi);
}

int dvbc2_mod_get_info(const sigmd_mod_handle* handle, dvbc2_mod_info* out)
{
    // The instance pointer is untyped, so the class must match before it is cast. The two counters
    // come from c2_issy_step.
    if (!handle || handle->cls != &dvbc2_modulator)
        return -1;
    const auto* s = static_cast<const dvbc2_mod*>(handle->instance);
    out->overflows = s->overflows;
    out->underflows = s->underflows;
    return 0;
}

namespace {

// These adapters give the typed functions the untyped signatures the class table needs; the
// parameter block must be a dvbc2_params and the instance one returned by c2_slot_open.
void* c2_slot_open(const void* params)
{
    return dvbc2_modulate_init(static_cast<const dvbc2_params*>(params));
}

int c2_slot_write(void* instance, int stream, const void* data, int length)
{
    return dvbc2_modulate_write(static_cast<dvbc2_mod*>(instance), stream, static_cast<const uint8_t*>(data), length);
}

void c2_slot_close(void* instance)
{
    dvbc2_modulate_end(static_cast<dvbc2_mod*>(instance));
}

int c2_slot_sample_rate(frac64* out, const void* params)
{
    return dvbc2_get_sample_rate(out, static_cast<const dvbc2_params*>(params));
}

int c2_slot_stream_ratio(frac64* out, int stream, const void* params)
{
    return dvbc2_get_stream_ratio(out, stream, static_cast<const dvbc2_params*>(params));
}

uint64_t c2_slot_skipped(void* instance, int stream)
{
    return dvbc2_get_skipped_count(static_cast<dvbc2_mod*>(instance), stream);
}

int c2_slot_stream_count(const void* params)
{
    return dvbc2_get_stream_count(static_cast<const dvbc2_params*>(params));
}

int c2_slot_output_count(const void*)
{
    return 1;
}

// Describes the plain 4096-point signal whatever window or wider band is set: a guard of 32 or 64
// samples and 3409 carriers, which is the 3408 of the default band plus the closing pilot.
void c2_slot_ofdm(const void* params, ofdm_params* out)
{
    const auto* p = static_cast<const dvbc2_params*>(params);
    out->fft_size = 4096;
    out->guard_len = 4096 >> (7 - (p->guard_interval == 0 ? 0 : 1));
    out->bw_ratio = 3409.0f / 4096.0f;
}

}  // namespace

// The entries are matched by position, so their order must follow the declaration of
// sigmd_mod_class.
const sigmd_mod_class dvbc2_modulator = {
    sizeof(dvbc2_params),
    {SIGMD_FMT_TS188, SIGMD_FMT_TS204},
    {SIGMD_FMT_CS16, SIGMD_FMT_CF32},
    dvbc2_default_params,
    c2_slot_open,
    c2_slot_write,
    c2_slot_close,
    c2_slot_sample_rate,
    c2_slot_stream_ratio,
    c2_slot_skipped,
    c2_slot_stream_count,
    c2_slot_output_count,
    c2_slot_ofdm,
    nullptr,
    nullptr,
    nullptr,
};
