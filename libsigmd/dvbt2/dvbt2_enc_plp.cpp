// The DVB-T2 modulator class: the PLP input paths into baseband frames.
#include <cmath>
#include <cstring>

#include "core/sigmd_assert.h"
#include "core/utils.h"
#include "dvbt2/dvbt2_enc_internal.h"
#include "dvbt2/dvbt2_enc_stages.h"
#include "dvbt2/dvbt2_enc_state.h"
#include "dvbt2/dvbt2_mod.h"
#include "dvbt2/dvbt2_rbm.h"
#include "dvbt2/dvbt2_tables.h"
#include "fec/crc.h"
#include "fec/dvbs2fec_enc.h"
#include "stream/bbframe_builder.h"
#include "stream/gs_framer.h"
#include "stream/ts_writer.h"

namespace t2_enc {

// Moves baseband frames of one PLP from its inputs to the modulator or the T2-MI output. Finished
// frames arrive at plp_frame_ready: direct mode modulates them at once, otherwise
// plp_store_bbframe files them in the ring slot at w_idx. Once the planned number of blocks is
// reached, output runs and the PLP clock moves on by p_i * frame_interval T2 frames. The TTO from
// tto_issy is measured against that clock, and its last value is kept for the slot and the in-band
// signalling.
void plp_advance_time(t2_enc_plp* p)
{
    const dvbt2_component_params& cp = p->comp->c;
    for (int i = 0; i < p->p_i * p->p.frame_interval; ++i) {
        p->time += p->comp->t_f;
        // The FEF comes after the last frame of each group: with fef_interval 4, after frames 3,
        // 7, 11 and so on.
        if (cp.fef_length && p->plp_frame % cp.fef_interval == cp.fef_interval - 1)
            p->time += cp.fef_length;
        p->plp_frame = (p->plp_frame + 1) % cp.num_t2_frames;
    }
}

// Returns -1 when every ring slot is pending; w_idx and the slot's frame number then stay put, but
// block_count is already cleared.
int plp_begin_slot(t2_enc_plp* p)
{
    p->block_count = 0;
    if (p->pending == p->ring_size)
        return -1;
    p->w_idx = (p->w_idx + 1) % p->ring_size;
    ++p->pending;
    ++p->open;
    p->slot_frame += p->p_i * p->p.frame_interval;
    // One subtraction is enough only while the step does not exceed num_t2_frames. Each wrap
    // starts a new superframe, counted modulo 16.
    if (p->slot_frame >= p->comp->c.num_t2_frames) {
        p->slot_frame -= p->comp->c.num_t2_frames;
        p->slot_sf = (p->slot_sf + 1) % 16;
    }
    return 0;
}

// With preroll set, the slot is opened and marked ready, but no output is run.
void plp_next_slot(t2_enc_plp* p, bool preroll)
{
    if (p->builder)
        bbframe_builder_restart(p->builder.get());
    plp_advance_time(p);
    if (plp_begin_slot(p) != 0)
        return;
    // Must be set before the output loops run; while it stays set, plp_ts_packet refuses input.
    p->ready |= 1;
    if (preroll)
        return;
    t2_enc_instance* s = p->comp->inst;
    if (s->t2mi_output)
        t2mi_output_loop(s);
    else
        while (output_step(s) >= 0) {
        }
}

void send_bbframe_packet(t2_enc_plp* p, const uint8_t* frame, bool first)
{
    t2_enc_component* c = p->comp;
    // The L1 data has to precede the first baseband frame in the stream, so it is sent here once,
    // from the frame at rpos.
    if (c->l1_first_pending) {
        c->l1_first_pending = 0;
        dvbt2_l1_frame_copy(c, &c->copy[0], &c->ring[c->rpos]);
        t2mi_l1_current(c);
    }
    const uint8_t header[3] = {static_cast<uint8_t>(p->slot_frame), static_cast<uint8_t>(p->p.plp_id),
                               static_cast<uint8_t>(first ? 0x80 : 0)};
    t2mi_encode_raw_packet(c->t2mi.get(), 0x00, p->slot_sf, header, 3, frame, p->kbch_bytes * 8,
                           c->c.t2mi_stream_id);
    // Looks ahead by about one block: with kbch_bytes 4026, (4026 + 196) / 184 is 22, so a pending
    // step goes out once frame_packets is within 25 of the target.
    if (c->t2mi_pending > 0 &&
        (p->kbch_bytes + 196) / 184 + c->t2mi->frame_packets + 3 >= c->t2mi->target) {
        t2mi_output_step(c);
        --c->t2mi_pending;
    }
}

int plp_store_bbframe(t2_enc_plp* p, const uint8_t* frame)
{
    t2_enc_component* c = p->comp;
    t2_enc_slot& s = p->ring[p->w_idx];
    if (s.count < p->p.num_blocks) {
        // The slot keeps the timing of its first block; later blocks must not overwrite it.
        if (s.count == 0) {
            s.tto = p->last_tto;
            s.iscr = p->last_iscr;
        }
        if (t2mi_out(c))
            send_bbframe_packet(p, frame, s.count == 0);
        if (s.data)
            std::memcpy(s.data.get() + static_cast<size_t>(s.count) * p->kbch_bytes, frame,
                        static_cast<size_t>(p->kbch_bytes));
        ++s.count;
        ++p->block_count;
    } else {
        // A full slot is never overwritten: the surplus frame is counted and discarded.
        ++c->bbframes_dropped;
    }
    // In the other input modes, filling the slot does not advance it here.
    if (c->inst->p.plp_input_mode != 0)
        return 0;
    if (p->writer && p->block_count >= p->p.num_blocks)
        plp_next_slot(p, false);
    return 0;
}

void plp_frame_ready(void* opaque, const uint8_t* frame, int length)
{
    (void)length;
    auto* p = static_cast<t2_enc_plp*>(opaque);
    t2_enc_component* c = p->comp;
    if (!c->direct) {
        plp_store_bbframe(p, frame);
        return;
    }
    const t2_enc_frame& f = c->ring[c->rpos];
    // In-band data travels in the first block only, so it must be built before that block is
    // modulated.
    if (p->block_count == 0 && p->inband_bits)
        build_in_band(p, p->inband.get(), p->last_tto, p->last_iscr);
    plp_modulate_bbframe(p, frame, p->block_count == 0);
    if (++p->block_count >= f.plp[p->index].num_blocks) {
        p->ready |= 1;
        direct_output_loop(c->inst);
        bbframe_builder_restart(p->builder.get());
        plp_advance_time(p);
        p->block_count = 0;
    }
}

void plp_period(void* opaque)
{
    plp_next_slot(static_cast<t2_enc_plp*>(opaque), false);
}

int plp_ts_packet(void* opaque, int value, const uint8_t* packet)
{
    (void)value;
    auto* p = static_cast<t2_enc_plp*>(opaque);
    // Bit 0 of ready holds input back: the packet is not consumed and the caller gets -1.
    if (p->ready & 1)
        return -1;
    bbframe_builder_write_packet(p->builder.get(), packet);
    return 0;
}

void tto_issy(void* opaque, uint8_t* out, int length, uint32_t iscr, int64_t fraction, int64_t d)
{
    auto* p = static_cast<t2_enc_plp*>(opaque);
    // Shifts by half of d, borrowing one unit if negative, then rounds to nearest. With d 10 and
    // fraction 3, r goes from -2 to 8, tto drops by one and the rounding restores it.
    int64_t r = fraction - d / 2;
    int64_t tto = int64_t(iscr) - p->time + p->tto_base;
    if (r < 0) {
        --tto;
        r += d;
    }
    bool zero = false;
    // Capping near 2^30 keeps the exponent at 24 or less, so its upper bits fit below 0xD0.
    if (tto > (int64_t(1) << 30)) {
        ++p->comp->tto_errors;
        tto = int64_t(1) << 30;
    } else if (tto < 0) {
        ++p->comp->tto_errors;
        tto = 0;
        zero = true;
    } else if (2 * r >= d) {
        ++tto;
    }
    p->last_tto = tto;
    p->last_iscr = iscr & 0x3FFFFF;
    if (zero || tto == 0) {
        out[0] = 0xD0;
        out[1] = 0;
        if (length == 3)
            out[2] = 0;
        return;
    }
    const int max_m = length == 3 ? 32767 : 127;
    int e = length == 3 ? -8 : 0;
    int64_t m = 0;
    // Picks the smallest exponent whose rounded mantissa fits. In the long form, 100000 gives e =
    // 2 and m = 25000, written as D5 61 A8; in the short form, 1000 gives e = 3 and m = 125,
    // written as D1 FD.
    for (;; ++e) {
        if (e < 0)
            m = tto << -e;
        else
            m = e == 0 ? tto : (tto + (int64_t(1) << (e - 1))) >> e;
        if (m <= max_m)
            break;
    }
    if (length == 3) {
        // e counts from -8: the field holds e + 8
        const int ef = e + 8;
        out[0] = static_cast<uint8_t>(0xD0 | (ef >> 1));
        out[1] = static_cast<uint8_t>(((ef & 1) << 7) | (m >> 8));
        out[2] = static_cast<uint8_t>(m);
    } else {
        out[0] = static_cast<uint8_t>(0xD0 | (e >> 1));
        out[1] = static_cast<uint8_t>(((e & 1) << 7) | m);
    }
}

int gse_read(void* opaque, uint8_t* buffer, int capacity)
{
    auto* p = static_cast<t2_enc_plp*>(opaque);
    const t2_enc_component* c = p->comp;
    if (!c->c.gse_read_cb)
        return -1;
    const t2_enc_instance* s = c->inst;
    // Time in seconds as numerator and denominator, one T2 frame beyond the samples counted so
    // far.
    const int64_t time[2] = {(s->samples + c->t_f) * s->fs.den, s->fs.num};
    return c->c.gse_read_cb(c->c.gse_opaque, p->p.gse_arg, buffer, capacity, time);
}

void build_in_band(t2_enc_plp* p, uint8_t* buf, int64_t tto, uint32_t iscr)
{
    const t2_enc_component* c = p->comp;
    std::memset(buf, 0, static_cast<size_t>((p->inband_bits + 7) / 8));
    int pos = 0;
    const int g = c->c.num_rf >= 2 ? 2 : 1;
    const int fi = p->p.frame_interval;
    // Signalling describes a later interleaving frame: with p_i 2, frame_interval 1, one RF and
    // rpos 5, rec(0) is entry 7 and rec(1) entry 8. Those ring entries must already be scheduled.
    const int r = c->rpos + g * p->p_i * fi;
    auto rec = [&](int i) -> const t2_enc_frame& { return c->ring[(r + fi * i) % c->ring_size]; };
    if (p->p.in_band_a) {
        put_bits(buf, &pos, 2, 0);
        put_bits(buf, &pos, 8, static_cast<uint32_t>(c->ring[c->rpos].l1_change));
        put_bits(buf, &pos, 8, 0);
        for (int i = 0; i < p->p_i; ++i) {
            put_bits(buf, &pos, 22, static_cast<uint32_t>(rec(i).subslice_interval));
            put_bits(buf, &pos, 3, static_cast<uint32_t>(rec(i).rf_idx));
            put_bits(buf, &pos, 22, static_cast<uint32_t>(rec(i).plp[p->index].plp_start));
            put_bits(buf, &pos, 8, 0);
        }
        put_bits(buf, &pos, 10, static_cast<uint32_t>(rec(0).plp[p->index].num_blocks));
        put_bits(buf, &pos, 8, static_cast<uint32_t>(p->p.num_other_plps));
        for (int o = 0; o < p->p.num_other_plps; ++o) {
            int j = 0;
            // Maps the PLP id to its index, since frame records are indexed by position; an
            // unknown id trips the assert.
            while (j < c->num_plps && c->plps[j].p.plp_id != p->p.other_plp_ids[o])
                ++j;
            sigmd_assert(j != c->num_plps);
            put_bits(buf, &pos, 8, static_cast<uint32_t>(p->p.other_plp_ids[o]));
            put_bits(buf, &pos, 22, static_cast<uint32_t>(rec(0).plp[j].plp_start));
            put_bits(buf, &pos, 10, static_cast<uint32_t>(rec(0).plp[j].num_blocks));
            put_bits(buf, &pos, 8, 0);
        }
        for (int i = 0; i < p->p_i; ++i)
            put_bits(buf, &pos, 22, static_cast<uint32_t>(rec(i).type2_start));
    }
    if (p->p.in_band_b) {
        put_bits(buf, &pos, 2, 1);
        put_bits(buf, &pos, 31, static_cast<uint32_t>(tto));
        put_bits(buf, &pos, 22, iscr);
        put_bits(buf, &pos, 2, static_cast<uint32_t>(p->bufs_unit));
        put_bits(buf, &pos, 10, static_cast<uint32_t>(p->bufs_value));
        put_bits(buf, &pos, 27, static_cast<uint32_t>(p->ts_rate));
        put_bits(buf, &pos, 8, 0);
    }
}

void plp_modulate_bbframe(t2_enc_plp* p, const uint8_t* frame, bool first)
{
    t2_enc_component* c = p->comp;
    sigmd_assert(!c->inst->t2mi_output);
    if (first && p->inband_bits > 0) {
        // Works on a copy because frame is const and the in-band bits are written into it.
        uint8_t* work = c->scratch.get();
        std::memcpy(work, frame, static_cast<size_t>(p->kbch_bytes));
        // DFL from the baseband header; the in-band bits go right after the 80-bit header and data
        // field. With 32208 bits and 102 in-band bits, a DFL up to 32026 leaves room; beyond that
        // the block goes out without them.
        const int64_t dfl = int64_t(frame[4]) << 8 | frame[5];
        // signed: a data field longer than the frame leaves no room
        if (int64_t(p->kbch_bytes) * 8 - (80 + dfl) >= p->inband_bits)
            bit_copy(work, p->inband.get(), static_cast<int>(80 + dfl), 0, p->inband_bits);
        dvbt2_mod_bbframe_to_cells(c->backend.get(), p->index, work);
        return;
    }
    dvbt2_mod_bbframe_to_cells(c->backend.get(), p->index, frame);
}

}  // namespace t2_enc
